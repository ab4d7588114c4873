#include "internal/update/watch.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "internal/config/config.h"
#include "internal/update/paths.h"
#include "internal/update/refused.h"
#include "internal/utils/files.h"
#include "internal/utils/text.h"

namespace kestrune::update {
namespace {

using utils::Error;
using utils::Wrap;

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

std::chrono::milliseconds timeoutOf(const Record& record) {
  const auto it = record.find("timeout_ms");
  return std::chrono::milliseconds(std::max(1, it == record.end() ? 0 : countOf(it->second)));
}

std::string valueOf(const Record& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? std::string() : it->second;
}

// What OpenRC keeps of the service under /run/openrc: its state directories and the values that
// supervise-daemon sets (the process it runs in "child_pid").
std::string openRCState(const char* state) { return std::string("/run/openrc/") + state + "/" + kServiceName; }
std::string openRCValue(const char* name) { return std::string("/run/openrc/options/") + kServiceName + "/" + name; }

// Where a syslog daemon keeps supervise-daemon's line about a process it saw end.
constexpr const char* kSyslogFiles[] = {"/var/log/daemon.log", "/var/log/syslog", "/var/log/messages"};
constexpr std::size_t kSyslogTail = 256 * 1024;

}  // namespace

// Where no syslog daemon listens, supervise-daemon's line about a process that ended (the only
// place its exit status goes) would be lost: for the watch the watcher listens at /dev/log
// itself, and removes the socket after.
class SyslogListener {
 public:
  explicit SyslogListener(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    if (path_.size() >= sizeof address.sun_path) return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) return;  // a daemon's, or one it will take back
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, path_.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  SyslogListener(const SyslogListener&) = delete;
  SyslogListener& operator=(const SyslogListener&) = delete;
  ~SyslogListener() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // The messages that came since, the last kMaxHeard kept; at most kMaxDrained read per call,
  // so a process that keeps writing cannot hold the watch here.
  void Drain(std::vector<std::string>& heard) {
    if (fd_ < 0) return;
    char buffer[2048];
    for (std::size_t drained = 0; drained < kMaxDrained; ++drained) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      heard.emplace_back(buffer, static_cast<std::size_t>(got));
      if (heard.size() > kMaxHeard) heard.erase(heard.begin());
    }
  }

 private:
  static constexpr std::size_t kMaxHeard = 64;
  static constexpr std::size_t kMaxDrained = 1024;
  std::string path_;
  int fd_ = -1;
};

Watcher::~Watcher() = default;

Watcher::Watcher(utils::Logger& logger, const system::Machine& machine, Options options, std::string configFile)
    : logger_(&logger), machine_(&machine), options_(options), configFile_(std::move(configFile)) {}

utils::Host& Watcher::host() const { return machine_->Host; }

void Watcher::sleep(std::chrono::milliseconds duration) const { machine_->Sleep(duration); }

bool Watcher::alive(int pid) const { return pid > 0 && host().Stat("/proc/" + std::to_string(pid)).Ok(); }

// A watcher left from an earlier update (still waiting on a slow start-up, or its unit left
// failed) would keep the new one from starting, or watch a record that is no longer its own.
void Watcher::endEarlierWatcher(InitSystem init) {
  if (init == InitSystem::Systemd) {
    const std::string unit = std::string(kWatcherUnit) + ".service";
    (void)host().Runner().Run("systemctl", {"stop", unit}, options_.RestartCommandTimeout);
    (void)host().Runner().Run("systemctl", {"reset-failed", unit}, options_.RestartCommandTimeout);
    return;
  }
  auto pidText = readState(host(), runFile("update-watch.pid"));
  if (!pidText.Ok()) return;
  const int pid = countOf(pidText.Value());
  if (pid <= 0 || pid == static_cast<int>(::getpid()) || !alive(pid)) return;
  auto cmdline = host().ReadFileHead("/proc/" + std::to_string(pid) + "/cmdline", 4096);
  if (!cmdline.Ok() || cmdline.Value().find(std::string("\0watch-update", 13)) == std::string::npos) return;
  (void)host().Runner().Run("kill", {"-TERM", std::to_string(pid)}, options_.RestartCommandTimeout);
  for (int tries = 0; tries < 50 && alive(pid); ++tries) sleep(std::chrono::milliseconds(100));
}

