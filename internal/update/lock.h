#pragma once

#include <memory>
#include <mutex>

#include "internal/utils/host.h"

namespace kestrune::update {

// Keeps two updates from interleaving: the mutex between this process's tasks, the advisory
// lock of the run directory's "update.lock" between processes. Both end with the holder.
class UpdateLock {
 public:
  // Waits for both; the other holder's steps each have a time limit.
  static utils::Result<std::unique_ptr<UpdateLock>> Take(const utils::Host& host);

 private:
  UpdateLock(std::unique_lock<std::mutex> held, utils::FileLock file)
      : held_(std::move(held)), file_(std::move(file)) {}

  std::unique_lock<std::mutex> held_;
  utils::FileLock file_;
};

}  // namespace kestrune::update
