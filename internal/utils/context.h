#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/utils/deadline.h"
#include "internal/utils/result.h"

namespace kestrune::utils {

// Bounds a whole operation: a deadline, a cancel flag, both or neither. Copies share the
// same state, so one task can cancel what another waits on.
class Context {
 public:
  using Clock = utils::Deadline::Clock;

  // No limit.
  static Context Background();
  static Context WithTimeout(std::chrono::milliseconds timeout);
  static Context WithDeadline(Clock::time_point deadline);
  // Ends when parent ends or when cancelled itself; cancelling it leaves parent running.
  static Context WithCancel(const Context& parent);

  void Cancel() const;
  std::optional<utils::Deadline> Deadline() const { return state_->deadline; }
  // Whether the context has ended (cancelled or past its deadline).
  bool Done() const { return !Err().Ok(); }
  // "context canceled" or "context deadline exceeded" once the context has ended.
  utils::Status Err() const;
  // Waits for duration; the context's error if it ended first.
  utils::Status Sleep(std::chrono::milliseconds duration) const;

 private:
  struct State {
    std::optional<utils::Deadline> deadline;
    mutable std::mutex mu;
    mutable std::condition_variable wake;
    bool canceled = false;
    std::vector<std::weak_ptr<State>> children;  // cancelled with this one
  };

  static void cancel(const std::shared_ptr<State>& state);

  explicit Context(std::optional<utils::Deadline> deadline);

  std::shared_ptr<State> state_;
};

}  // namespace kestrune::utils