utils::Status Watcher::Arm(const UpdatedExecutable& update) {
  const InitSystem init = detectInitSystem(host());
  endEarlierWatcher(init);
  Record record{{"executable", update.Executable},
                {"backup", update.Backup},
                {"old_version", update.OldVersion},
                {"new_version", update.NewVersion},
                {"timeout_ms", std::to_string(options_.WatchTimeout.count())},
                {"updater_pid", std::to_string(::getpid())}};
  if (init == InitSystem::Systemd) {
    // The process that ran last, alive or not: a new one is any other.
    record["old_pid"] = std::to_string(mainProcess().PID);
  } else if (init == InitSystem::OpenRC) {
    auto child = readState(host(), openRCValue("child_pid"));
    record["old_pid"] = std::to_string(child.Ok() ? countOf(child.Value()) : 0);
  }
  utils::Status armed = host().MkdirAll(kRunDirectory, 0755);
  // Only a process started from now on leaves a start-up record.
  for (const char* state : {"started", "exited"}) {
    if (!armed.Ok()) break;
    if (auto removed = host().Remove(runFile(state)); !removed.Ok() && !removed.Err().IsNotFound()) armed = removed;
  }
  if (armed.Ok()) armed = host().WriteFile(runFile("update-watch"), formatRecord(record), 0600);
  if (armed.Ok()) {
    std::vector<std::string> watcher{update.Backup, "--config", configFile_, "watch-update"};
    if (configFile_ == config::kDefaultConfigFile) watcher = {update.Backup, "watch-update"};
    if (init == InitSystem::Systemd) {
      std::vector<std::string> args{"--unit", kWatcherUnit, "--collect", "--quiet"};
      args.insert(args.end(), watcher.begin(), watcher.end());
      armed = host().Runner().Run("systemd-run", args, options_.RestartCommandTimeout);
    } else {
      // A session of its own, which the service manager's stop does not reach.
      armed = host().Runner().Start("setsid", watcher);
    }
  }
  if (!armed.Ok()) {
    (void)host().Remove(runFile("update-watch"));
    return Wrap("failed to start the update watcher", armed.Err());
  }
  logger_->Info("Update watcher started",
                {{"version", update.NewVersion}, {"timeout", seconds(options_.WatchTimeout)}});
  return {};
}

MainProcess Watcher::mainProcess() {
  MainProcess main;
  auto shown = host().Runner().Output("systemctl",
                                      {"show", "-p", "ExecMainPID", "-p", "ExecMainCode", "-p", "ExecMainStatus", "-p",
                                       "ActiveState", "-p", "Job", kServiceName},
                                      options_.ValidationTimeout);
  if (!shown.Ok()) return main;
  const Record values = parseRecord(shown.Value());
  main.PID = countOf(valueOf(values, "ExecMainPID"));
  main.Code = countOf(valueOf(values, "ExecMainCode"));
  main.Status = countOf(valueOf(values, "ExecMainStatus"));
  main.State = valueOf(values, "ActiveState");
  main.Job = valueOf(values, "Job");
  return main;
}

bool Watcher::startupFinished(const std::string& version) const {
  auto state = readRecord(host(), runFile("started"));
  return state.Ok() && state.Value()["version"] == version;
}

// The update's own restart is over once the process that made the update has ended (the
// service it ran in was stopped, or the command returned) and no helper of it is left.
bool Watcher::restartDone(const Record& record) const {
  if (alive(countOf(valueOf(record, "updater_pid")))) return false;
  return !host().Lstat(kRestartHelper).Ok();
}

std::set<int> Watcher::servicesRunning(const std::string& executable) {
  std::set<int> found;
  auto entries = host().ListDirectory("/proc");
  if (!entries.Ok()) return found;
  const int self = static_cast<int>(::getpid());
  for (const auto& entry : entries.Value()) {
    const int pid = countOf(entry.Name);
    if (pid == 0 || pid == self) continue;
    auto exe = host().ReadLink("/proc/" + entry.Name + "/exe");
    if (!exe.Ok() || exe.Value() != executable) continue;
    // Only the service: a command run by hand from the same file is no start-up.
    auto cmdline = host().ReadFileHead("/proc/" + entry.Name + "/cmdline", 4096);
    if (cmdline.Ok() && cmdline.Value().find(std::string("\0serve\0", 7)) != std::string::npos) found.insert(pid);
  }
  return found;
}

