#include "cmd/kestrune-agent/commands/diagnostics.h"

namespace kestrune::commands {

utils::Status showDiagnostics(Globals&) { return utils::Error("diagnostics is not available in this build"); }

}  // namespace kestrune::commands
