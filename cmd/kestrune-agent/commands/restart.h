#pragma once

#include <chrono>
#include <functional>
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

// Makes the running agent service start again, after an update or an integration toggle.
class Restarter {
 public:
  explicit Restarter(utils::Logger& logger, RestartOptions options = {});

  // Under OpenRC the process ends (through Exit) once the restart has been arranged.
  utils::Status restartService(const std::string& executable, const std::string& newVersion);
  utils::Status verifyRunningBinaryVersion(const std::string& executable, const std::string& newVersion);
  bool runsInsideServiceUnit() const;
  utils::Status toggleIntegration(config::Manager& config, const std::string& name, bool enabled);

  void sleep(std::chrono::milliseconds duration) const;
  void exitProcess(int status) const;
  utils::Logger& Logger() const { return *logger_; }

 private:
  utils::Status openRCRestart(std::string_view exitLine);
  utils::Host& host() const;

  utils::Logger* logger_;
  RestartOptions options_;
};

// The service loop's control message "integration_toggle".
void handleIntegrationToggle(Restarter& restarter, config::Manager& config, const std::string& name, bool enabled);

}  // namespace kestrune::commands
