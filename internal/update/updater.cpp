/*
 * Carries one update from the first guard to the restart, in a fixed order of steps that share a
 * Context. Up to the swap a failure simply returns; after it, a watcher that cannot be armed
 * causes the backup to be put back, while a failed restart leaves the new build in place. The
 * Updater methods each build a fresh Context, so nothing carries over between calls except what is
 * on disk.
 */
#include "internal/update/updater.h"

#include "internal/update/authenticate.h"
#include "internal/update/backup.h"
#include "internal/update/check.h"
#include "internal/update/download.h"
#include "internal/update/guard.h"
#include "internal/update/swap.h"
#include "internal/update/validate.h"
#include "internal/update/verify.h"
#include "internal/update/watch.h"

namespace kestrune::update {
namespace {

using utils::Wrap;

// The road of one update. Every failure before the swap leaves the executable as it was.
utils::Status run(Context& ctx) {
  ctx.Logger.Info("Updating agent...");
  if (auto refused = guard(ctx); !refused.Ok()) return refused;
  if (auto located = locateExecutable(ctx); !located.Ok()) return located;
  auto proceed = check(ctx);
  if (!proceed.Ok()) return proceed.Err();
  // Nothing to do counts as success, and it is settled before the lock is taken.
  if (!proceed.Value()) return {};
  if (auto vouched = authenticate(ctx); !vouched.Ok()) return vouched;

  // Only now is an update really going to be made.
  auto lock = UpdateLock::Take(ctx.host());
  if (!lock.Ok()) return lock.Err();
  // Kept in the context so that the lock outlasts this step and covers the swap and the restart.
  ctx.Lock = std::move(lock).Value();
  // The update that held the lock may just have replaced the executable.
  if (auto refused = guard(ctx); !refused.Ok()) return refused;

  // The order matters: validate runs the downloaded file, so verify comes first, and the backup
  // must exist before swap replaces the executable. The first failure skips the remaining steps.
  for (auto* step : {download, verify, backUp, validate, swap}) {
    if (auto done = step(ctx); !done.Ok()) return done;
  }
  ctx.Logger.Info("Agent updated successfully", {{"version", ctx.Next}});

  // Nothing restarts the service on the new version unless a watcher can put the old one back.
  Watcher watcher(ctx.Logger, ctx.Machine, ctx.Limits, ctx.ConfigFile);
  if (auto armed = watcher.Arm({ctx.Executable, ctx.Backup, ctx.Current, ctx.Next}); !armed.Ok()) {
    if (auto restored = swapBack(ctx); !restored.Ok()) {
      ctx.Logger.Error("The previous version could not be put back", {{"error", restored.Err()}});
    }
    // The caller gets the watcher's error even if putting the old build back failed too; that
    // second error is only logged.
    return Wrap("update undone", armed.Err());
  }
  // Marked only once the watcher is armed, so an undone update does not make the guard refuse the
  // next attempt.
  markRecentUpdate(ctx.Logger, ctx.host());

  ctx.Logger.Info("Restarting kestrune-agent service to load new binary...");
  Restarter restarter(ctx.Logger, ctx.Machine, ctx.Limits);
  if (auto restarted = restarter.restartService(ctx.Executable); !restarted.Ok()) {
    ctx.Logger.Error("Failed to restart service - new binary is in place but old process is still running",
                     {{"error", restarted.Err()}});
    ctx.Logger.Warn("Manual service restart required to complete update");
    return Wrap("update completed but service restart failed", restarted.Err());
  }
  ctx.Logger.Info("Service restart initiated - exiting to allow new process to start");
  ctx.Logger.Info("New process will report on startup with version " + ctx.Next);
  // Reaching the return below takes an exit function that comes back, such as one that merely
  // records the status.
  restarter.exitProcess(0);
  return {};
}

}  // namespace

// Only the addresses of logger and machine are kept, so both must outlive this updater and its
// copies.
Updater::Updater(utils::Logger& logger, const system::Machine& machine, std::string configFile, Options options)
    : logger_(&logger), machine_(&machine), configFile_(std::move(configFile)), options_(options) {}

utils::Status Updater::updateAgent() const {
  Context ctx(*logger_, *machine_, options_, configFile_);
  return run(ctx);
}

utils::Status Updater::checkVersion(std::ostream& out) const {
  Context ctx(*logger_, *machine_, options_, configFile_);
  // The qualifier is needed: inside the class the plain name finds the member, which takes no
  // Context.
  return update::checkVersion(ctx, out);
}

utils::Result<models::ServerVersionInfo> Updater::getServerVersionInfo(const utils::Context& cancel) const {
  Context ctx(*logger_, *machine_, options_, configFile_);
  return update::getServerVersionInfo(ctx, cancel);
}

}  // namespace kestrune::update
