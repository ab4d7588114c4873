#pragma once

#include "cmd/kestrune-agent/commands/root.h"

namespace kestrune::commands {

// The "ping" command's action: pingServer, then the two success lines.
utils::Status runPing(Globals& globals);

}  // namespace kestrune::commands
