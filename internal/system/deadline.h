#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/utils/deadline.h"
#include "internal/utils/result.h"

namespace kestrune::system {

// The limits the collectors give their facility queries.
inline constexpr std::chrono::seconds kQueryLimit{5};
inline constexpr std::chrono::seconds kDiskQueryLimit{10};

// Runs task on an idle query worker, or on a new one when none is idle; an error when no
// thread could be started. Workers are kept for a few seconds after their last task: starting a
// thread per query costs more than the query, the more so on a busy or single-core machine.
utils::Status postQuery(std::function<void()> task);

// Waits until every query posted so far has finished, including those whose caller stopped
// waiting; for fakes that must outlive the queries that use them.
void waitForQueries();

// Runs query on a worker thread and waits for it until the deadline; a query still running
// then counts as failed. Its thread is left to finish on its own, since a statfs on a hung
// network mount may never return: query owns what it touches (the result lives in state
// shared with the worker, a host is captured as a copy), apart from the kernel object, which
// outlives every query (the process-wide one, or a test's fake that waits for its calls).
template <typename Query>
auto RunWithDeadline(const utils::Deadline& deadline, Query query) -> std::invoke_result_t<Query> {
  using ResultType = std::invoke_result_t<Query>;
  if (deadline.Expired()) return utils::Error("deadline exceeded");
  struct State {
    std::mutex mu;
    std::condition_variable done;
    std::optional<ResultType> result;
  };
  auto state = std::make_shared<State>();
  // Shared, so that the task stays copyable whatever the query holds.
  auto shared = std::make_shared<Query>(std::move(query));
  const utils::Status posted = postQuery([state, shared] {
    ResultType result = (*shared)();
    std::lock_guard<std::mutex> lock(state->mu);
    state->result.emplace(std::move(result));
    state->done.notify_one();
  });
  if (!posted.Ok()) return posted.Err();
  std::unique_lock<std::mutex> lock(state->mu);
  if (!state->done.wait_until(lock, deadline.At(), [&] { return state->result.has_value(); })) {
    return utils::Error("deadline exceeded");
  }
  return std::move(*state->result);
}

}  // namespace kestrune::system
