#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/system/machine.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"

namespace kestrune::commands {

inline constexpr const char* kRestartHelper = "/etc/kestrune/kestrune-restart-helper.sh";
inline constexpr const char* kServiceName = "kestrune-agent";
// The update marker's neighbour: the version whose start failed and was rolled back, which no
// later update installs again.
inline constexpr const char* kFailedUpdate = "/etc/kestrune/.failed_update";
// Emptied at every boot. The service records there that its start-up has finished (version
// and process ID); the update leaves the watch it asks for, the watcher the notice of a
// rollback that the restored service logs once.
inline constexpr const char* kRunDir = "/run/kestrune-agent";
inline constexpr const char* kStartupState = "/run/kestrune-agent/started";
inline constexpr const char* kUpdateWatch = "/run/kestrune-agent/update-watch";
inline constexpr const char* kRollbackNotice = "/run/kestrune-agent/rolled-back";

// The restarts' time limits; the host, the waits and the exit are the machine's.
struct RestartOptions {
  // Shared by the systemctl and pkill commands of one restart, sleeps included.
  std::chrono::milliseconds CommandTimeout = std::chrono::seconds(60);
  // Each process query of the running-version check and the watcher.
  std::chrono::milliseconds QueryTimeout = std::chrono::seconds(60);
  // How long the new version has to finish its start-up, and how often the watcher looks.
  std::chrono::milliseconds WatchTimeout = std::chrono::seconds(90);
  std::chrono::milliseconds WatchInterval = std::chrono::milliseconds(500);
  // A new version that runs at the end of WatchTimeout has this much longer to finish.
  std::chrono::milliseconds StartupLimit = std::chrono::minutes(15);
};

// What systemd knows of the unit's last main process.
struct MainProcess {
  int PID = 0;
  int Code = 0;  // 0 while it runs (or never ran), else how it ended: 1 exited, 2 killed, 3 dumped
  int Status = 0;
  std::string State;
};

// The init system that runs the host, told by what it leaves under /run at boot.
enum class InitSystem { Systemd, OpenRC, None };
InitSystem detectInitSystem(const utils::Host& host);

// This process and its ancestors, by the parent links under /proc.
std::set<int> selfAndParents(const utils::Host& host);

enum class RestartReason { Update, Toggle };

// An executable just swapped in by the self-update, and what it replaced.
struct UpdatedExecutable {
  std::string Executable;  // the path now holding the new version, symbolic links resolved
  std::string Backup;      // the copy of the old executable made before the swap
  std::string OldVersion;  // the running build's version, without a leading "v"
  std::string NewVersion;  // the version the server offered, without a leading "v"
};

// Makes the running agent service start again, after an update or an integration toggle.
class Restarter {
 public:
  // On the machine's host, with its waits and exit; the machine outlives the restarter.
  Restarter(utils::Logger& logger, const system::Machine& machine, RestartOptions options = {});
  Restarter(utils::Logger& logger, const system::Machine&& machine, RestartOptions options = {}) = delete;

  // The update's last step: starts the watcher (the backup's build, outside the service) and
  // restarts the service on the new executable. An error means the new executable is in place
  // but the old process still runs; the watcher then rolls back. Under OpenRC the process ends
  // (through Exit) once the restart has been arranged.
  utils::Status RestartAfterUpdate(const UpdatedExecutable& update);
  // The update's refusal of a version that was rolled back on this host.
  utils::Status CheckNotRolledBack(const std::string& version) const;
  // The watcher ("watch-update"): waits until the new version finishes its start-up; when it
  // exits before that, or the service does not run it when the time runs out, puts the backup
  // back, restarts the service and waits for the restored version. An error when the rollback
  // itself failed.
  utils::Status WatchUpdate();

  // Under OpenRC the process ends (through Exit) once the restart has been arranged.
  utils::Status restartService(const std::string& executable, const std::string& newVersion);
  // Whether the service's process runs the executable: under systemd the unit's main process,
  // elsewhere the first agent process that is neither this one nor one of its parents.
  utils::Status verifyRunningBinaryVersion(const std::string& executable, const std::string& newVersion);
  utils::Result<int> runningServicePID();
  bool runsInsideServiceUnit() const;
  utils::Status toggleIntegration(config::Manager& config, const std::string& name, bool enabled);

  void sleep(std::chrono::milliseconds duration) const;
  void exitProcess(int status) const;
  utils::Logger& Logger() const { return *logger_; }

 private:
  // One ladder for the update and the toggle: systemd, OpenRC, or a signal to the other agent
  // processes. Under OpenRC, and for a toggle without an init system, the process ends.
  utils::Status restart(RestartReason reason, const std::string& executable, const std::string& newVersion);
  utils::Status restartSystemd(RestartReason reason, const std::string& executable, const std::string& newVersion);
  utils::Status signalOtherAgents(RestartReason reason);
  utils::Status openRCRestart(std::string_view exitLine);
  utils::Host& host() const;

  void armWatcher(const UpdatedExecutable& update);
  MainProcess mainProcess();
  // The processes running executable as "serve", this one left out.
  std::set<int> servicesRunning(const std::string& executable);
  bool startupFinished(const std::string& version) const;
  bool newVersionRunning(InitSystem init, const std::string& executable, int oldPID);
  std::string startFailure(InitSystem init, const std::string& executable, const std::string& version, int oldPID,
                           std::set<int>& seen);
  template <typename Check>
  bool waitFor(std::chrono::milliseconds limit, Check check);
  utils::Status rollBack(std::map<std::string, std::string>& record, const std::string& reason);
  utils::Status restartRestored();

  utils::Logger* logger_;
  const system::Machine* machine_;
  RestartOptions options_;
};

// The service's side of a watched update: the finished start-up recorded right after
// "Establishing WebSocket connection...", and the notice of a rollback logged at start.
void markStartupFinished(utils::Logger& logger, const utils::Host& host);
void logRollbackNotice(utils::Logger& logger, const utils::Host& host);

// The service loop's control message "integration_toggle".
void handleIntegrationToggle(Restarter& restarter, config::Manager& config, const std::string& name, bool enabled);

}  // namespace kestrune::commands
