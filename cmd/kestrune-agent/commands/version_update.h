#pragma once

#include "cmd/kestrune-agent/commands/root.h"

namespace kestrune::commands {

utils::Status checkVersion(Globals& globals);
utils::Status updateAgent(Globals& globals);

}  // namespace kestrune::commands
