#include "internal/update/lock.h"

#include "internal/update/paths.h"

namespace kestrune::update {
namespace {

std::mutex& processMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

utils::Result<std::unique_ptr<UpdateLock>> UpdateLock::Take(const utils::Host& host) {
  std::unique_lock<std::mutex> held(processMutex());
  if (auto made = host.MkdirAll(kRunDirectory, 0755); !made.Ok())
    return utils::Wrap("failed to lock the update", made.Err());
  auto file = host.LockFile(runFile("update.lock"), 0600);
  if (!file.Ok()) return utils::Wrap("failed to lock the update", file.Err());
  return std::unique_ptr<UpdateLock>(new UpdateLock(std::move(held), std::move(file.Value())));
}

}  // namespace kestrune::update
