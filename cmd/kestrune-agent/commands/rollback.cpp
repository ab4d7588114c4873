// The restart after an update, watched from outside the service: when the new version does not
// finish its start-up, the backup is put back and the service restarted.

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "cmd/kestrune-agent/commands/restart.h"
#include "internal/utils/files.h"
#include "internal/utils/lines.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

using namespace std::chrono_literals;
using utils::Error;
using utils::Wrap;
using Record = std::map<std::string, std::string>;

constexpr std::size_t kMaxRecord = 64 * 1024;
// The transient unit the watcher runs in under systemd: outside the service's control group,
// so the restart it watches does not end it; one name, so two watchers never run at once.
constexpr const char* kWatcherUnit = "kestrune-agent-update-watch";

// "key=value" lines; values run to the end of the line, so a reason may hold anything but a
// line feed.
std::string formatRecord(const Record& record) {
  std::string text;
  for (const auto& [key, value] : record) {
    std::string flat = value;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    text += key + "=" + flat + "\n";
  }
  return text;
}

Record parseRecord(std::string_view text) {
  Record record;
  (void)utils::ForEachLine(text, [&](std::string_view line) {
    const auto equals = line.find('=');
    if (equals != std::string_view::npos)
      record[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
    return true;
  });
  return record;
}

utils::Result<Record> readRecord(const utils::Host& host, std::string_view path) {
  auto text = host.ReadFile(path, kMaxRecord);
  if (!text.Ok()) return text.Err();
  return parseRecord(text.Value());
}

int pidOf(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoi(text);
}

std::string nowText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

void markStartupFinished(utils::Logger& logger, const utils::Host& host) {
  const Record record{{"version", std::string(version::Version)}, {"pid", std::to_string(::getpid())}};
  utils::Status written = host.MkdirAll(kRunDir, 0755);
  if (written.Ok()) written = host.WriteFile(kStartupState, formatRecord(record), 0644);
  if (!written.Ok()) logger.Warn("Could not record the finished start-up", {{"error", written.Err()}});
}

void logRollbackNotice(utils::Logger& logger, const utils::Host& host) {
  auto notice = readRecord(host, kRollbackNotice);
  if (!notice.Ok()) {
    if (!notice.Err().IsNotFound()) logger.Warn("Could not read the rollback notice", {{"error", notice.Err()}});
    return;
  }
  logger.Warn("⚠️  An update did not start and was rolled back",
              {{"failed_version", notice.Value()["failed_version"]},
               {"restored_version", notice.Value()["restored_version"]},
               {"reason", notice.Value()["reason"]}});
  (void)host.Remove(kRollbackNotice);
}

utils::Status Restarter::CheckNotRolledBack(const std::string& version) const {
  auto failed = readRecord(host(), kFailedUpdate);
  if (!failed.Ok() || failed.Value()["version"] != version) return {};
  return Error("version " + version + " was rolled back after a failed start (" + failed.Value()["reason"] + ", " +
               failed.Value()["time"] + "); remove " + kFailedUpdate + " to allow it again");
}

utils::Status Restarter::RestartAfterUpdate(const UpdatedExecutable& update) {
  armWatcher(update);
  return restartService(update.Executable, update.NewVersion);
}

void Restarter::armWatcher(const UpdatedExecutable& update) {
  const InitSystem init = detectInitSystem(host());
  Record record{{"executable", update.Executable},
                {"backup", update.Backup},
                {"old_version", update.OldVersion},
                {"new_version", update.NewVersion},
                {"timeout_ms", std::to_string(options_.WatchTimeout.count())}};
  if (init == InitSystem::Systemd) {
    // The process that ran last, alive or not: a new one is any other.
    record["old_pid"] = std::to_string(mainProcess().PID);
  }
  utils::Status armed = host().MkdirAll(kRunDir, 0755);
  // Only a process started from now on leaves a start-up record.
  if (armed.Ok()) {
    if (auto removed = host().Remove(kStartupState); !removed.Ok() && !removed.Err().IsNotFound()) armed = removed;
  }
  if (armed.Ok()) armed = host().WriteFile(kUpdateWatch, formatRecord(record), 0600);
  if (armed.Ok()) {
    // The backup is the running build, so the watcher is code that has run here; the new
    // executable may not start at all.
    if (init == InitSystem::Systemd) {
      armed = host().Runner().Run("systemd-run",
                                  {"--unit", kWatcherUnit, "--collect", "--quiet", update.Backup, "watch-update"},
                                  options_.CommandTimeout);
    } else {
      // A session of its own, which the service manager's stop does not reach.
      armed = host().Runner().Start("setsid", {update.Backup, "watch-update"});
    }
  }
  if (!armed.Ok()) {
    logger_->Warn("Could not start the update watcher, a failed start will not be rolled back",
                  {{"error", armed.Err()}});
    return;
  }
  logger_->Info("Update watcher started",
                {{"version", update.NewVersion}, {"timeout", seconds(options_.WatchTimeout)}});
}

MainProcess Restarter::mainProcess() {
  MainProcess main;
  auto shown = host().Runner().Output(
      "systemctl",
      {"show", "-p", "ExecMainPID", "-p", "ExecMainCode", "-p", "ExecMainStatus", "-p", "ActiveState", kServiceName},
      options_.QueryTimeout);
  if (!shown.Ok()) return main;
  const Record values = parseRecord(shown.Value());
  const auto value = [&](const char* key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  main.PID = pidOf(value("ExecMainPID"));
  main.Code = pidOf(value("ExecMainCode"));
  main.Status = pidOf(value("ExecMainStatus"));
  main.State = value("ActiveState");
  return main;
}

std::set<int> Restarter::servicesRunning(const std::string& executable) {
  std::set<int> found;
  auto entries = host().ListDirectory("/proc");
  if (!entries.Ok()) return found;
  const int self = static_cast<int>(::getpid());
  for (const auto& entry : entries.Value()) {
    const int pid = pidOf(entry.Name);
    if (pid == 0 || pid == self) continue;
    auto exe = host().ReadLink("/proc/" + entry.Name + "/exe");
    if (!exe.Ok() || exe.Value() != executable) continue;
    // Only the service: a command run by hand from the same file is no start-up.
    auto cmdline = host().ReadFileHead("/proc/" + entry.Name + "/cmdline", 4096);
    if (cmdline.Ok() && cmdline.Value().find(std::string("\0serve\0", 7)) != std::string::npos) found.insert(pid);
  }
  return found;
}

bool Restarter::newVersionRunning(InitSystem init, const std::string& executable, int oldPID) {
  if (init != InitSystem::Systemd) return !servicesRunning(executable).empty();
  const MainProcess main = mainProcess();
  if (main.PID == 0 || main.PID == oldPID || main.Code != 0) return false;
  auto exe = host().ReadLink("/proc/" + std::to_string(main.PID) + "/exe");
  return exe.Ok() && exe.Value() == executable;
}

bool Restarter::startupFinished(const std::string& version) const {
  auto state = readRecord(host(), kStartupState);
  return state.Ok() && state.Value()["version"] == version;
}

// Why the new version has not started, once it is plain that it will not; empty while it may.
std::string Restarter::startFailure(InitSystem init, const std::string& executable, const std::string& version,
                                    int oldPID, std::set<int>& seen) {
  if (init == InitSystem::Systemd) {
    const MainProcess main = mainProcess();
    if (main.PID == 0 || main.PID == oldPID || main.Code == 0) return {};
    if (startupFinished(version)) return {};
    const std::string process = "version " + version + " (process " + std::to_string(main.PID) + ")";
    if (main.Code == 1)
      return process + " exited with status " + std::to_string(main.Status) + " before finishing its start-up";
    return process + (main.Code == 3 ? " dumped core on signal " : " was killed by signal ") +
           std::to_string(main.Status) + " before finishing its start-up";
  }
  const std::set<int> running = servicesRunning(executable);
  for (const int pid : seen) {
    // Gone without a start-up record of its own.
    if (running.count(pid) == 0 && !startupFinished(version)) {
      return "version " + version + " (process " + std::to_string(pid) + ") exited before finishing its start-up";
    }
  }
  seen.insert(running.begin(), running.end());
  return {};
}

// Waits while the check says nothing, up to the limit; the time counts both as slept and as
// passed, so a test's sleeps end it too.
template <typename Check>
bool Restarter::waitFor(std::chrono::milliseconds limit, Check check) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::chrono::milliseconds slept{0};; slept += options_.WatchInterval) {
    if (check()) return true;
    if (slept >= limit || std::chrono::steady_clock::now() >= deadline) return false;
    sleep(options_.WatchInterval);
  }
}

