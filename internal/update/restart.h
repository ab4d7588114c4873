#pragma once

// The restart ladder: systemd, OpenRC, or a signal to the other agent processes, after an
// update or an integration toggle.

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/system/machine.h"
#include "internal/update/options.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"

namespace kestrune::update {

// The init system that runs the host, told by what it leaves under /run at boot.
enum class InitSystem { Systemd, OpenRC, None };
InitSystem detectInitSystem(const utils::Host& host);

// This process and its ancestors, by the parent links under /proc.
std::set<int> selfAndParents(const utils::Host& host);

enum class RestartReason { Update, Toggle };

// Makes the running agent service start again, after an update or an integration toggle.
class Restarter {
 public:
  // On the machine's host, with its waits and exit; the machine outlives the restarter.
  Restarter(utils::Logger& logger, const system::Machine& machine, Options options = {});
  Restarter(utils::Logger& logger, const system::Machine&& machine, Options options = {}) = delete;

  // Under OpenRC the process ends (through Exit) once the restart has been arranged.
  utils::Status restartService(const std::string& executable);
  // Whether the service's process runs the executable: under systemd the unit's main process,
  // elsewhere the first agent process that is neither this one nor one of its parents.
  utils::Status verifyRunningBinaryVersion(const std::string& executable);
  utils::Result<int> runningServicePID();
  bool runsInsideServiceUnit() const;
  utils::Status toggleIntegration(config::Manager& config, const std::string& name, bool enabled);
  // Signals the agent processes other than this one and its parents to end (hang-up); their
  // supervisor starts them again.
  utils::Status signalOtherAgents(RestartReason reason);

  void sleep(std::chrono::milliseconds duration) const;
  void exitProcess(int status) const;
  utils::Logger& Logger() const { return *logger_; }

 private:
  // One ladder for the update and the toggle. Under OpenRC, and for a toggle without an init
  // system, the process ends.
  utils::Status restart(RestartReason reason, const std::string& executable);
  utils::Status restartSystemd(RestartReason reason, const std::string& executable);
  utils::Status openRCRestart(std::string_view exitLine);
  utils::Host& host() const;

  utils::Logger* logger_;
  const system::Machine* machine_;
  Options options_;
};

// The service loop's control message "integration_toggle".
void handleIntegrationToggle(Restarter& restarter, config::Manager& config, const std::string& name, bool enabled);

}  // namespace kestrune::update
