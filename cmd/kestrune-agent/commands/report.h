#pragma once

#include "cmd/kestrune-agent/commands/root.h"

namespace kestrune::commands {

utils::Status sendReport(Globals& globals);

}  // namespace kestrune::commands
