#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/system/kernel.h"
#include "internal/utils/host.h"
#include "internal/utils/result.h"

namespace kestrune::system {

// The machine as the agent meets it, made once at start-up and handed down: its files and
// programs, its kernel calls, and how the process waits and ends. Tests make one over a
// fixture root with a fake runner and kernel; the code under test takes the same paths.
struct Machine {
  utils::Host& Host;
  system::Kernel& Kernel;
  // Waits that long (the pauses between the steps of a restart).
  std::function<void(std::chrono::milliseconds)> Sleep;
  // Ends the process with that status, its output flushed and no destructors run: the
  // service's other tasks may still be going.
  std::function<void(int)> Exit;
  // The host path of the executable this process runs, the one the self-update replaces.
  std::function<utils::Result<std::string>()> Executable;
  // A variable of the process's environment as it is at the call, empty text when unset.
  std::function<std::string(const std::string&)> Env;
  // Hands back to the kernel what a piece of work left resident (the free heap, the code that
  // ran once), for a service with nothing to do: by then the update check after a report has
  // ended, and what the idle loop runs comes back on its own.
  std::function<void()> ReleaseMemory;
};

// The real machine: the system host and kernel, a real sleep and a real exit, the executable
// that /proc/self/exe names, the process's environment, and the heap trimmed and the
// executable's code paged out.
Machine& SystemMachine();

// The executable that host's /proc/self/exe names.
utils::Result<std::string> RunningExecutable(const utils::Host& host);

}  // namespace kestrune::system
