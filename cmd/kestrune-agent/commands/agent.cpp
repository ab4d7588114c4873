#include "cmd/kestrune-agent/commands/agent.h"

namespace kestrune::commands {

update::Updater newUpdater(Globals& globals, update::Options options) {
  return update::Updater(globals.Logger, globals.Machine, globals.Config.GetConfigFile(), options);
}

}  // namespace kestrune::commands
