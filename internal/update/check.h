#pragma once

#include <ostream>

#include "internal/update/context.h"

namespace kestrune::update {

// Reads the configuration and credentials once for the update, from the file the command runs
// with, and makes the server client. A failure is kept for the requests that need them.
void loadSettings(Context& ctx);
// The server's version answer.
utils::Result<models::ServerVersionInfo> getServerVersionInfo(Context& ctx, const utils::Context& cancel);
// E: the running executable with the links followed, so that the target is backed up and
// replaced and the link stays.
utils::Status locateExecutable(Context& ctx);
// Asks the server; false when the update has nothing to do. A version rolled back here before
// is refused.
utils::Result<bool> check(Context& ctx);
// The "check-version" command.
utils::Status checkVersion(Context& ctx, std::ostream& out);

}  // namespace kestrune::update
