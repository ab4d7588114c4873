/*
 * Builds Time values from the system clock or a given instant, adding the local offset in force at
 * that instant.
 */
#include "internal/utils/timezone.h"

#include <ctime>

namespace kestrune::utils {

Time GetCurrentTimeUTC() {
  return Time{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), 0};
}

Time InLocalZone(Nanoseconds instant) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(instant));
  // localtime_r need not reread TZ, hence tzset first. An offset of +02:00 gives 7200.
  std::tm local{};
  ::tzset();
  ::localtime_r(&seconds, &local);
  return Time{instant, static_cast<int>(local.tm_gmtoff)};
}

}  // namespace kestrune::utils
