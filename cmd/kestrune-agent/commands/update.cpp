#include "cmd/kestrune-agent/commands/update.h"

#include <iostream>

#include "internal/update/watch.h"

namespace kestrune::commands {

utils::Status checkVersion(Globals& globals) { return checkVersion(globals, std::cout); }

utils::Status checkVersion(Globals& globals, std::ostream& out) { return newUpdater(globals).checkVersion(out); }

utils::Status updateAgent(Globals& globals) { return newUpdater(globals).updateAgent(); }

utils::Status watchUpdate(Globals& globals) {
  return update::Watcher(globals.Logger, globals.Machine, {}, globals.Config.GetConfigFile()).Watch();
}

}  // namespace kestrune::commands
