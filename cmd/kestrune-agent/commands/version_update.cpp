#include "cmd/kestrune-agent/commands/version_update.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "internal/client/client.h"
#include "internal/client/sha256.h"
#include "internal/utils/files.h"
#include "internal/utils/lines.h"
#include "internal/version/version.h"
#include "pkg/models/json.h"

namespace kestrune::commands {
namespace {

using namespace std::chrono_literals;
using utils::Error;
using utils::FileDescriptor;
using utils::Wrap;

// A version answer is a few hundred bytes.
constexpr std::uint64_t kMaxVersionAnswer = 1024 * 1024;
constexpr auto kUpdateGuard = 5min;

#if defined(__arm__)
constexpr int kELFClass = ELFCLASS32;
constexpr int kELFMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr int kELFClass = ELFCLASS64;
constexpr int kELFMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr int kELFClass = ELFCLASS64;
constexpr int kELFMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kELFClass = ELFCLASS32;
constexpr int kELFMachine = EM_386;
#endif

Error pathError(std::string_view op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + path + ": " + utils::ErrnoText(errnum),
               errnum == ENOENT ? utils::ErrorKind::NotFound : utils::ErrorKind::Other);
}

utils::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Removes path; a file that is already gone is no failure.
utils::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

std::optional<std::string> resolvePath(const std::string& path, int& errnum) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    errnum = errno;
    return std::nullopt;
  }
  return std::string(resolved);
}

std::string resolvedOr(const std::string& path) {
  int errnum = 0;
  return resolvePath(path, errnum).value_or(path);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fraction digits of v (below 10^prec) after a point, trailing zeros dropped.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty()) out += "." + digits;
}

// A server URL such as "http:/" has no host of its own: joined with the path it would make
// "api" the host and send the credentials there. An empty one fails in the request itself.
utils::Status checkServerHost(const std::string& server, const std::string& url) {
  if (!server.empty() && client::ServerHost(server).empty()) return Error("GET \"" + url + "\": no host in request URL");
  return {};
}

// Serialises the updates of one executable: the mutex between this process's tasks, the
// advisory lock on a file beside the executable between processes. Both end with the holder.
class UpdateLock {
 public:
  static utils::Result<std::unique_ptr<UpdateLock>> Take(const std::string& executable) {
    auto lock = std::unique_ptr<UpdateLock>(new UpdateLock());
    const std::string path = executable + ".lock";
    lock->fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock->fd_.Get() < 0) return Wrap("failed to lock the update", pathError("open", path, errno));
    while (::flock(lock->fd_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Wrap("failed to lock the update", pathError("flock", path, errno));
    }
    return lock;
  }

 private:
  UpdateLock() : held_(processMutex()) {}
  static std::mutex& processMutex() {
    static std::mutex mu;
    return mu;
  }
  std::unique_lock<std::mutex> held_;
  FileDescriptor fd_;
};

// The .new file of one update: created afresh, written as the download arrives, removed
// unless it was renamed into place.
class NewExecutable {
 public:
  explicit NewExecutable(std::string path) : path_(std::move(path)) {}
  NewExecutable(const NewExecutable&) = delete;
  NewExecutable& operator=(const NewExecutable&) = delete;
  ~NewExecutable() { (void)Discard(); }

  const std::string& Path() const { return path_; }

  utils::Status Create() {
    // A stale file (or a link planted in its place) goes first; the new one is never
    // opened through a link and starts owner-only.
    if (auto removed = removeFile(path_); !removed.Ok()) return removed;
    fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (fd_.Get() < 0) return pathError("open", path_, errno);
    exists_ = true;
    if (::fchmod(fd_.Get(), 0700) != 0) return pathError("chmod", path_, errno);
    return {};
  }
  utils::Status Write(std::string_view bytes) { return writeAll(fd_.Get(), bytes, path_); }
  // Flushed to the disk before it can replace the executable.
  utils::Status Close() {
    if (::fsync(fd_.Get()) != 0) return pathError("sync", path_, errno);
    if (::close(fd_.Release()) != 0) return pathError("close", path_, errno);
    return {};
  }
  // The file stays when this object goes.
  void Keep() { exists_ = false; }
  utils::Status Discard() {
    fd_.Reset();
    if (!exists_) return {};
    exists_ = false;
    return removeFile(path_);
  }

