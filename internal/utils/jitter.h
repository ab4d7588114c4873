#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

namespace kestrune::utils {

// The random part of the service's waits. One per process, shared by the channel, the report
// timer and the API client; tests give a fixed seed so that the waits they check repeat.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // Seeded from the system's entropy: two hosts started together draw different waits.
  static std::shared_ptr<Random> FromEntropy();

  // A duration drawn evenly from [lo, hi]; lo when hi is not above it.
  std::chrono::nanoseconds Between(std::chrono::nanoseconds lo, std::chrono::nanoseconds hi);
  template <typename Rep, typename Period>
  std::chrono::duration<Rep, Period> Between(std::chrono::duration<Rep, Period> lo,
                                             std::chrono::duration<Rep, Period> hi) {
    return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
        Between(std::chrono::nanoseconds(lo), std::chrono::nanoseconds(hi)));
  }

 private:
  std::mutex mu_;  // the channel's and the service loop's tasks draw from the same engine
  std::mt19937_64 engine_;
};

// A doubling series of bounds for the waits between attempts: first, then doubled while below
// doubleBelow (1 s and 30 s give 1, 2, 4, 8, 16, 32, 32, ... s), back to first on Reset.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds doubleBelow)
      : first_(first), doubleBelow_(doubleBelow), bound_(first) {}

  // The bound of the next wait.
  std::chrono::milliseconds Bound() const { return bound_; }
  // The next wait, drawn evenly from [0, Bound()] (full jitter); the bound then moves on.
  std::chrono::milliseconds Next(Random& random);
  void Reset() { bound_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds doubleBelow_;
  std::chrono::milliseconds bound_;
};

}  // namespace kestrune::utils
