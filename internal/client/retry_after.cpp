#include "internal/client/retry_after.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "internal/utils/text.h"

namespace kestrune::client {
namespace {

std::chrono::seconds bounded(std::chrono::seconds wait) { return std::clamp(wait, kMinRetryAfter, kMaxRetryAfter); }

bool number(std::string_view text, int& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// IMF-fixdate, the one form a server may send today: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  int day = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!number(text.substr(5, 2), day) || !number(text.substr(12, 4), year) || !number(text.substr(17, 2), hour) ||
      !number(text.substr(20, 2), minute) || !number(text.substr(23, 2), second)) {
    return std::nullopt;
  }
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  if (month == kMonths.end() || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string_view text = utils::TrimSpace(value);
  // Delta-seconds: digits only; more than an hour's worth of them is simply the upper bound.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 9) return kMaxRetryAfter;
    int seconds = 0;
    if (!number(text, seconds)) return std::nullopt;
    return bounded(std::chrono::seconds(seconds));
  }
  const auto date = parseHTTPDate(text);
  if (!date) return std::nullopt;
  // Rounded up: a server that names a second means no request before it.
  const auto left = std::chrono::ceil<std::chrono::seconds>(*date - now);
  return bounded(left);
}

void RetryGate::Close(const std::string& kind, std::chrono::seconds wait) {
  const Clock::time_point until = now_() + wait;
  std::lock_guard lock(mu_);
  auto [it, added] = until_.try_emplace(kind, until);
  if (!added) it->second = std::max(it->second, until);
}

std::optional<RetryGate::Clock::time_point> RetryGate::Until(const std::string& kind) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  const auto it = until_.find(kind);
  if (it == until_.end() || it->second <= now) return std::nullopt;
  return it->second;
}

}  // namespace kestrune::client