 private:
  std::string path_;
  FileDescriptor fd_;
  bool exists_ = false;
};

}  // namespace

struct Updater::ServerSettings {
  models::Config Config;
  models::Credentials Credentials;
  std::vector<std::pair<std::string, std::string>> Headers;
};

Updater::Updater(utils::Logger& logger, UpdateOptions options) : logger_(&logger), options_(std::move(options)) {}

utils::Host& Updater::host() const { return options_.Host != nullptr ? *options_.Host : utils::Host::System(); }

Restarter Updater::restarter() const {
  return Restarter(*logger_, RestartOptions{options_.Host, options_.Sleep, options_.Exit, options_.RestartCommandTimeout,
                                            options_.ValidationTimeout});
}

std::string stripV(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return std::string(text);
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(count + 1)) + 1 : static_cast<std::uint64_t>(count);
  std::string out = negative ? "-" : "";
  if (u < 1000000000ull) {
    if (u < 1000) return out + std::to_string(u) + "ns";
    const bool micro = u < 1000000;
    const std::uint64_t unit = micro ? 1000 : 1000000;
    out += std::to_string(u / unit);
    appendFraction(out, u % unit, micro ? 3 : 6);
    return out + (micro ? "µs" : "ms");
  }
  const std::uint64_t fraction = u % 1000000000ull;
  u /= 1000000000ull;
  std::string seconds = std::to_string(u % 60);
  appendFraction(seconds, fraction, 9);
  u /= 60;
  if (u == 0) return out + seconds + "s";
  const std::string minutes = std::to_string(u % 60);
  u /= 60;
  if (u > 0) out += std::to_string(u) + "h";
  return out + minutes + "m" + seconds + "s";
}

std::string backupTimestamp(const std::tm& local) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

utils::Status checkExecutableFormat(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return pathError("open", path, errno);
  unsigned char header[20] = {};
  std::size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(fd.Get(), header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof header || header[EI_MAG0] != ELFMAG0 || header[EI_MAG1] != ELFMAG1 || header[EI_MAG2] != ELFMAG2 ||
      header[EI_MAG3] != ELFMAG3) {
    return Error("not an ELF file");
  }
  if (header[EI_DATA] != ELFDATA2LSB) return Error("not a little-endian ELF file");
  const int type = header[16] | (header[17] << 8);
  if (type != ET_EXEC && type != ET_DYN) return Error("ELF file of type " + std::to_string(type) + " is not an executable");
  const int machine = header[18] | (header[19] << 8);
  if (machine != kELFMachine) {
    return Error("built for ELF machine " + std::to_string(machine) + ", this build runs on machine " +
                 std::to_string(kELFMachine));
  }
  // e_type and e_machine sit at the same place in both classes; the word size must match too.
  if (header[EI_CLASS] != kELFClass) {
    return Error(std::string("ELF class ") + std::to_string(header[EI_CLASS]) + " does not match this build's " +
                 std::to_string(kELFClass));
  }
  return {};
}

utils::Result<std::string> runningExecutable(const utils::Host& host) {
  const std::string link = host.Path("/proc/self/exe");
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) return pathError("readlink", "/proc/self/exe", errno);
  if (static_cast<std::size_t>(n) == sizeof buffer) return Error("readlink /proc/self/exe: path too long");
  std::string path(buffer, static_cast<std::size_t>(n));
  // Once the file has been replaced under the running process, the kernel names the old
  // image "<path> (deleted)"; the executable to update is the one now at <path>.
  constexpr std::string_view kDeleted = " (deleted)";
  struct stat st {};
  if (path.ends_with(kDeleted) && ::lstat(host.Path(path).c_str(), &st) != 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

utils::Status copyFile(const std::string& source, const std::string& destination) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return pathError("open", source, errno);
  FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (out.Get() < 0) return pathError("open", destination, errno);
  if (::fchmod(out.Get(), 0755) != 0) return pathError("chmod", destination, errno);
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", source, errno);
    if (n == 0) break;
    if (auto written = writeAll(out.Get(), std::string_view(buffer, static_cast<std::size_t>(n)), destination);
        !written.Ok()) {
      return written;
    }
  }
  // The backup must survive a power loss right after the executable is replaced.
  if (::fsync(out.Get()) != 0) return pathError("sync", destination, errno);
  if (::close(out.Release()) != 0) return pathError("close", destination, errno);
  return {};
}

