#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/utils/host.h"
#include "internal/utils/logger.h"

namespace kestrune::packages {

// Whether a collection refreshes the package index first (apt update, apk update, dnf's
// metadata) or uses the index as it is.
enum class IndexRefresh { Run, Skip };

inline constexpr const char* kIndexRefreshStamp = "/run/kestrune-agent/index-refresh";
inline constexpr std::chrono::minutes kIndexRefreshWindow{5};

// The time since the host started (CLOCK_BOOTTIME): it goes on across restarts of the agent
// and starts again with the host, as /run does.
std::chrono::nanoseconds SinceBoot();

// At most one package index refresh per window per host, however often reports are asked
// for: the start of the last one is kept under /run, so an agent restarted by an update or a
// toggle keeps to the window too, and so does a report run by hand beside the service.
class RefreshLimit {
 public:
  explicit RefreshLimit(utils::Host& host, std::function<std::chrono::nanoseconds()> now = SinceBoot)
      : host_(host), now_(std::move(now)) {}
  // Run when the window since the last refresh has passed (then now is recorded), else Skip.
  IndexRefresh Claim(utils::Logger& logger, std::string_view manager) const;

 private:
  utils::Host& host_;
  std::function<std::chrono::nanoseconds()> now_;
};

}  // namespace kestrune::packages
