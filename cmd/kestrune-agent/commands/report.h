#pragma once

#include "cmd/kestrune-agent/commands/agent.h"
#include "internal/client/client.h"
#include "internal/update/triggers.h"

namespace kestrune::commands {

// The "report" command's action: collect everything on globals' machine in a fixed order, send
// one report, then act on the answer's update order or start the later version check on the
// globals' checks, and send the integrations' data.
utils::Status sendReport(Globals& globals);
// The same with the API client's and the update's limits.
utils::Status sendReport(Globals& globals, const client::Options& options, const update::Options& updates);

}  // namespace kestrune::commands