utils::Result<Updater::ServerSettings> Updater::loadServerSettings() const {
  config::Manager manager;
  manager.SetConfigFile(options_.ConfigFile);
  if (auto loaded = manager.LoadConfig(); !loaded.Ok()) return Wrap("failed to load config", loaded.Err());
  if (auto loaded = manager.LoadCredentials(); !loaded.Ok()) return Wrap("failed to load credentials", loaded.Err());
  ServerSettings settings{manager.GetConfig(), manager.GetCredentials().value_or(models::Credentials{}), {}};
  settings.Headers = {{"X-API-ID", settings.Credentials.APIID}, {"X-API-KEY", settings.Credentials.APIKey}};
  return settings;
}

utils::Result<models::ServerVersionInfo> Updater::getServerVersionInfo(const client::Context& ctx) {
  auto settings = loadServerSettings();
  if (!settings.Ok()) return settings.Err();
  const std::string current = stripV(version::Version);
  const std::string url = settings.Value().Config.KestruneServer + "/api/v1/hosts/agent/version?arch=" +
                          std::string(version::Architecture) + "&type=" + kAgentKind + "&currentVersion=" + current;
  if (auto checked = checkServerHost(settings.Value().Config.KestruneServer, url); !checked.Ok()) return checked.Err();
  client::FetchOptions options;
  options.Timeout = options_.VersionTimeout;
  options.HeaderTimeout = options_.VersionHeaderTimeout;
  options.SkipVerify = settings.Value().Config.SkipSSLVerify;
  options.Headers = settings.Value().Headers;
  options.UserAgent = "kestrune-agent/" + std::string(version::Version);
  options.MaxBody = kMaxVersionAnswer;
  std::string body;
  auto answer = client::Fetch(ctx, url, options, [&body](std::string_view piece) -> utils::Status {
    body.append(piece);
    return {};
  });
  if (!answer.Ok()) return answer.Err();
  if (answer.Value().Status != 200) {
    return Error("server returned status " + std::to_string(answer.Value().Status));
  }
  auto decoded = models::DecodeJSON<models::ServerVersionInfo>(body);
  if (!decoded.Ok()) return Wrap("failed to decode version info", decoded.Err());
  return std::move(decoded).Value();
}

utils::Result<models::ServerVersionResponse> Updater::getLatestBinaryFromServer(const std::string& newPath,
                                                                               bool& writeFailed) {
  writeFailed = false;
  auto settings = loadServerSettings();
  if (!settings.Ok()) return settings.Err();
  const models::Config& config = settings.Value().Config;
  const std::string url = config.KestruneServer + "/api/v1/hosts/agent/download?arch=" + std::string(version::Architecture);
  if (auto checked = checkServerHost(config.KestruneServer, url); !checked.Ok()) return checked.Err();

  client::FetchOptions options;
  options.Timeout = options_.DownloadTimeout;
  options.Headers = settings.Value().Headers;
  options.UserAgent = "kestrune-agent/" + std::string(version::Version);
  if (config.SkipSSLVerify) {
    logger_->Warn("⚠️  SSL certificate verification is disabled for binary download");
    options.SkipVerify = true;
  } else {
    options.Proxy = client::proxyEnvFromEnvironment();
  }

  auto digest = client::SHA256::New();
  if (!digest.Ok()) return digest.Err();
  NewExecutable file(newPath);
  if (auto created = file.Create(); !created.Ok()) {
    writeFailed = true;
    return created.Err();
  }
  std::uint64_t size = 0;
  bool tooLarge = false;
  bool bodyBegun = false;
  auto answer = client::Fetch(client::Context::Background(), url, options, [&](std::string_view piece) -> utils::Status {
    bodyBegun = true;
    size += piece.size();
    if (size > options_.MaxDownload) {
      tooLarge = true;
      return Error("the download is larger than " + std::to_string(options_.MaxDownload) + " bytes");
    }
    if (auto hashed = digest.Value().Update(piece); !hashed.Ok()) return hashed;
    if (auto written = file.Write(piece); !written.Ok()) {
      writeFailed = true;
      return written;
    }
    return {};
  });
  if (!answer.Ok()) {
    // Once the body has begun, a broken transfer is a failure to read it.
    if (tooLarge || (bodyBegun && !writeFailed)) return Wrap("failed to read binary data", answer.Err());
    return answer.Err();
  }
  if (answer.Value().Status != 200) return Error("server returned status " + std::to_string(answer.Value().Status));
  auto final = digest.Value().Final();
  if (!final.Ok()) return final.Err();
  models::ServerVersionResponse response{std::string(version::Version), std::string(version::Architecture),
                                         static_cast<std::int64_t>(size), client::HexDigest(final.Value()), url};
  const auto announced =
      client::AnnouncedSHA256(answer.Value().Header("digest"), answer.Value().Header("x-checksum-sha256"));
  if (!announced.Ok()) return announced.Err();
  if (announced.Value() && *announced.Value() != response.Hash) {
    return Error("downloaded executable has SHA-256 " + response.Hash + " but the server announced " +
                 *announced.Value());
  }
  if (auto closed = file.Close(); !closed.Ok()) {
    writeFailed = true;
    return closed.Err();
  }
  // The caller checks it, runs it and renames it into place.
  file.Keep();
  return response;
}

