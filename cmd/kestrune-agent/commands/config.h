#pragma once

#include <string>

#include "cmd/kestrune-agent/commands/root.h"

namespace kestrune::commands {

// "config show": prints the configuration and whether credentials are set.
utils::Status showConfig(Globals& globals);
// "config set-api": stores the server URL and credentials, then tests them.
utils::Status configureCreds(Globals& globals, const std::string& apiID, const std::string& apiKey,
                             const std::string& serverURL);

}  // namespace kestrune::commands
