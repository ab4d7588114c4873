#pragma once

#include <chrono>
#include <functional>

#include "internal/system/kernel.h"
#include "internal/utils/host.h"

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
};

// The real machine: the system host and kernel, a real sleep and a real exit.
Machine& SystemMachine();

}  // namespace kestrune::system