utils::Status Updater::checkVersion(std::ostream& out) {
  logger_->Info("Checking for agent updates...");
  auto info = getServerVersionInfo(client::Context::Background());
  if (!info.Ok()) return Wrap("failed to check for updates", info.Err());
  const std::string current = stripV(version::Version);
  if (info.Value().HasUpdate) {
    logger_->Info("Agent update available!");
    out << "  Current version: " << current << "\n"
        << "  Latest version: " << stripV(info.Value().LatestVersion) << "\n"
        << "\nTo update, run: kestrune-agent update-agent\n";
  } else {
    logger_->Info("Agent is up to date", {{"version", current}});
    out << "Agent is up to date (version " << current << ")\n";
  }
  return {};
}

utils::Status Updater::checkRecentUpdate() {
  struct stat st {};
  if (::stat(host().Path(kUpdateMarker).c_str(), &st) != 0) return {};
  const auto marked = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto elapsed = std::chrono::system_clock::now() - marked;
  // A marker from the future (the clock was set back) says nothing about a recent update.
  if (elapsed >= std::chrono::system_clock::duration::zero() && elapsed < kUpdateGuard) {
    return Error("update was performed " + formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) +
                 " ago, waiting to prevent update loop");
  }
  return {};
}

void Updater::markRecentUpdate() {
  if (auto made = host().MkdirAll("/etc/kestrune", 0755); !made.Ok()) {
    logger_->Debug("Could not create /etc/kestrune directory (non-critical)", {{"error", made.Err()}});
    return;
  }
  const std::string marker = host().Path(kUpdateMarker);
  // Never through a link planted in its place; the mode is set on the opened file.
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    logger_->Debug("Could not create update marker file (non-critical)", {{"error", pathError("open", marker, errno)}});
    return;
  }
  if (::fchmod(fd, 0644) != 0) {
    logger_->Debug("Could not set permissions on update marker file (non-critical)",
                   {{"error", pathError("chmod", marker, errno)}});
  }
  if (::close(fd) != 0) {
    logger_->Debug("Could not close update marker file (non-critical)", {{"error", pathError("close", marker, errno)}});
  }
  logger_->Debug("Marked recent update to prevent update loops");
}

