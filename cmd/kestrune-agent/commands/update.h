#pragma once

// The commands of the self-update ("check-version", "update-agent", "watch-update"); the update
// itself is internal/update's.

#include <ostream>

#include "cmd/kestrune-agent/commands/root.h"
#include "internal/update/updater.h"

namespace kestrune::commands {

// The update as the commands and the service run it: with the configuration file they were
// started with.
update::Updater newUpdater(Globals& globals, update::Options options = {});

utils::Status checkVersion(Globals& globals);
utils::Status checkVersion(Globals& globals, std::ostream& out);
utils::Status updateAgent(Globals& globals);
utils::Status watchUpdate(Globals& globals);

}  // namespace kestrune::commands
