#pragma once

#include "cmd/kestrune-agent/commands/root.h"
#include "cmd/kestrune-agent/commands/update_triggers.h"
#include "internal/client/client.h"
#include "internal/system/kernel.h"
#include "internal/utils/host.h"

namespace kestrune::commands {

// Where a report's facts come from: the host's files and programs, and its kernel calls.
// With Updates the run acts on the answer's update order or starts the later version check;
// without (tests) it never replaces the running executable.
struct ReportSources {
  utils::Host& Host;
  system::Kernel& Kernel;
  const UpdateOptions* Updates = nullptr;
};

// The "report" command's action: collect everything in a fixed order and send one report.
utils::Status sendReport(Globals& globals);
utils::Status sendReport(Globals& globals, const ReportSources& sources, const client::Options& options);

}  // namespace kestrune::commands
