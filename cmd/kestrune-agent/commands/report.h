#pragma once

#include "cmd/kestrune-agent/commands/root.h"
#include "internal/client/client.h"
#include "internal/system/kernel.h"
#include "internal/utils/host.h"

namespace kestrune::commands {

// Where a report's facts come from: the host's files and programs, and its kernel calls.
struct ReportSources {
  utils::Host& Host;
  system::Kernel& Kernel;
};

// The "report" command's action: collect everything in a fixed order and send one report.
utils::Status sendReport(Globals& globals);
utils::Status sendReport(Globals& globals, const ReportSources& sources, const client::Options& options);

}  // namespace kestrune::commands