utils::Status Restarter::WatchUpdate() {
  // A second watcher waits here, and finds the update already watched.
  auto lock = host().LockFile(std::string(kUpdateWatch) + ".lock", 0600);
  if (!lock.Ok()) return Wrap("failed to lock the update watch", lock.Err());
  auto read = readRecord(host(), kUpdateWatch);
  if (!read.Ok()) return Wrap("no update to watch", read.Err());
  Record record = read.Value();
  const std::string& executable = record["executable"];
  const std::string& newVersion = record["new_version"];
  const auto timeout = std::chrono::milliseconds(std::max(1, pidOf(record["timeout_ms"])));
  const InitSystem init = detectInitSystem(host());
  logger_->Info("Watching the start of the new version", {{"version", newVersion}, {"timeout", seconds(timeout)}});

  std::string reason;
  std::set<int> seen;
  const auto check = [&] {
    if (startupFinished(newVersion)) return true;
    reason = startFailure(init, executable, newVersion, pidOf(record["old_pid"]), seen);
    return !reason.empty();
  };
  bool finished = waitFor(timeout, check);
  if (!finished && newVersionRunning(init, executable, pidOf(record["old_pid"]))) {
    // A slow start-up (a long first report) is no failure as long as the new build runs; only
    // its end before the start-up has finished is.
    logger_->Info("The new version runs but has not finished its start-up yet, still watching",
                  {{"version", newVersion}});
    finished = waitFor(options_.StartupLimit, check);
    if (!finished) {
      logger_->Warn("The new version has not finished its start-up but runs, leaving it", {{"version", newVersion}});
      (void)host().Remove(kUpdateWatch);
      return {};
    }
  }
  if (finished && reason.empty()) {
    logger_->Info("Update confirmed: the new version finished its start-up", {{"version", newVersion}});
    if (!CheckNotRolledBack(newVersion).Ok()) (void)host().Remove(kFailedUpdate);
    (void)host().Remove(kUpdateWatch);
    return {};
  }
  if (reason.empty()) {
    reason = "version " + newVersion + " did not finish its start-up within " + seconds(timeout);
    if (init == InitSystem::Systemd) reason += " (service " + mainProcess().State + ")";
  }
  return rollBack(record, reason);
}

