/*
 * Prints a report on the system, the agent, its files, the server connection and the latest log
 * lines. The checks run one after another while the report is written, and a failed one becomes a
 * line of text instead of ending it. The server is tried twice, first with a plain TCP connection
 * to the host and port taken from the URL, then with a real ping using the credentials. Log lines
 * are found by reading the file backwards in blocks, so a large log is not read whole.
 */
#include "cmd/kestrune-agent/commands/diagnostics.h"

#include <cstdint>
#include <iostream>

#include "cmd/kestrune-agent/commands/connectivity.h"
#include "internal/client/versions.h"
#include "internal/system/system.h"
#include "internal/transfer/url.h"
#include "internal/utils/host.h"
#include "internal/utils/tcp_ping.h"
#include "internal/utils/text.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

constexpr std::size_t kRecentLines = 10;
constexpr std::uint64_t kBlockSize = 4096;

bool statusReadable(const utils::Host& host, const std::string& path) { return host.Stat(path).Ok(); }

// The offset where the last kRecentLines lines begin (11 line starts back), or 0.
std::uint64_t recentLinesStart(const utils::ReadableFile& file) {
  std::size_t starts = 0;
  std::uint64_t end = file.Size();
  while (end > 0) {
    const std::uint64_t begin = end > kBlockSize ? end - kBlockSize : 0;
    const auto block = file.ReadAt(begin, static_cast<std::size_t>(end - begin));
    // A failed or short read, as when the file shrinks meanwhile, gives up the search and falls
    // back to offset 0.
    if (!block.Ok() || block.Value().size() != end - begin) break;
    for (std::size_t i = block.Value().size(); i-- > 0;) {
      if (block.Value()[i] == '\n' && ++starts > kRecentLines) return begin + i + 1;
    }
    end = begin;
  }
  return 0;
}

}  // namespace

std::pair<std::string, std::string> extractUrlHostAndPort(const std::string& url) {
  // A server URL without a scheme is taken as http, as a browser would.
  auto parts = transfer::SplitURL(url);
  if (!parts) parts = transfer::SplitURL("http://" + url);
  // A URL that cannot be split either way gives an empty host and port instead of an error.
  if (!parts) return {"", ""};
  const std::string defaultPort = parts->Scheme == "https" ? "443" : "80";
  return {std::move(parts->Host), parts->Port.empty() ? std::string(defaultPort) : std::move(parts->Port)};
}

std::vector<std::string> getRecentLogs(utils::Logger& logger, const utils::Host& host, const std::string& path) {
  const auto file = host.OpenFile(path);
  // A log that cannot be opened is an ordinary case and gives an empty list silently; a failed
  // read further down is logged.
  if (!file.Ok()) return {};
  // From there on are at most 11 lines; past 11 accepted lengths one of them is too long and
  // ends the reading anyway, so nothing beyond is read.
  constexpr std::size_t kMaxTail = (kRecentLines + 1) * (utils::kMaxLineLength + 1);
  const auto tail = file.Value().ReadAt(recentLinesStart(file.Value()), kMaxTail);
  if (!tail.Ok()) {
    logger.Debug("Failed to read log file", {{"error", tail.Err()}, {"file", path}});
    return {};
  }
  std::vector<std::string> lines;
  (void)utils::ForEachLine(tail.Value(), [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  // Drops the oldest line when the last one has no newline and 11 were read.
  if (lines.size() > kRecentLines) lines.erase(lines.begin(), lines.end() - kRecentLines);
  return lines;
}

utils::Status showDiagnostics(Globals& globals) { return showDiagnostics(globals, std::cout); }

utils::Status showDiagnostics(Globals& globals, std::ostream& out) {
  // A copy, so the paths and the URL printed agree with each other even if the configuration
  // changes while the checks run.
  const models::Config config = globals.Config.GetConfig();
  const system::Machine& machine = globals.Machine;
  system::Detector detector = system::New(globals.Logger, machine.Host, machine.Kernel);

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
  const auto hostname = machine.Kernel.Hostname();
  // The line is left out when the name cannot be read, whereas a failed OS detection is printed
  // with its reason.
  if (hostname.Ok()) out << "  Hostname: " << hostname.Value() << "\n";
  out << "  Machine ID: " << detector.GetMachineID() << "\n";

  out << "\nAgent Information:\n";
  out << "  Version: " << version::Version << "\n";
  out << "  Config File: " << globals.Config.GetConfigFile() << "\n";
  out << "  Credentials File: " << config.CredentialsFile << "\n";
  out << "  Log File: " << config.LogFile << "\n";
  out << "  Log Level: " << config.LogLevel << "\n";
  // A static build carries its own TLS and HTTP libraries: which ones, for their security fixes.
  out << "  OpenSSL: " << client::OpenSSLVersion() << "\n";
  out << "  libcurl: " << client::CurlVersion() << "\n";

  out << "\nConfiguration Status:\n";
  out << (statusReadable(machine.Host, globals.Config.GetConfigFile())
              ? "  ✅ Config file exists\n"
              : "  ❌ Config file not found (using defaults)\n");
  out << (statusReadable(machine.Host, config.CredentialsFile) ? "  ✅ Credentials file exists\n"
                                                               : "  ❌ Credentials file not found\n");

  out << "\nNetwork Connectivity & API Credentials:\n";
  out << "  Server URL: " << config.KestruneServer << "\n";
  const auto [host, port] = extractUrlHostAndPort(config.KestruneServer);
  out << (utils::TcpPing(host, port) ? "  ✅ Server is reachable\n" : "  ❌ Server is not reachable\n");
  // No newline, and a flush, so the text is visible while the ping blocks; the carriage return
  // after it lets the result overwrite this line.
  out << "  ⏳ API connectivity test in progress..." << std::flush;
  // The API test must leave no trace in the log, so it gets a quiet logger of its own: the
  // shared one keeps its output for whatever else is logging meanwhile.
  utils::Logger quiet;
  quiet.SetOutput(std::make_shared<utils::DiscardWriter>());
  // Only the logger differs: the ping works on the same configuration manager as the rest of the
  // report.
  Globals quietGlobals{quiet, globals.Config, globals.Machine, globals.Checks};
  const auto ping = pingServer(quietGlobals);
  out << "\r";
  if (ping.Ok()) {
    out << "  ✅ API is reachable and credentials are valid\n";
  } else {
    out << "  ❌ API connectivity not available: " << ping.Err().Message() << "\n";
  }

  out << "\nLast 10 log entries:\n";
  const auto lines = getRecentLogs(globals.Logger, machine.Host, config.LogFile);
  if (lines.empty()) out << "  No recent logs found or log file does not exist.\n";
  for (const auto& line : lines) out << "  " << line << "\n";
  // Failed checks are findings of the report, not errors of the command, so the status is a
  // success whatever they showed.
  return {};
}

}  // namespace kestrune::commands