void Updater::cleanupOldBackups(const std::string& executable) {
  const std::string dir = utils::DirectoryOf(executable);
  const std::string prefix = baseOf(executable) + ".backup.";
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    logger_->Debug("Could not read directory to clean up backups", {{"error", pathError("open", dir, errno)}});
    return;
  }
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name.rfind(prefix, 0) == 0) found.push_back(dir + "/" + std::string(name));
  }
  ::closedir(stream);
  constexpr std::size_t kKeep = 3;
  if (found.size() <= kKeep) return;

  struct fileInfo {
    std::string path;
    struct timespec time;
  };
  std::vector<fileInfo> backups;
  for (auto& path : found) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) backups.push_back({std::move(path), st.st_mtim});
  }
  std::sort(backups.begin(), backups.end(), [](const fileInfo& a, const fileInfo& b) {
    return a.time.tv_sec != b.time.tv_sec ? a.time.tv_sec < b.time.tv_sec : a.time.tv_nsec < b.time.tv_nsec;
  });
  const std::size_t removed = backups.size() > kKeep ? backups.size() - kKeep : 0;
  for (std::size_t i = 0; i < removed; ++i) {
    if (::unlink(backups[i].path.c_str()) == 0) {
      logger_->Debug("Removed old backup file", {{"path", backups[i].path}});
    } else {
      logger_->Debug("Failed to remove old backup",
                     {{"error", pathError("remove", backups[i].path, errno)}, {"path", backups[i].path}});
    }
  }
  logger_->Info("Cleaned up old backup files", {{"removed", removed}, {"kept", kKeep}});
}

utils::Status Updater::updateAgent() {
  logger_->Info("Updating agent...");
  const auto findExecutable = [this]() { return options_.Executable ? options_.Executable() : runningExecutable(host()); };
  // The lock goes beside the executable's real file, so it is taken before anything else.
  auto running = findExecutable();
  if (!running.Ok()) return Wrap("failed to get executable path", running.Err());
  auto lock = UpdateLock::Take(resolvedOr(running.Value()));
  if (!lock.Ok()) return lock.Err();

  if (auto recent = checkRecentUpdate(); !recent.Ok()) {
    logger_->Warn("Recent update detected, skipping to prevent update loop", {{"error", recent.Err()}});
    return Wrap("update skipped", recent.Err());
  }

  const std::string original = running.Value();
  int errnum = 0;
  std::string executable = original;
  if (auto resolved = resolvePath(original, errnum)) {
    if (*resolved != original) {
      logger_->Debug("Resolved executable symlink", {{"original", original}, {"resolved", *resolved}});
    }
    executable = *resolved;
  } else {
    logger_->Warn("Could not resolve symlinks, using original path",
                  {{"error", pathError("resolve", original, errnum)}, {"path", original}});
  }

  logger_->Debug("Checking server for latest version...");
  std::optional<models::ServerVersionInfo> info;
  auto answer = getServerVersionInfo(client::Context::Background());
  const std::string current = stripV(version::Version);
  if (!answer.Ok()) {
    logger_->Warn("Failed to get version info, proceeding with update anyway", {{"error", answer.Err()}});
  } else {
    info = std::move(answer).Value();
    const std::string latest = stripV(info->LatestVersion);
    logger_->Debug("Version check", {{"current", current}, {"latest", latest}});
    if (latest == current && !info->HasUpdate) {
      logger_->Info("Agent is already at the latest version, skipping update", {{"version", current}});
      return {};
    }
  }
  return replaceExecutable(executable, info);
}

