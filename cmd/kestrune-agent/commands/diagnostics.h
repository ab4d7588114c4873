#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kestrune-agent/commands/agent.h"
#include "internal/utils/host.h"

namespace kestrune::commands {

// The "diagnostics" command: a troubleshooting summary on standard output. It never fails.
utils::Status showDiagnostics(Globals& globals);
// The same on the given stream, for globals' machine.
utils::Status showDiagnostics(Globals& globals, std::ostream& out);

// Host and port of a server URL; the port defaults by scheme (443 for https, else 80).
std::pair<std::string, std::string> extractUrlHostAndPort(const std::string& url);

// Up to the last 10 lines of a file, oldest first, read backwards in 4096-byte blocks so the
// cost follows the length of those lines and not the size of the file.
std::vector<std::string> getRecentLogs(utils::Logger& logger, const utils::Host& host, const std::string& path);

}  // namespace kestrune::commands
