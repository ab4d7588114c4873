#include "internal/system/deadline.h"

#include <deque>
#include <system_error>
#include <thread>

namespace kestrune::system {
namespace {

// How long an idle worker waits for its next query before its thread ends.
constexpr auto kWorkerIdle = std::chrono::seconds(5);

// The query workers. A worker whose query hangs stays with it; since it is not idle, the next
// query gets another worker and never waits behind the hung one.
class QueryWorkers {
 public:
  utils::Status Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
    ++pending_;
    // Every waiting task has an idle worker of its own, or a new worker is started for it.
    if (idle_ >= tasks_.size()) {
      wake_.notify_one();
      return {};
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& error) {
      tasks_.pop_back();
      --pending_;
      return utils::Error(std::string("failed to start query: ") + error.what());
    }
    return {};
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, kWorkerIdle, [this] { return !tasks_.empty(); });
      --idle_;
      if (!woken) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task holds goes before the worker waits again
      lock.lock();
      if (--pending_ == 0) drained_.notify_all();
    }
  }

 public:
  void WaitUntilDrained() {
    std::unique_lock<std::mutex> lock(mu_);
    drained_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t pending_ = 0;  // posted and not yet finished
};

QueryWorkers& workers() {
  // Never destroyed: detached workers may still wait on it while the process exits.
  static QueryWorkers& workers = *new QueryWorkers;
  return workers;
}

}  // namespace

utils::Status postQuery(std::function<void()> task) { return workers().Post(std::move(task)); }

void waitForQueries() { workers().WaitUntilDrained(); }

}  // namespace kestrune::system
