#include "cmd/kestrune-agent/commands/serve.h"

namespace kestrune::commands {

utils::Status runService(Globals&) { return utils::Error("serve is not available in this build"); }

}  // namespace kestrune::commands
