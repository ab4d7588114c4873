/*
 * Carries a deadline and a cancel flag in shared state and passes cancellation down a tree of
 * contexts. WithCancel copies the parent's deadline and registers the child by weak pointer, so a
 * parent does not keep its children alive. Cancelling sets the flag, wakes sleepers, then recurses
 * into the children. A passed deadline is found by comparing clocks, not signalled.
 */
#include "internal/utils/context.h"

namespace kestrune::utils {

Context::Context(std::optional<utils::Deadline> deadline) : state_(std::make_shared<State>()) {
  state_->deadline = deadline;
}

Context Context::Background() { return Context(std::nullopt); }

Context Context::WithTimeout(std::chrono::milliseconds timeout) { return Context(utils::Deadline(timeout)); }

Context Context::WithDeadline(Clock::time_point deadline) { return Context(utils::Deadline::Until(deadline)); }

Context Context::WithCancel(const Context& parent) {
  Context child(parent.state_->deadline);
  // One lock covers both the check and the registration, so a concurrent cancel either shows in
  // the flag or finds the child in the list.
  std::lock_guard<std::mutex> lock(parent.state_->mu);
  if (parent.state_->canceled) {
    child.state_->canceled = true;
  } else {
    auto& children = parent.state_->children;
    // Children that are gone make room, so a long-lived parent does not collect them.
    std::erase_if(children, [](const std::weak_ptr<State>& weak) { return weak.expired(); });
    children.push_back(child.state_);
  }
  return child;
}

void Context::cancel(const std::shared_ptr<State>& state) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->canceled = true;
    // Taking the list out lets the recursion run without this lock held.
    children.swap(state->children);
  }
  state->wake.notify_all();
  for (const auto& weak : children) {
    if (auto child = weak.lock()) cancel(child);
  }
}

void Context::Cancel() const { cancel(state_); }

utils::Status Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->canceled) return utils::Error("context canceled");
  }
  if (state_->deadline && state_->deadline->Expired()) return utils::Error("context deadline exceeded");
  return {};
}

utils::Status Context::Sleep(std::chrono::milliseconds duration) const {
  auto until = Clock::now() + duration;
  // A deadline exactly at the end of duration is not first, so that sleep succeeds.
  const bool deadlineFirst = state_->deadline && state_->deadline->At() < until;
  if (deadlineFirst) until = state_->deadline->At();
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->wake.wait_until(lock, until, [&] { return state_->canceled; })) {
      return utils::Error("context canceled");
    }
  }
  if (deadlineFirst) return utils::Error("context deadline exceeded");
  return {};
}

}  // namespace kestrune::utils
