#include "cmd/kestrune-agent/commands/config.h"

namespace kestrune::commands {

utils::Status showConfig(Globals&) { return utils::Error("config show is not available in this build"); }

utils::Status configureCreds(Globals&, const std::string&, const std::string&, const std::string&) {
  return utils::Error("config set-api is not available in this build");
}

}  // namespace kestrune::commands
