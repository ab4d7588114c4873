#pragma once

#include "cmd/kestrune-agent/commands/root.h"
#include "cmd/kestrune-agent/commands/update_triggers.h"
#include "internal/client/client.h"

namespace kestrune::commands {

// The "report" command's action: collect everything on globals' machine in a fixed order and
// send one report.
utils::Status sendReport(Globals& globals);
// With updates the run acts on the answer's update order or starts the later version check.
utils::Status sendReport(Globals& globals, const client::Options& options, const UpdateOptions* updates = nullptr);

}  // namespace kestrune::commands
