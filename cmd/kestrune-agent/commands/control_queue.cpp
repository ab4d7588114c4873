/*
 * Merges, holds back and hands out control messages, with the waiting items guarded by one mutex.
 * Put folds a repeat into a waiting item or appends a new one; taking scans from the front for the
 * first item whose ready time has come, so a settling toggle does not block work behind it.
 * TakeUntil sleeps until the next such time and is woken early by Put.
 */
#include "cmd/kestrune-agent/commands/control_queue.h"

#include <algorithm>

namespace kestrune::commands {

using Clock = ControlQueue::Clock;

Clock::time_point saturatingAdd(Clock::time_point t, Clock::duration d) {
  // Compares with the room left, because computing t + d first could overflow. The subtraction
  // itself stays in range for t at or after the clock's epoch.
  if (d.count() > (Clock::time_point::max() - t).count()) return Clock::time_point::max();
  return t + d;
}

std::string_view kindOf(const WSMsg& msg) {
  struct Kind {
    std::string_view operator()(const ReportNow&) const { return "report_now"; }
    std::string_view operator()(const UpdateAgent&) const { return "update_agent"; }
    std::string_view operator()(const SettingsUpdate&) const { return "settings_update"; }
    std::string_view operator()(const IntegrationToggle&) const { return "integration_toggle"; }
    std::string_view operator()(const UpdateNotification&) const { return "update_notification"; }
  };
  return std::visit(Kind{}, msg);
}

Queued ControlQueue::Put(WSMsg msg, Clock::time_point now) {
  if (const auto* settings = std::get_if<SettingsUpdate>(&msg); settings != nullptr && settings->interval <= 0) {
    return Queued::Ignored;
  }
  {
    std::lock_guard lock(mu_);
    for (Pending& waiting : items_) {
      // The variant index tells the kind. The update kinds match here but meet no merge rule
      // below, so each is appended.
      if (waiting.Msg.index() != msg.index()) continue;
      if (std::holds_alternative<ReportNow>(msg)) return Queued::Merged;
      if (std::holds_alternative<SettingsUpdate>(msg)) {
        waiting.Msg = msg;
        return Queued::Merged;
      }
      if (const auto* toggle = std::get_if<IntegrationToggle>(&msg);
          toggle != nullptr && std::get<IntegrationToggle>(waiting.Msg).integrationName == toggle->integrationName) {
        waiting.Msg = msg;
        // First stays as it was, so the upper limit still counts from the start of the burst.
        waiting.Last = now;
        changed_.notify_all();  // its settling end moved
        return Queued::Merged;
      }
    }
    // Checked only after the search for a merge, so a full queue still accepts repeats.
    if (items_.size() >= capacity_) return Queued::Dropped;
    items_.push_back(Pending{std::move(msg), now, now});
  }
  changed_.notify_all();
  return Queued::Added;
}

bool ControlQueue::TakeReportNow() {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(items_.begin(), items_.end(),
                               [](const Pending& p) { return std::holds_alternative<ReportNow>(p.Msg); });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

ControlQueue::Clock::time_point ControlQueue::readyAt(const Pending& p) const {
  if (!std::holds_alternative<IntegrationToggle>(p.Msg)) return p.First;
  // With 3 s and 30 s, toggles from 0 s to 9.9 s are ready at 12.9 s; if they go on until 40 s,
  // the second limit wins and they are ready at 30 s.
  return std::min(saturatingAdd(p.Last, settle_), saturatingAdd(p.First, settleMost_));
}

std::optional<WSMsg> ControlQueue::TryTake(Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(items_.begin(), items_.end(), [&](const Pending& p) { return readyAt(p) <= now; });
  if (it == items_.end()) return std::nullopt;
  WSMsg msg = std::move(it->Msg);
  items_.erase(it);
  return msg;
}

ControlQueue::Clock::time_point ControlQueue::nextReadyLocked() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Pending& p : items_) next = std::min(next, readyAt(p));
  return next;
}

ControlQueue::Clock::time_point ControlQueue::NextReady() const {
  std::lock_guard lock(mu_);
  return nextReadyLocked();
}

std::optional<WSMsg> ControlQueue::TakeUntil(const std::stop_token& stop, Clock::time_point deadline) {
  for (;;) {
    // Looked at before the deadline, so ready work is returned even when the deadline has passed.
    if (auto msg = TryTake(Clock::now())) return msg;
    std::unique_lock lock(mu_);
    // A message put since TryTake let go of the lock is counted here; if it is ready, its time has
    // passed and the wait ends at once.
    const Clock::time_point wake = std::min(deadline, nextReadyLocked());
    if (Clock::now() >= deadline || stop.stop_requested()) return std::nullopt;
    // Woken by a put, a settling toggle's end, the deadline or stop; then looked at again.
    const std::size_t seen = items_.size();
    // A merged toggle leaves the size unchanged, so the wait runs to the old settling end and the
    // next round computes the new one.
    changed_.wait_until(lock, stop, wake, [&] { return items_.size() != seen; });
    if (stop.stop_requested()) return std::nullopt;
  }
}

std::size_t ControlQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace kestrune::commands
