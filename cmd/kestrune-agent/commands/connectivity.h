#pragma once

#include <ostream>

#include "cmd/kestrune-agent/commands/agent.h"
#include "pkg/models/responses.h"

namespace kestrune::commands {

// The "ping" command's action: pingServer, then the two success lines.
utils::Status runPing(Globals& globals);
utils::Status runPing(Globals& globals, std::ostream& out);

// Loads the credentials and pings the server once (with the client's retries).
utils::Result<models::PingResponse> pingServer(Globals& globals);

}  // namespace kestrune::commands
