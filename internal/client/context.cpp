#include "internal/client/context.h"

namespace kestrune::client {

Context::Context(std::optional<Clock::time_point> deadline) : state_(std::make_shared<State>()) {
  state_->deadline = deadline;
}

Context Context::Background() { return Context(std::nullopt); }

Context Context::WithTimeout(std::chrono::milliseconds timeout) { return Context(Clock::now() + timeout); }

Context Context::WithDeadline(Clock::time_point deadline) { return Context(deadline); }

void Context::Cancel() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->canceled = true;
  }
  state_->wake.notify_all();
}

std::optional<utils::Error> Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->canceled) return utils::Error("context canceled");
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return utils::Error("context deadline exceeded");
  return std::nullopt;
}

std::optional<utils::Error> Context::Sleep(std::chrono::milliseconds duration) const {
  auto until = Clock::now() + duration;
  const bool deadlineFirst = state_->deadline && *state_->deadline < until;
  if (deadlineFirst) until = *state_->deadline;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->wake.wait_until(lock, until, [&] { return state_->canceled; })) {
      return utils::Error("context canceled");
    }
  }
  if (deadlineFirst) return utils::Error("context deadline exceeded");
  return std::nullopt;
}

}  // namespace kestrune::client