utils::Status Updater::replaceExecutable(const std::string& executable,
                                         const std::optional<models::ServerVersionInfo>& info) {
  const std::string current = stripV(version::Version);
  const std::string newPath = executable + ".new";
  bool writeFailed = false;
  auto download = getLatestBinaryFromServer(newPath, writeFailed);
  if (!download.Ok()) {
    if (writeFailed) return Wrap("failed to write new agent", download.Err());
    return Wrap("failed to get latest binary information", download.Err());
  }
  // The download is kept for us; whatever ends the update before the rename removes it.
  struct RemoveUnlessDone {
    const std::string& path;
    bool done = false;
    ~RemoveUnlessDone() {
      if (!done) (void)removeFile(path);
    }
  } pending{newPath};
  if (download.Value().Size == 0) return Error("no binary data received from server");

  const std::string next = info && !info->LatestVersion.empty() ? stripV(info->LatestVersion) : current;
  logger_->Info("Proceeding with update", {{"current", current}, {"new", next}});
  logger_->Info("Using downloaded agent binary...");

  cleanupOldBackups(executable);
  std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  const std::string backup = executable + ".backup." + backupTimestamp(local);
  if (auto copied = copyFile(executable, backup); !copied.Ok()) return Wrap("failed to create backup", copied.Err());
  logger_->Info("Backup saved", {{"path", backup}});

  // Nothing that is not an executable for this processor is ever run.
  if (auto format = checkExecutableFormat(newPath); !format.Ok()) {
    pending.done = true;
    if (auto removed = removeFile(newPath); !removed.Ok()) {
      logger_->Warn("Failed to remove temporary file after validation failure", {{"error", removed.Err()}});
    }
    return Wrap("new agent executable is invalid", format.Err());
  }
  logger_->Debug("Validating new executable...");
  utils::ProcessRunner& runner = host().Runner();
  utils::Status validated = runner.Run(newPath, {"check-version"}, options_.ValidationTimeout);
  if (!validated.Ok()) {
    pending.done = true;
    if (auto removed = removeFile(newPath); !removed.Ok()) {
      logger_->Warn("Failed to remove temporary file after validation failure", {{"error", removed.Err()}});
    }
    return Wrap("new agent executable is invalid", validated.Err());
  }
  logger_->Debug("New executable validation passed");

  logger_->Debug("Verifying downloaded binary version...");
  auto reported = runner.Output(newPath, {"version"}, options_.ValidationTimeout);
  if (!reported.Ok()) {
    logger_->Debug("Could not verify binary version (non-critical)", {{"error", reported.Err()}});
  } else {
    std::string_view text = utils::TrimSpace(reported.Value());
    if (text.rfind("Kestrune Agent v", 0) == 0) text.remove_prefix(std::string_view("Kestrune Agent v").size());
    const std::string actual(utils::TrimSpace(stripV(text)));
    if (!actual.empty() && actual != next) {
      logger_->Warn("Downloaded binary version mismatch - this may indicate server issue, but proceeding",
                    {{"expected", next}, {"actual", actual}});
    } else if (!actual.empty()) {
      logger_->Debug("Downloaded binary version verified", {{"version", actual}});
    }
  }

  logger_->Debug("Replacing executable atomically...");
  if (::rename(newPath.c_str(), executable.c_str()) != 0) {
    const int renameErrno = errno;
    const Error cause("rename " + newPath + " " + executable + ": " + utils::ErrnoText(renameErrno));
    pending.done = true;
    if (auto removed = removeFile(newPath); !removed.Ok()) {
      logger_->Warn("Failed to remove temporary file after rename failure", {{"error", removed.Err()}});
    }
    if (renameErrno == EACCES || renameErrno == EPERM) {
      return Error("failed to replace executable (permission denied): " + cause.Message() +
                   ". Ensure the binary is writable");
    }
    return Wrap("failed to replace executable", cause);
  }
  pending.done = true;
  if (::chmod(executable.c_str(), 0755) != 0) {
    logger_->Warn("Failed to set executable permissions on new binary", {{"error", pathError("chmod", executable, errno)}});
  }
  logger_->Info("Agent updated successfully", {{"version", next}});
  markRecentUpdate();

  logger_->Info("Restarting kestrune-agent service to load new binary...");
  if (auto restarted = restarter().RestartAfterUpdate({executable, backup, current, next}); !restarted.Ok()) {
    logger_->Error("Failed to restart service - new binary is in place but old process is still running",
                   {{"error", restarted.Err()}});
    logger_->Warn("Manual service restart required to complete update");
    return Wrap("update completed but service restart failed", restarted.Err());
  }
  logger_->Info("Service restart initiated - exiting to allow new process to start");
  logger_->Info("New process will report on startup with version " + next);
  restarter().exitProcess(0);
  return {};
}

void BackgroundChecks::Start(Updater updater, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  if (finishing_) return;
  // Checks that have ended are joined here, so the list stays as long as the checks running.
  for (auto it = checks_.begin(); it != checks_.end();) {
    if (it->Done->load()) {
      it->Thread.join();
      it = checks_.erase(it);
    } else {
      ++it;
    }
  }
  // One check at a time: a check still running answers for this report too, and a burst of
  // reports must not pile up a thread each.
  if (!checks_.empty()) return;
  Check check;
  check.Done = std::make_shared<std::atomic<bool>>(false);
  check.Thread = std::thread([this, updater = std::move(updater), delay, ctx = check.Ctx, done = check.Done]() mutable {
    run(std::move(updater), delay, ctx);
    done->store(true);
  });
  checks_.push_back(std::move(check));
}

