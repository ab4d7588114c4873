#include "cmd/kestrune-agent/commands/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "cmd/kestrune-agent/commands/connectivity_tests.h"
#include "internal/client/url.h"
#include "internal/system/system.h"
#include "internal/utils/host.h"
#include "internal/utils/lines.h"
#include "internal/utils/utils.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

constexpr std::size_t kRecentLines = 10;
constexpr off_t kBlockSize = 4096;

bool statusReadable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The offset where the last kRecentLines lines begin (11 line starts back), or 0.
off_t recentLinesStart(int fd, off_t size) {
  std::vector<off_t> starts;
  char block[kBlockSize];
  off_t end = size;
  while (end > 0 && starts.size() <= kRecentLines) {
    const off_t begin = end > kBlockSize ? end - kBlockSize : 0;
    const ssize_t n = ::pread(fd, block, static_cast<std::size_t>(end - begin), begin);
    if (n != end - begin) break;
    for (off_t i = n - 1; i >= 0 && starts.size() <= kRecentLines; --i) {
      if (block[i] == '\n') starts.push_back(begin + i + 1);
    }
    end = begin;
  }
  return starts.size() > kRecentLines ? starts[kRecentLines] : 0;
}

}  // namespace

std::pair<std::string, std::string> extractUrlHostAndPort(const std::string& url) {
  // A server URL without a scheme is taken as http, as a browser would.
  auto parts = client::SplitURL(url);
  if (!parts) parts = client::SplitURL("http://" + url);
  if (!parts) return {"", ""};
  const std::string defaultPort = parts->Scheme == "https" ? "443" : "80";
  return {std::move(parts->Host), parts->Port.empty() ? defaultPort : std::move(parts->Port)};
}

std::vector<std::string> getRecentLogs(utils::Logger& logger, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<std::string> lines;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const off_t start = recentLinesStart(fd, st.st_size);
    if (::lseek(fd, start, SEEK_SET) < 0) {
      logger.Debug("Failed to seek in log file", {{"error", utils::ErrnoText(errno)}, {"file", path}});
    } else {
      // From there on are at most 11 lines; past 11 accepted lengths one of them is too long
      // and ends the reading anyway, so nothing beyond is read.
      constexpr std::size_t kMaxTail = (kRecentLines + 1) * (utils::kMaxLineLength + 1);
      std::string tail;
      char buffer[kBlockSize];
      ssize_t n = 0;
      while (tail.size() < kMaxTail && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
        tail.append(buffer, static_cast<std::size_t>(n));
      }
      (void)utils::ForEachLine(tail, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      });
      if (lines.size() > kRecentLines) lines.erase(lines.begin(), lines.end() - kRecentLines);
    }
  }
  if (::close(fd) != 0) logger.Debug("Failed to close log file", {{"error", utils::ErrnoText(errno)}, {"file", path}});
  return lines;
}

utils::Status showDiagnostics(Globals& globals) {
  return showDiagnostics(globals, ReportSources{utils::Host::System(), system::SystemKernel::Get()}, std::cout);
}

utils::Status showDiagnostics(Globals& globals, const ReportSources& sources, std::ostream& out) {
  const models::Config config = globals.Config.GetConfig();
  system::Detector detector = system::New(globals.Logger, sources.Host, sources.Kernel);

  out << "Kestrune Agent Diagnostics v" << version::Version << "\n\n";
  out << "System Information:\n";
  const auto os = detector.DetectOS();
  if (os.Ok()) {
    out << "  OS: " << os.Value().Type << " " << os.Value().Version << "\n";
  } else {
    out << "  OS: linux (detection failed: " << os.Err().Message() << ")\n";
  }
  out << "  Architecture: " << version::Architecture << "\n";
  out << "  Kernel: " << detector.GetKernelVersion() << "\n";
  const auto hostname = sources.Kernel.Hostname();
  if (hostname.Ok()) out << "  Hostname: " << hostname.Value() << "\n";
  out << "  Machine ID: " << detector.GetMachineID() << "\n";

  out << "\nAgent Information:\n";
  out << "  Version: " << version::Version << "\n";
  out << "  Config File: " << globals.Config.GetConfigFile() << "\n";
  out << "  Credentials File: " << config.CredentialsFile << "\n";
  out << "  Log File: " << config.LogFile << "\n";
  out << "  Log Level: " << config.LogLevel << "\n";

  out << "\nConfiguration Status:\n";
  out << (statusReadable(globals.Config.GetConfigFile()) ? "  ✅ Config file exists\n"
                                                          : "  ❌ Config file not found (using defaults)\n");
  out << (statusReadable(config.CredentialsFile) ? "  ✅ Credentials file exists\n" : "  ❌ Credentials file not found\n");

  out << "\nNetwork Connectivity & API Credentials:\n";
  out << "  Server URL: " << config.KestruneServer << "\n";
  const auto [host, port] = extractUrlHostAndPort(config.KestruneServer);
  out << (utils::TcpPing(host, port) ? "  ✅ Server is reachable\n" : "  ❌ Server is not reachable\n");
  out << "  ⏳ API connectivity test in progress..." << std::flush;
  // The API test must leave no trace in the log, so it gets a quiet logger of its own: the
  // shared one keeps its output for whatever else is logging meanwhile.
  utils::Logger quiet;
  quiet.SetOutput(std::make_shared<utils::DiscardWriter>());
  Globals quietGlobals{quiet, globals.Config};
  const auto ping = pingServer(quietGlobals);
  out << "\r";
  if (ping.Ok()) {
    out << "  ✅ API is reachable and credentials are valid\n";
  } else {
    out << "  ❌ API connectivity not available: " << ping.Err().Message() << "\n";
  }

  out << "\nLast 10 log entries:\n";
  const auto lines = getRecentLogs(globals.Logger, config.LogFile);
  if (lines.empty()) out << "  No recent logs found or log file does not exist.\n";
  for (const auto& line : lines) out << "  " << line << "\n";
  return {};
}

}  // namespace kestrune::commands
