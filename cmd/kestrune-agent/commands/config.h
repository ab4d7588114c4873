#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "cmd/kestrune-agent/commands/agent.h"

namespace kestrune::commands {

// "config show": prints the configuration and whether credentials are set.
utils::Status showConfig(Globals& globals);
utils::Status showConfig(Globals& globals, std::ostream& out);
// "config set-api": stores the server URL and credentials, then tests them.
utils::Status configureCreds(Globals& globals, const std::string& apiID, const std::string& apiKey,
                             const std::string& serverURL);

// Checks URL syntax leniently (a URL without a host passes); errors read "parse \"<url>\": <why>".
utils::Status parseServerURL(std::string_view url);

}  // namespace kestrune::commands