// How the process ended, as far as anything recorded it: the agent's own record of a start-up
// that failed, or the line that supervise-daemon leaves with a syslog daemon.
// The status in "..., pid N, exited with return code S".
std::optional<std::string> Watcher::statusIn(std::string_view text, int pid) {
  const std::string needle = ", pid " + std::to_string(pid) + ", exited with return code ";
  const auto at = text.rfind(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + needle.size());
  const auto digits = std::find_if(rest.begin(), rest.end(), [](char c) { return c < '0' || c > '9'; });
  if (digits == rest.begin()) return std::nullopt;
  return std::string(rest.begin(), digits);
}

std::string Watcher::exitOf(int pid, bool supervised) const {
  for (auto it = heard_.rbegin(); it != heard_.rend(); ++it) {
    if (auto status = statusIn(*it, pid)) return " exited with status " + *status;
  }
  if (auto exited = readRecord(host(), runFile("exited")); exited.Ok() && countOf(exited.Value()["pid"]) == pid) {
    return " exited with status " + exited.Value()["status"] + " (" + exited.Value()["error"] + ")";
  }
  for (const char* file : kSyslogFiles) {
    auto opened = host().OpenFile(file);
    if (!opened.Ok()) continue;
    const auto size = host().Stat(file);
    const std::uint64_t end = size.Ok() ? size.Value().Size : 0;
    const std::uint64_t from = end > kSyslogTail ? end - kSyslogTail : 0;
    auto tail = opened.Value().ReadAt(from, static_cast<std::size_t>(end - from));
    if (!tail.Ok()) continue;
    if (auto status = statusIn(tail.Value(), pid)) return " exited with status " + *status;
  }
  if (supervised) return " exited (its exit status went to supervise-daemon's syslog, which this host does not keep)";
  return " exited (its exit status was not recorded)";
}

Watcher::Seen Watcher::observeSystemd(const Record& record, std::string& reason) {
  const MainProcess main = mainProcess();
  const int oldPID = countOf(valueOf(record, "old_pid"));
  const std::string& version = valueOf(record, "new_version");
  // What systemd's stop does to the agent, which installs no handler for it.
  const bool stoppedBySignal = main.Code == 2 && main.Status == SIGTERM;
  if (main.State == "inactive" && main.Job.empty() && (main.Code == 0 || stoppedBySignal) && restartDone(record)) {
    return Seen::Stopped;
  }
  if (main.PID == 0 || main.PID == oldPID || main.Code == 0 || stoppedBySignal) return Seen::Pending;
  const std::string process = "version " + version + " (process " + std::to_string(main.PID) + ")";
  if (main.Code == 1) {
    reason = process + " exited with status " + std::to_string(main.Status) + " before finishing its start-up";
  } else {
    reason = process + (main.Code == 3 ? " dumped core on signal " : " was killed by signal ") +
             std::to_string(main.Status) + " before finishing its start-up";
  }
  return Seen::Failed;
}

Watcher::Seen Watcher::observeOpenRC(const Record& record, std::string& reason) {
  if (syslog_) syslog_->Drain(heard_);
  const bool started = host().Lstat(openRCState("started")).Ok();
  const bool changing = host().Lstat(openRCState("starting")).Ok() || host().Lstat(openRCState("stopping")).Ok();
  const bool done = restartDone(record);
  if (!started && !changing && done) return Seen::Stopped;
  if (!started || changing || !done) return Seen::Pending;
  // supervise-daemon keeps the process it started last in child_pid, also once it has ended
  // and until it starts the next one.
  auto child = readState(host(), openRCValue("child_pid"));
  const int pid = child.Ok() ? countOf(child.Value()) : 0;
  if (pid == 0 || pid == countOf(valueOf(record, "old_pid")) || alive(pid)) return Seen::Pending;
  reason = "version " + valueOf(record, "new_version") + " (process " + std::to_string(pid) + ")" + exitOf(pid, true) +
           " before finishing its start-up";
  return Seen::Failed;
}

