#pragma once

#include <chrono>

namespace kestrune::utils {

// A point on the steady clock by which something must be done; several steps may share one.
// The one deadline type: the facility queries, the restart's commands and a Context's bound.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::duration limit) : at_(Clock::now() + limit) {}
  static Deadline Until(Clock::time_point at) { return Deadline(at); }

  Clock::time_point At() const { return at_; }
  bool Expired() const { return Clock::now() >= at_; }
  // The time left, rounded up to whole milliseconds; zero or less once expired.
  std::chrono::milliseconds Left() const { return std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()); }
  // limit (0: none) cut to the time left.
  std::chrono::milliseconds Cut(std::chrono::milliseconds limit) const {
    const auto left = Left();
    return limit.count() == 0 || left < limit ? left : limit;
  }

 private:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  Clock::time_point at_;
};

}  // namespace kestrune::utils