utils::Status Restarter::rollBack(Record& record, const std::string& reason) {
  const std::string& executable = record["executable"];
  const std::string& backup = record["backup"];
  const std::string& newVersion = record["new_version"];
  const std::string& oldVersion = record["old_version"];
  logger_->Error("Update failed to start, rolling back",
                 {{"failed_version", newVersion}, {"restored_version", oldVersion}, {"reason", reason}});
  // Never offered again by this host's updates until the marker goes.
  const Record failed{{"version", newVersion}, {"reason", reason}, {"time", nowText()}};
  utils::Status marked = host().MkdirAll(utils::DirectoryOf(kFailedUpdate), 0755);
  if (marked.Ok()) marked = host().WriteFile(kFailedUpdate, formatRecord(failed), 0644);
  if (!marked.Ok()) {
    logger_->Warn("Could not record the failed version", {{"error", marked.Err()}});
  }
  // Copied beside the executable and renamed over it: a reader sees one build or the other.
  const std::string restoring = executable + ".rollback";
  utils::Status restored = host().CopyFile(backup, restoring, 0755);
  if (restored.Ok()) restored = host().Rename(restoring, executable);
  if (!restored.Ok()) {
    (void)host().Remove(restoring);
    logger_->Error("Rollback failed: the backup could not be put back",
                   {{"error", restored.Err()}, {"backup", backup}});
    return Wrap("failed to put the backup back", restored.Err());
  }
  const Record notice{{"failed_version", newVersion}, {"restored_version", oldVersion}, {"reason", reason}};
  if (auto noted = host().WriteFile(kRollbackNotice, formatRecord(notice), 0644); !noted.Ok()) {
    logger_->Warn("Could not leave the rollback notice", {{"error", noted.Err()}});
  }
  (void)host().Remove(kStartupState);
  (void)host().Remove(kUpdateWatch);
  logger_->Info("Backup put back, restarting the service", {{"version", oldVersion}, {"path", executable}});
  if (auto restarted = restartRestored(); !restarted.Ok()) {
    logger_->Error("Rollback: the service could not be restarted", {{"error", restarted.Err()}});
    return Wrap("failed to restart the restored version", restarted.Err());
  }
  const auto timeout = std::chrono::milliseconds(std::max(1, pidOf(record["timeout_ms"])));
  if (!waitFor(timeout, [&] { return startupFinished(oldVersion); })) {
    logger_->Error("Rollback: the restored version did not finish its start-up",
                   {{"version", oldVersion}, {"timeout", seconds(timeout)}});
    return Error("restored version " + oldVersion + " did not finish its start-up within " + seconds(timeout));
  }
  logger_->Info("Rollback finished: the restored version is running", {{"version", oldVersion}});
  return {};
}

// The watcher runs outside the service, so under each init a plain restart reaches it.
utils::Status Restarter::restartRestored() {
  utils::ProcessRunner& runner = host().Runner();
  switch (detectInitSystem(host())) {
    case InitSystem::Systemd:
      // A unit that failed too often in a row refuses to start until this.
      (void)runner.Run("systemctl", {"reset-failed", kServiceName}, options_.CommandTimeout);
      return runner.Run("systemctl", {"restart", kServiceName}, options_.CommandTimeout);
    case InitSystem::OpenRC: return runner.Run("rc-service", {kServiceName, "restart"}, options_.CommandTimeout);
    case InitSystem::None: break;
  }
  return signalOtherAgents(RestartReason::Update);
}

}  // namespace kestrune::commands
