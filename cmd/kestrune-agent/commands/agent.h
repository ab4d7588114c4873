#pragma once

// The agent's long-lived parts, which the command tree makes and every command is given.

#include <memory>

#include "internal/config/config.h"
#include "internal/system/machine.h"
#include "internal/update/options.h"
#include "internal/update/triggers.h"
#include "internal/update/updater.h"
#include "internal/utils/logger.h"

namespace kestrune::commands {

// The two process-wide objects, made by the start-up hook, the machine they run on and the
// process's post-report version checks, passed to every action.
struct Globals {
  utils::Logger& Logger;
  config::Manager& Config;
  system::Machine& Machine;
  update::BackgroundChecks& Checks;
};

// The process-wide objects behind Globals; they live until the process ends.
struct Agent {
  utils::Logger Logger;
  std::unique_ptr<config::Manager> Config;
  // Last, so that it ends first: its checks use the logger.
  update::BackgroundChecks Checks;
};

// The update as the commands and the service run it: with the configuration file they were
// started with.
update::Updater newUpdater(Globals& globals, update::Options options = {});

}  // namespace kestrune::commands
