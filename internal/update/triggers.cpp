/*
 * Decides when a trigger may start an update and on which thread it runs. UpdateRuns counts the
 * runs under way and remembers when the last one ended, so that control messages can merge into
 * it. BackgroundChecks owns the threads of the delayed checks, which register with the
 * process-wide UpdateRuns once their delay is over. Its mutex guards the list and the finishing
 * flag, and no thread may be joined under it unless that thread has already set Done.
 */
#include "internal/update/triggers.h"

#include <algorithm>

namespace kestrune::update {

void UpdateRuns::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  ++running_;
}

// The window is measured from the end of the work, so a long update does not use it up while
// running.
void UpdateRuns::end() {
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  answered_ = clock_();
}

bool UpdateRuns::Run(std::chrono::milliseconds window, const std::function<void()>& work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Test and increment share one lock, so two orders cannot both pass. With a window of 10 s and
    // a run that ended at 100 s, an order at 105 s is dropped (5 < 10) and one at 110 s runs.
    if (running_ > 0 || (answered_ && clock_() - *answered_ < window)) return false;
    ++running_;
  }
  // The lock is not held here, so orders arriving meanwhile get false at once instead of waiting.
  work();
  end();
  return true;
}

// This can overlap another run, which is why running_ is a counter and not a flag.
void UpdateRuns::RunAlways(const std::function<void()>& work) {
  begin();
  work();
  end();
}

UpdateRuns& processUpdateRuns() {
  static UpdateRuns runs;
  return runs;
}

void BackgroundChecks::Start(const Updater& updater, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  if (finishing_) return;
  // Checks that have ended are joined here, so the list stays as long as the checks running.
  for (auto it = checks_.begin(); it != checks_.end();) {
    // Done is the thread's last act, so this join is brief. Joining an unfinished check here could
    // deadlock, since check() takes mu_ too.
    if (it->Done->load()) {
      it->Thread.join();
      it = checks_.erase(it);
    } else {
      ++it;
    }
  }
  // One check at a time: a check still running answers for this report too, and a burst of
  // reports must not pile up a thread each.
  if (!checks_.empty()) return;
  Check check;
  check.Done = std::make_shared<std::atomic<bool>>(false);
  // The updater is copied because the caller's may be gone after the delay. The raw this pointer
  // holds because the destructor joins the threads through Finish.
  check.Thread = std::thread([this, updater, delay, ctx = check.Ctx, done = check.Done] {
    run(updater, delay, ctx);
    done->store(true);
  });
  checks_.push_back(std::move(check));
}

void BackgroundChecks::run(const Updater& updater, std::chrono::milliseconds delay, const utils::Context& ctx) {
  // A sleep that is cancelled ends the check before it is counted as a run, so it opens no merge
  // window.
  if (!ctx.Sleep(delay).Ok()) return;
  processUpdateRuns().RunAlways([&] { check(updater, ctx); });
}

void BackgroundChecks::check(const Updater& updater, const utils::Context& ctx) {
  utils::Logger& logger = updater.Logger();
  logger.Info("Checking for agent updates...");
  auto info = updater.getServerVersionInfo(ctx);
  if (!info.Ok()) {
    logger.Warn("Failed to check for updates after report (non-critical)", {{"error", info.Err()}});
    return;
  }
  if (!info.Value().HasUpdate) {
    logger.Info("Agent is up to date", {{"version", info.Value().CurrentVersion}});
    return;
  }
  {
    // Past this point the update has begun and Finish waits for it.
    std::lock_guard<std::mutex> lock(mu_);
    if (finishing_) return;
  }
  logger.Info("Update available, automatically updating...",
              {{"current", info.Value().CurrentVersion}, {"latest", info.Value().LatestVersion}});
  // updateAgent takes no context, so a cancel from Finish cannot interrupt it and the join there
  // lasts until it returns.
  if (auto updated = updater.updateAgent(); !updated.Ok()) {
    logger.Warn("Kestrune agent update failed, but data was sent successfully", {{"error", updated.Err()}});
  } else {
    logger.Info("Kestrune agent update completed successfully");
  }
}

std::size_t BackgroundChecks::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(checks_.begin(), checks_.end(), [](const Check& check) { return !check.Done->load(); }));
}

void BackgroundChecks::Join() {
  std::vector<Check> checks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the list out under the lock lets the joins happen without it, as a check may still
    // need mu_ to go on.
    checks.swap(checks_);
  }
  for (auto& check : checks) check.Thread.join();
}

void BackgroundChecks::Finish() {
  std::vector<Check> checks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the cancels, so a check whose version request has already succeeded still stops
    // at its test of this flag.
    finishing_ = true;
    checks.swap(checks_);
  }
  // All are cancelled before the first join, so their endings overlap instead of adding up.
  for (auto& check : checks) check.Ctx.Cancel();
  for (auto& check : checks) check.Thread.join();
}

bool runAfterReportUpdate(Updater& updater, const models::UpdateResponse& answer, BackgroundChecks& checks,
                          std::chrono::milliseconds checkDelay) {
  utils::Logger& logger = updater.Logger();
  if (answer.AutoUpdate && answer.AutoUpdate->ShouldUpdate) {
    const models::AutoUpdateInfo& ordered = *answer.AutoUpdate;
    logger.Info("Kestrune agent update detected",
                {{"current", ordered.CurrentVersion}, {"latest", ordered.LatestVersion}, {"message", ordered.Message}});
    logger.Info("Automatically updating Kestrune agent to latest version...");
    if (auto updated = updater.updateAgent(); !updated.Ok()) {
      logger.Warn("Kestrune agent update failed, but data was sent successfully", {{"error", updated.Err()}});
      return false;
    }
    logger.Info("Kestrune agent update completed successfully");
    return true;
  }
  // Start returns without waiting, so false here says nothing about what the check finds.
  checks.Start(updater, checkDelay);
  return false;
}

namespace {

void merged(utils::Logger& logger, const char* order) {
  logger.Info("An update check or update is under way or was just answered, this order merges into it",
              {{"order", order}});
}

}  // namespace

void handleUpdateAgent(Updater& updater, UpdateRuns& runs) {
  // ran tells only whether the order was taken up; a failed update still gives true and is logged
  // inside.
  const bool ran = runs.Run(updater.Limits().MergeWindow, [&] {
    if (auto updated = updater.updateAgent(); !updated.Ok()) {
      updater.Logger().Warn("update_agent failed", {{"error", updated.Err()}});
    }
  });
  if (!ran) merged(updater.Logger(), "update_agent");
}

void handleUpdateNotification(Updater& updater, const std::string& version, bool force, UpdateRuns& runs) {
  utils::Logger& logger = updater.Logger();
  logger.Info("Update notification received from server", {{"version", version}});
  // Without force the function returns before touching runs, so a mere notice cannot swallow a
  // later order.
  if (!force) {
    logger.Info("Update available, run 'kestrune-agent update-agent' to update");
    return;
  }
  const bool ran = runs.Run(updater.Limits().MergeWindow, [&] {
    logger.Info("Force update requested, updating agent now");
    if (auto updated = updater.updateAgent(); !updated.Ok()) {
      logger.Warn("forced update failed", {{"error", updated.Err()}});
    }
  });
  if (!ran) merged(logger, "update_notification");
}

}  // namespace kestrune::update