Watcher::Seen Watcher::observeProcesses(const Record& record, std::set<int>& seen, std::string& reason) {
  const std::set<int> running = servicesRunning(valueOf(record, "executable"));
  for (const int pid : seen) {
    // Gone without a start-up record of its own.
    if (running.count(pid) == 0) {
      reason = "version " + valueOf(record, "new_version") + " (process " + std::to_string(pid) + ")" +
               exitOf(pid, false) + " before finishing its start-up";
      return Seen::Failed;
    }
  }
  seen.insert(running.begin(), running.end());
  return Seen::Pending;
}

Watcher::Seen Watcher::observe(InitSystem init, const Record& record, std::set<int>& seen, std::string& reason) {
  if (startupFinished(valueOf(record, "new_version"))) return Seen::Started;
  switch (init) {
    case InitSystem::Systemd: return observeSystemd(record, reason);
    case InitSystem::OpenRC: return observeOpenRC(record, reason);
    case InitSystem::None: break;
  }
  return observeProcesses(record, seen, reason);
}

bool Watcher::newVersionRunning(InitSystem init, const Record& record) {
  const std::string& executable = valueOf(record, "executable");
  if (init == InitSystem::OpenRC) {
    auto child = readState(host(), openRCValue("child_pid"));
    const int pid = child.Ok() ? countOf(child.Value()) : 0;
    auto exe = host().ReadLink("/proc/" + std::to_string(pid) + "/exe");
    return alive(pid) && exe.Ok() && exe.Value() == executable;
  }
  if (init != InitSystem::Systemd) return !servicesRunning(executable).empty();
  const MainProcess main = mainProcess();
  if (main.PID == 0 || main.PID == countOf(valueOf(record, "old_pid")) || main.Code != 0) return false;
  auto exe = host().ReadLink("/proc/" + std::to_string(main.PID) + "/exe");
  return exe.Ok() && exe.Value() == executable;
}

utils::Status Watcher::Watch() {
  // A second watcher waits here, and finds the update already watched.
  auto lock = host().LockFile(runFile("update-watch.lock"), 0600);
  if (!lock.Ok()) return Wrap("failed to lock the update watch", lock.Err());
  auto read = readRecord(host(), runFile("update-watch"));
  if (!read.Ok()) return Wrap("no update to watch", read.Err());
  // So that a later update, or the package's removal, can end this watch.
  (void)host().WriteFile(runFile("update-watch.pid"), std::to_string(::getpid()) + "\n", 0644);
  Observation watch;
  watch.Recorded = read.Value();
  watch.NewVersion = valueOf(watch.Recorded, "new_version");
  const auto timeout = timeoutOf(watch.Recorded);
  watch.Init = detectInitSystem(host());
  if (watch.Init == InitSystem::OpenRC) syslog_ = std::make_unique<SyslogListener>(host().Path("/dev/log"));
  logger_->Info("Watching the start of the new version",
                {{"version", watch.NewVersion}, {"timeout", seconds(timeout)}});

  waitFor(watch, timeout);
  if (!watch.Ended && watch.Outcome == Seen::Pending && newVersionRunning(watch.Init, watch.Recorded)) {
    // A slow start-up (a long first report) is no failure as long as the new build runs; only
    // its end before the start-up has finished is.
    logger_->Info("The new version runs but has not finished its start-up yet, still watching",
                  {{"version", watch.NewVersion}});
    waitFor(watch, options_.StartupLimit);
    if (!watch.Ended && watch.Outcome == Seen::Pending) {
      logger_->Warn("The new version has not finished its start-up but runs, leaving it",
                    {{"version", watch.NewVersion}});
      return finish();
    }
  }
  if (watch.Ended) {
    logger_->Info("The update watch was ended, nothing is put back", {{"version", watch.NewVersion}});
    (void)host().Remove(runFile("update-watch.pid"));
    return {};
  }
  return settle(watch, timeout);
}

// Waits while nothing is plain, up to the limit; the time counts both as slept and as passed, so
// a test's sleeps end it too.
void Watcher::waitFor(Observation& watch, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::chrono::milliseconds slept{0};; slept += options_.WatchInterval) {
    // The package's removal takes the record away: nothing is put back then.
    if (!host().Lstat(runFile("update-watch")).Ok()) {
      watch.Ended = true;
      return;
    }
    watch.Outcome = observe(watch.Init, watch.Recorded, watch.SeenProcesses, watch.Reason);
    if (watch.Outcome != Seen::Pending) return;
    if (slept >= limit || std::chrono::steady_clock::now() >= deadline) return;
    sleep(options_.WatchInterval);
  }
}

