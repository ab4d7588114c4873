#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune::commands {

// The control messages, one record per kind, handed from the WebSocket reader to the service
// loop by value.
struct ReportNow {
  bool operator==(const ReportNow&) const = default;
};
struct UpdateAgent {
  bool operator==(const UpdateAgent&) const = default;
};
struct SettingsUpdate {
  std::int32_t interval = 0;  // minutes
  bool operator==(const SettingsUpdate&) const = default;
};
struct IntegrationToggle {
  std::string integrationName;
  bool integrationEnabled = false;
  bool operator==(const IntegrationToggle&) const = default;
};
struct UpdateNotification {
  std::string version;
  bool force = false;
  bool operator==(const UpdateNotification&) const = default;
};
using WSMsg = std::variant<ReportNow, UpdateAgent, SettingsUpdate, IntegrationToggle, UpdateNotification>;

// The message's "type" text.
std::string_view kindOf(const WSMsg& msg);

inline constexpr std::size_t kControlQueueCapacity = 10;

// t + d, or the last time point when that is beyond it.
std::chrono::steady_clock::time_point saturatingAdd(std::chrono::steady_clock::time_point t,
                                                    std::chrono::steady_clock::duration d);

// What became of a message put into the control queue.
enum class Queued {
  Added,    // waits as a piece of work of its own
  Merged,   // folded into a piece of work of the same kind that is still waiting
  Ignored,  // asks for nothing ("settings_update" without a positive interval)
  Dropped,  // the queue is full
};

// The control messages between the WebSocket reader and the service loop. A put never waits,
// so the reader keeps reading (and seeing pongs) while the loop is busy; repeated requests for
// the same work are merged instead of queued, which keeps the bounded queue from filling:
//   "report_now"          one waiting report at most; more merge into it
//   "settings_update"     the last positive interval of the waiting one wins
//   "integration_toggle"  per integration the last state asked wins, handed out only once no
//                         toggle of it came for Settle (at most SettleMost after its first)
//   the update kinds      each its own piece of work
// Work is taken in the order it was first asked for; one reader and one taker.
class ControlQueue {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ControlQueue(std::size_t capacity, std::chrono::milliseconds settle = std::chrono::seconds(3),
                        std::chrono::milliseconds settleMost = std::chrono::seconds(30))
      : capacity_(capacity), settle_(settle), settleMost_(settleMost) {}
  ControlQueue(const ControlQueue&) = delete;
  ControlQueue& operator=(const ControlQueue&) = delete;

  Queued Put(WSMsg msg) { return Put(std::move(msg), Clock::now()); }
  Queued Put(WSMsg msg, Clock::time_point now);
  // Removes a waiting "report_now" (a report about to run serves it too); true when one waited.
  bool TakeReportNow();

  // The first piece of work that is ready at now, if any.
  std::optional<WSMsg> TryTake(Clock::time_point now);
  // When the next piece of work is ready (a settling toggle's end); max when none waits.
  Clock::time_point NextReady() const;
  // Waits for a ready piece of work, at most until deadline; nothing once stop is requested.
  std::optional<WSMsg> TakeUntil(const std::stop_token& stop, Clock::time_point deadline);
  std::optional<WSMsg> TakeUntil(Clock::time_point deadline) { return TakeUntil(std::stop_token(), deadline); }
  std::size_t Size() const;

 private:
  struct Pending {
    WSMsg Msg;
    Clock::time_point First;  // toggles: the first and the last of the burst
    Clock::time_point Last;
  };
  Clock::time_point readyAt(const Pending& p) const;
  Clock::time_point nextReadyLocked() const;

  const std::size_t capacity_;
  const std::chrono::milliseconds settle_;
  const std::chrono::milliseconds settleMost_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Pending> items_;
};

}  // namespace kestrune::commands
