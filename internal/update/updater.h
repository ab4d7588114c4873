#pragma once

// The self-update, read as its road (updater.cpp): guard, check, authenticate, lock, download,
// verify, back up, validate, swap, then the watch and the restart. Each step is a function over
// one update's context, in a file of its own.

#include <ostream>
#include <string>

#include "internal/system/machine.h"
#include "internal/update/options.h"
#include "internal/update/restart.h"
#include "internal/utils/context.h"
#include "internal/utils/logger.h"
#include "pkg/models/agent_version.h"

namespace kestrune::update {

// Copies are independent; updates never interleave, whichever copy or process runs them.
class Updater {
 public:
  // configFile: the configuration file that the command (the service) runs with; the machine
  // outlives the updater.
  Updater(utils::Logger& logger, const system::Machine& machine, std::string configFile, Options options = {});
  Updater(utils::Logger& logger, const system::Machine&& machine, std::string configFile,
          Options options = {}) = delete;

  utils::Status checkVersion(std::ostream& out) const;
  // On success the process ends (through Exit) once the restart has been arranged.
  utils::Status updateAgent() const;
  utils::Result<models::ServerVersionInfo> getServerVersionInfo(const utils::Context& cancel) const;

  // The restarts with this update's host, waits and exit.
  Restarter restarter() const { return Restarter(*logger_, *machine_, options_); }
  utils::Logger& Logger() const { return *logger_; }
  const Options& Limits() const { return options_; }

 private:
  utils::Logger* logger_;
  const system::Machine* machine_;
  std::string configFile_;
  Options options_;
};

}  // namespace kestrune::update
