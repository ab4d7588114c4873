#include "cmd/kestrune-agent/commands/report.h"

namespace kestrune::commands {

utils::Status sendReport(Globals&) { return utils::Error("report is not available in this build"); }

}  // namespace kestrune::commands
