#pragma once

// What starts an update besides the "update-agent" command: the report's answer, the check a
// few seconds after a report, and the service's control messages.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/update/updater.h"
#include "internal/utils/context.h"
#include "pkg/models/responses.h"

namespace kestrune::update {

// Orders to update that come while a check or an update runs, or within a window after one was
// answered, merge into it: a server that repeats its order, or several triggers at once, make
// one update.
class UpdateRuns {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit UpdateRuns(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // Runs work unless a run is under way or one was answered less than window ago; whether it
  // ran.
  bool Run(std::chrono::milliseconds window, const std::function<void()>& work);
  // Runs work in any case (a check of its own), counting it as a run that orders merge into.
  void RunAlways(const std::function<void()>& work);

 private:
  void begin();
  void end();

  Clock clock_;
  std::mutex mu_;
  int running_ = 0;
  std::optional<std::chrono::steady_clock::time_point> answered_;
};

// The runs of this process.
UpdateRuns& processUpdateRuns();

// The post-report update checks, each on a thread of its own.
class BackgroundChecks {
 public:
  BackgroundChecks() = default;
  BackgroundChecks(const BackgroundChecks&) = delete;
  BackgroundChecks& operator=(const BackgroundChecks&) = delete;
  ~BackgroundChecks() { Finish(); }

  // Nothing is started while an earlier check still runs.
  void Start(const Updater& updater, std::chrono::milliseconds delay);
  std::size_t Running();
  // Waits for every check to end on its own.
  void Join();
  // Ends the checks that have not begun an update and waits for those that have, so that the
  // end of the process never cuts an update off half-way.
  void Finish();

 private:
  struct Check {
    utils::Context Ctx = utils::Context::Background();
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  void run(const Updater& updater, std::chrono::milliseconds delay, const utils::Context& ctx);
  void check(const Updater& updater, const utils::Context& ctx);

  std::mutex mu_;
  bool finishing_ = false;
  std::vector<Check> checks_;
};

// The after-report update trigger. True when the report run ends here: the ordered update
// succeeded and the process still runs.
bool runAfterReportUpdate(Updater& updater, const models::UpdateResponse& answer, BackgroundChecks& checks,
                          std::chrono::milliseconds checkDelay = std::chrono::seconds(5));

// The service loop's control messages "update_agent" and "update_notification".
void handleUpdateAgent(Updater& updater, UpdateRuns& runs = processUpdateRuns());
void handleUpdateNotification(Updater& updater, const std::string& version, bool force,
                              UpdateRuns& runs = processUpdateRuns());

}  // namespace kestrune::update
