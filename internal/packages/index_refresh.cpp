#include "internal/packages/index_refresh.h"

#include <time.h>

#include <charconv>
#include <string>

#include "internal/utils/text.h"

namespace kestrune::packages {

std::chrono::nanoseconds SinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

IndexRefresh RefreshLimit::Claim(utils::Logger& logger, std::string_view manager) const {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(now_());
  // The stamp holds one number; anything longer is not ours.
  constexpr std::size_t kMaxStamp = 64;
  if (auto stamp = host_.ReadFile(kIndexRefreshStamp, kMaxStamp); stamp.Ok()) {
    const std::string_view text = utils::TrimSpace(stamp.Value());
    long long last = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), last);
    // A time ahead of now is from before the host restarted with /run kept: not a refresh.
    if (ec == std::errc{} && end == text.data() + text.size() && last <= now.count() &&
        now - std::chrono::milliseconds(last) < kIndexRefreshWindow) {
      logger.Debug("Package index refresh skipped: refreshed within the last 5 minutes",
                   {{"manager", manager},
                    {"seconds_ago",
                     std::chrono::duration_cast<std::chrono::seconds>(now - std::chrono::milliseconds(last)).count()}});
      return IndexRefresh::Skip;
    }
  }
  // Without a record the window cannot be kept, and the refresh runs as it always did.
  utils::Status made = host_.MkdirAll("/run/kestrune-agent", 0755);
  if (made.Ok()) made = host_.WriteFile(kIndexRefreshStamp, std::to_string(now.count()) + "\n", 0644);
  if (!made.Ok()) logger.Debug("Cannot record the package index refresh", {{"error", made.Err()}});
  return IndexRefresh::Run;
}

}  // namespace kestrune::packages
