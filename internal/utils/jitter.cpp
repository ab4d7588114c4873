#include "internal/utils/jitter.h"

namespace kestrune::utils {

std::shared_ptr<Random> Random::FromEntropy() {
  std::random_device device;
  const std::uint64_t seed = (std::uint64_t{device()} << 32) ^ device();
  return std::make_shared<Random>(seed);
}

std::chrono::nanoseconds Random::Between(std::chrono::nanoseconds lo, std::chrono::nanoseconds hi) {
  if (hi <= lo) return lo;
  std::uniform_int_distribution<std::chrono::nanoseconds::rep> pick(0, (hi - lo).count());
  std::lock_guard lock(mu_);
  return lo + std::chrono::nanoseconds(pick(engine_));
}

std::chrono::milliseconds Backoff::Next(Random& random) {
  const std::chrono::milliseconds wait = random.Between(std::chrono::milliseconds(0), bound_);
  if (bound_ < doubleBelow_) bound_ *= 2;
  return wait;
}

}  // namespace kestrune::utils
