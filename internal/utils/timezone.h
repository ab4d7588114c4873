#pragma once

#include <chrono>

namespace kestrune::utils {

using Nanoseconds = std::chrono::sys_time<std::chrono::nanoseconds>;

// A wall-clock instant together with the zone offset it is shown in.
struct Time {
  Nanoseconds Instant{};
  int OffsetSeconds = 0;  // 0 is UTC

  bool operator==(const Time&) const = default;
};

// The current time in UTC, without any monotonic reading.
Time GetCurrentTimeUTC();

// instant shown in the process's local zone (TZ, else the system's zone).
Time InLocalZone(Nanoseconds instant);

}  // namespace kestrune::utils
