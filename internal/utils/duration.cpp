/*
 * Turns a nanosecond count into text. Below one second it picks a single unit, ns, µs or ms; from
 * there on it splits the count into hours, minutes and seconds and leaves out leading units that
 * are zero.
 */
#include "internal/utils/duration.h"

#include <cstdint>

namespace kestrune::utils {
namespace {

// Fraction digits of v (below 10^prec) after a point, trailing zeros dropped.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  // Filled from the right so that leading zeros survive: v = 50 with prec 3 gives "050", which is
  // appended as ".05".
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  if (!digits.empty()) out += "." + digits;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  if (count == 0) return "0s";
  const bool negative = count < 0;
  // Adding one before negating keeps the smallest int64 value from overflowing.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(count + 1)) + 1 : static_cast<std::uint64_t>(count);
  std::string out = negative ? "-" : "";
  if (u < 1000000000ull) {
    if (u < 1000) return out + std::to_string(u) + "ns";
    const bool micro = u < 1000000;
    const std::uint64_t unit = micro ? 1000 : 1000000;
    out += std::to_string(u / unit);
    appendFraction(out, u % unit, micro ? 3 : 6);
    return out + (micro ? "µs" : "ms");
  }
  const std::uint64_t fraction = u % 1000000000ull;
  u /= 1000000000ull;
  std::string seconds = std::to_string(u % 60);
  appendFraction(seconds, fraction, 9);
  u /= 60;
  if (u == 0) return out + seconds + "s";
  // Zero minutes are still written after hours: 3600 s gives "1h0m0s".
  const std::string minutes = std::to_string(u % 60);
  u /= 60;
  if (u > 0) out += std::to_string(u) + "h";
  return out + minutes + "m" + seconds + "s";
}

}  // namespace kestrune::utils
