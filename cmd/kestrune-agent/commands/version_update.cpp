#include "cmd/kestrune-agent/commands/version_update.h"

namespace kestrune::commands {

utils::Status checkVersion(Globals&) { return utils::Error("check-version is not available in this build"); }
utils::Status updateAgent(Globals&) { return utils::Error("update-agent is not available in this build"); }

}  // namespace kestrune::commands