void BackgroundChecks::run(Updater updater, std::chrono::milliseconds delay, client::Context ctx) {
  if (!ctx.Sleep(delay).Ok()) return;
  utils::Logger& logger = updater.Logger();
  logger.Info("Checking for agent updates...");
  auto info = updater.getServerVersionInfo(ctx);
  if (!info.Ok()) {
    logger.Warn("Failed to check for updates after report (non-critical)", {{"error", info.Err()}});
    return;
  }
  if (!info.Value().HasUpdate) {
    logger.Info("Agent is up to date", {{"version", info.Value().CurrentVersion}});
    return;
  }
  {
    // Past this point the update has begun and Finish waits for it.
    std::lock_guard<std::mutex> lock(mu_);
    if (finishing_) return;
  }
  logger.Info("Update available, automatically updating...",
              {{"current", info.Value().CurrentVersion}, {"latest", info.Value().LatestVersion}});
  if (auto updated = updater.updateAgent(); !updated.Ok()) {
    logger.Warn("Kestrune agent update failed, but data was sent successfully", {{"error", updated.Err()}});
  } else {
    logger.Info("Kestrune agent update completed successfully");
  }
}

std::size_t BackgroundChecks::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(checks_.begin(), checks_.end(), [](const Check& check) { return !check.Done->load(); }));
}

void BackgroundChecks::Join() {
  std::vector<Check> checks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    checks.swap(checks_);
  }
  for (auto& check : checks) check.Thread.join();
}

void BackgroundChecks::Finish() {
  std::vector<Check> checks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    finishing_ = true;
    checks.swap(checks_);
  }
  for (auto& check : checks) check.Ctx.Cancel();
  for (auto& check : checks) check.Thread.join();
}

BackgroundChecks& processBackgroundChecks() {
  static BackgroundChecks checks;
  return checks;
}

bool runAfterReportUpdate(Updater& updater, const models::UpdateResponse& answer, BackgroundChecks& checks,
                          std::chrono::milliseconds checkDelay) {
  utils::Logger& logger = updater.Logger();
  if (answer.AutoUpdate && answer.AutoUpdate->ShouldUpdate) {
    const models::AutoUpdateInfo& ordered = *answer.AutoUpdate;
    logger.Info("Kestrune agent update detected",
                {{"current", ordered.CurrentVersion}, {"latest", ordered.LatestVersion}, {"message", ordered.Message}});
    logger.Info("Automatically updating Kestrune agent to latest version...");
    if (auto updated = updater.updateAgent(); !updated.Ok()) {
      logger.Warn("Kestrune agent update failed, but data was sent successfully", {{"error", updated.Err()}});
      return false;
    }
    logger.Info("Kestrune agent update completed successfully");
    return true;
  }
  checks.Start(updater, checkDelay);
  return false;
}

void handleUpdateAgent(Updater& updater) {
  if (auto updated = updater.updateAgent(); !updated.Ok()) {
    updater.Logger().Warn("update_agent failed", {{"error", updated.Err()}});
  }
}

void handleUpdateNotification(Updater& updater, const std::string& version, bool force) {
  utils::Logger& logger = updater.Logger();
  logger.Info("Update notification received from server", {{"version", version}});
  if (!force) {
    logger.Info("Update available, run 'kestrune-agent update-agent' to update");
    return;
  }
  logger.Info("Force update requested, updating agent now");
  if (auto updated = updater.updateAgent(); !updated.Ok()) {
    logger.Warn("forced update failed", {{"error", updated.Err()}});
  }
}

utils::Status checkVersion(Globals& globals) { return checkVersion(globals, std::cout); }

utils::Status checkVersion(Globals& globals, std::ostream& out) { return Updater(globals.Logger).checkVersion(out); }

utils::Status updateAgent(Globals& globals) { return Updater(globals.Logger).updateAgent(); }

}  // namespace kestrune::commands
