/*
 * Makes ping fail at once with a fixed error, ignoring its argument.
 */
#include "cmd/kestrune-agent/commands/connectivity_tests.h"

namespace kestrune::commands {

utils::Status runPing(Globals&) { return utils::Error("ping is not available in this build"); }

}  // namespace kestrune::commands
