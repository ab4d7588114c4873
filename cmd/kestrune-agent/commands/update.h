#pragma once

// The commands of the self-update ("check-version", "update-agent", "watch-update"); the update
// itself is internal/update's.

#include <ostream>

#include "cmd/kestrune-agent/commands/agent.h"

namespace kestrune::commands {

utils::Status checkVersion(Globals& globals);
utils::Status checkVersion(Globals& globals, std::ostream& out);
utils::Status updateAgent(Globals& globals);
utils::Status watchUpdate(Globals& globals);

}  // namespace kestrune::commands
