// The update loop guard: a replacement blocks the next for five minutes.

#include "internal/update/guard.h"

#include "internal/update/paths.h"
#include "internal/utils/duration.h"

namespace kestrune::update {
namespace {

using namespace std::chrono_literals;
using utils::Error;

constexpr auto kUpdateGuard = 5min;

}  // namespace

utils::Status checkRecentUpdate(const utils::Host& host) {
  const auto marker = host.Stat(kUpdateMarker);
  if (!marker.Ok()) return {};
  const auto elapsed = std::chrono::system_clock::now() - marker.Value().Modified;
  // A marker from the future (the clock was set back) says nothing about a recent update.
  if (elapsed >= std::chrono::system_clock::duration::zero() && elapsed < kUpdateGuard) {
    return Error("update was performed " +
                 utils::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) +
                 " ago, waiting to prevent update loop");
  }
  return {};
}

void markRecentUpdate(utils::Logger& logger, const utils::Host& host) {
  if (auto made = host.MkdirAll("/etc/kestrune", 0755); !made.Ok()) {
    logger.Debug("Could not create /etc/kestrune directory (non-critical)", {{"error", made.Err()}});
    return;
  }
  // Made afresh, never through a link planted in its place; its time is the mark.
  if (auto removed = host.Remove(kUpdateMarker); !removed.Ok() && !removed.Err().IsNotFound()) {
    logger.Debug("Could not create update marker file (non-critical)", {{"error", removed.Err()}});
    return;
  }
  auto created = host.CreateFile(kUpdateMarker, 0644);
  if (!created.Ok()) {
    logger.Debug(created.Err().Kind() == utils::ErrorKind::Mode
                     ? "Could not set permissions on update marker file (non-critical)"
                     : "Could not create update marker file (non-critical)",
                 {{"error", created.Err()}});
    return;
  }
  if (auto closed = created.Value().Commit(); !closed.Ok()) {
    logger.Debug("Could not close update marker file (non-critical)", {{"error", closed.Err()}});
  }
  logger.Debug("Marked recent update to prevent update loops");
}

utils::Status guard(Context& ctx) {
  if (auto recent = checkRecentUpdate(ctx.host()); !recent.Ok()) {
    ctx.Logger.Warn("Recent update detected, skipping to prevent update loop", {{"error", recent.Err()}});
    return utils::Wrap("update skipped", recent.Err());
  }
  return {};
}

}  // namespace kestrune::update
