#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::client {

// A server's wait is honoured within these bounds: a shorter one (or a date already past) is
// taken as a second, a longer one as an hour, so that neither a typo nor a hostile answer can
// make the agent hammer the server or fall silent for days.
inline constexpr std::chrono::seconds kMinRetryAfter{1};
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

// The wait a Retry-After value asks for, bounded as above: delta-seconds ("120") or an
// HTTP date ("Wed, 21 Oct 2026 07:28:00 GMT", compared with now). nullopt when it is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// Whether an answer with this status asks the client to come back later.
inline bool AsksToWait(long status) { return status == 429 || status == 503; }

// Which kinds of request a server has asked to wait for, and until when. Shared by every
// client of one process (the service makes a client per report), so that the next report
// after a 503 is held back instead of being posted at once.
class RetryGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RetryGate(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // No request of kind before now + wait; a later point already set stays.
  void Close(const std::string& kind, std::chrono::seconds wait);
  // When kind may be sent again, or nullopt when it may be sent now.
  std::optional<Clock::time_point> Until(const std::string& kind) const;
  Clock::time_point Now() const { return now_(); }

 private:
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> until_;
};

}  // namespace kestrune::client
