#include "internal/system/machine.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

namespace kestrune::system {

Machine& SystemMachine() {
  static Machine machine{utils::Host::System(), SystemKernel::Get(),
                         [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
                         [](int status) {
                           std::cout.flush();
                           std::cerr.flush();
                           std::fflush(nullptr);
                           ::_exit(status);
                         }};
  return machine;
}

}  // namespace kestrune::system
