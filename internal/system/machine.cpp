/*
 * Builds the process's one real Machine from the system host, the system kernel and small
 * closures, and resolves the path of the running executable. The Executable closure calls
 * RunningExecutable with the system host on each use, so the link is read afresh each time and not
 * remembered.
 */
#include "internal/system/machine.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "internal/utils/pages.h"

namespace kestrune::system {

Machine& SystemMachine() {
  static Machine machine{utils::Host::System(),
                         SystemKernel::Get(),
                         [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
                         [](int status) {
                           // ::_exit flushes no stream and runs no exit handlers, so output still
                           // buffered here would be lost without these three calls.
                           std::cout.flush();
                           std::cerr.flush();
                           std::fflush(nullptr);
                           ::_exit(status);
                         },
                         [] { return RunningExecutable(utils::Host::System()); },
                         [](const std::string& name) {
                           const char* value = std::getenv(name.c_str());
                           return value == nullptr ? std::string() : std::string(value);
                         },
                         [] {
                           ::malloc_trim(0);
                           (void)utils::PageOutProgram();
                         }};
  return machine;
}

utils::Result<std::string> RunningExecutable(const utils::Host& host) {
  auto path = host.ReadLink("/proc/self/exe");
  if (!path.Ok()) return path.Err();
  // Once the file has been replaced under the running process, the kernel names the old
  // image "<path> (deleted)"; the executable to update is the one now at <path>.
  constexpr std::string_view kDeleted = " (deleted)";
  // A file whose own name ends in the suffix still exists, so Lstat succeeds and the path stays
  // whole.
  if (path.Value().ends_with(kDeleted) && !host.Lstat(path.Value()).Ok()) {
    path.Value().resize(path.Value().size() - kDeleted.size());
  }
  return path;
}

}  // namespace kestrune::system