// What the watch saw decides: the update kept, left as it is, or rolled back.
utils::Status Watcher::settle(Observation& watch, std::chrono::milliseconds timeout) {
  switch (watch.Outcome) {
    case Seen::Started:
      logger_->Info("Update confirmed: the new version finished its start-up", {{"version", watch.NewVersion}});
      allow(host(), watch.NewVersion);
      return finish();
    case Seen::Stopped:
      // An administrator's (or the package's) stop: the new version stays, untried, and the
      // service stays stopped.
      logger_->Info("The service was stopped during the update watch: nothing is rolled back",
                    {{"version", watch.NewVersion}});
      return finish();
    case Seen::Failed: break;
    case Seen::Pending:
      watch.Reason = "version " + watch.NewVersion + " did not finish its start-up within " + seconds(timeout);
      if (watch.Init == InitSystem::Systemd) watch.Reason += " (service " + mainProcess().State + ")";
      break;
  }
  return rollBack(watch.Recorded, watch.Reason);
}

utils::Status Watcher::finish() {
  (void)host().Remove(runFile("update-watch"));
  (void)host().Remove(runFile("update-watch.pid"));
  return {};
}

utils::Status Watcher::rollBack(Record& record, const std::string& reason) {
  const std::string executable = valueOf(record, "executable");
  const std::string backup = valueOf(record, "backup");
  const std::string newVersion = valueOf(record, "new_version");
  const std::string oldVersion = valueOf(record, "old_version");
  logger_->Error("Update failed to start, rolling back",
                 {{"failed_version", newVersion}, {"restored_version", oldVersion}, {"reason", reason}});
  // Never offered again by this host's updates until the file goes.
  if (auto marked = refuse(host(), {newVersion, nowText(), reason}); !marked.Ok()) {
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
  if (auto noted = host().WriteFile(runFile("rolled-back"), formatRecord(notice), 0644); !noted.Ok()) {
    logger_->Warn("Could not leave the rollback notice", {{"error", noted.Err()}});
  }
  for (const char* state : {"started", "exited", "update-watch", "update-watch.pid"})
    (void)host().Remove(runFile(state));
  logger_->Info("Backup put back, restarting the service", {{"version", oldVersion}, {"path", executable}});
  if (auto restarted = restartRestored(); !restarted.Ok()) {
    logger_->Error("Rollback: the service could not be restarted", {{"error", restarted.Err()}});
    return Wrap("failed to restart the restored version", restarted.Err());
  }
  const auto timeout = timeoutOf(record);
  bool finished = false;
  for (std::chrono::milliseconds slept{0};; slept += options_.WatchInterval) {
    if ((finished = startupFinished(oldVersion))) break;
    if (slept >= timeout) break;
    sleep(options_.WatchInterval);
  }
  if (!finished) {
    logger_->Error("Rollback: the restored version did not finish its start-up",
                   {{"version", oldVersion}, {"timeout", seconds(timeout)}});
    return Error("restored version " + oldVersion + " did not finish its start-up within " + seconds(timeout));
  }
  logger_->Info("Rollback finished: the restored version is running", {{"version", oldVersion}});
  return {};
}

// The watcher runs outside the service, so under each init a plain restart reaches it.
utils::Status Watcher::restartRestored() {
  utils::ProcessRunner& runner = host().Runner();
  switch (detectInitSystem(host())) {
    case InitSystem::Systemd:
      // A unit that failed too often in a row refuses to start until this.
      (void)runner.Run("systemctl", {"reset-failed", kServiceName}, options_.RestartCommandTimeout);
      return runner.Run("systemctl", {"restart", kServiceName}, options_.RestartCommandTimeout);
    case InitSystem::OpenRC: return runner.Run("rc-service", {kServiceName, "restart"}, options_.RestartCommandTimeout);
    case InitSystem::None: break;
  }
  return Restarter(*logger_, *machine_, options_).signalOtherAgents(RestartReason::Update);
}

}  // namespace kestrune::update
