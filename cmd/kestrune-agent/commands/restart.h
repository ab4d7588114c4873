#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"

namespace kestrune::commands {

inline constexpr const char* kRestartHelper = "/etc/kestrune/kestrune-restart-helper.sh";
inline constexpr const char* kServiceName = "kestrune-agent";

// What the restarts take from outside. Production uses the defaults; tests shorten the waits
// and keep the process alive.
struct RestartOptions {
  utils::Host* Host = nullptr;                           // nullptr: the system host
  std::function<void(std::chrono::milliseconds)> Sleep;  // empty: really sleep
  std::function<void(int)> Exit;                         // empty: flush and end the process
  // Shared by the systemctl and pkill commands of one restart, sleeps included.
  std::chrono::milliseconds CommandTimeout = std::chrono::seconds(60);
  // Each process query of the running-version check.
  std::chrono::milliseconds QueryTimeout = std::chrono::seconds(60);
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
  explicit Restarter(utils::Logger& logger, RestartOptions options = {});

  // The update's last step: restarts the service on the new executable. An error means the
  // new executable is in place but the old process still runs. Under OpenRC the process ends
  // (through Exit) once the restart has been arranged.
  // Not built yet: the watcher that puts the backup back when the new version does not come
  // up, and the refusal of a version that was rolled back.
  utils::Status RestartAfterUpdate(const UpdatedExecutable& update);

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

  utils::Logger* logger_;
  RestartOptions options_;
};

// The service loop's control message "integration_toggle".
void handleIntegrationToggle(Restarter& restarter, config::Manager& config, const std::string& name, bool enabled);

}  // namespace kestrune::commands
