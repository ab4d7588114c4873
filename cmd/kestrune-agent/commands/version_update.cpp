/*
 * Runs the self-update from the first guard to the exit of the process, and joins the update and
 * version commands to it. updateAgent decides whether there is anything to do, using the
 * recent-update guard and the server's version answer; installUpdate then makes the changes on
 * disk. An error up to and including the swap returns before the update is marked. Once the swap
 * has succeeded, a failed restart is still returned as an error, although the new executable stays
 * in place.
 */
#include "cmd/kestrune-agent/commands/version_update.h"

#include <climits>
#include <iostream>

#include "cmd/kestrune-agent/commands/update_check.h"
#include "cmd/kestrune-agent/commands/update_lock.h"
#include "cmd/kestrune-agent/commands/update_verify.h"
#include "internal/version/version.h"

namespace kestrune::commands {

using utils::Error;
using utils::Wrap;

// Only the addresses of the logger and the machine are kept, so the logger too must outlive the
// updater; the options are copied.
Updater::Updater(utils::Logger& logger, const system::Machine& machine, UpdateOptions options)
    : logger_(&logger), machine_(&machine), options_(options) {}

utils::Host& Updater::host() const { return machine_->Host; }

Restarter Updater::restarter() const {
  RestartOptions restart;
  restart.CommandTimeout = options_.RestartCommandTimeout;
  // Queries share the validation limit, so shortening ValidationTimeout shortens them as well.
  restart.QueryTimeout = options_.ValidationTimeout;
  restart.WatchTimeout = options_.WatchTimeout;
  return Restarter(*logger_, *machine_, restart);
}

// The executable's real file, E: the links followed, so that the target is backed up and
// replaced and the link stays.
utils::Result<std::string> Updater::findExecutable() {
  auto running = machine_->Executable();
  if (!running.Ok()) return Wrap("failed to get executable path", running.Err());
  const std::string original = running.Value();
  auto resolved = host().ResolvePath(original);
  // A failed resolution does not stop the update; it goes on with the path as reported.
  if (!resolved.Ok()) {
    logger_->Warn("Could not resolve symlinks, using original path", {{"error", resolved.Err()}, {"path", original}});
    return original;
  }
  if (resolved.Value() != original) {
    logger_->Debug("Resolved executable symlink", {{"original", original}, {"resolved", resolved.Value()}});
  }
  return resolved;
}

utils::Status Updater::updateAgent() {
  logger_->Info("Updating agent...");
  // Checked before any request, so a run inside the guard's period costs the server nothing. It
  // returns an error, not success.
  if (auto recent = checkRecentUpdate(); !recent.Ok()) {
    logger_->Warn("Recent update detected, skipping to prevent update loop", {{"error", recent.Err()}});
    return Wrap("update skipped", recent.Err());
  }
  auto executable = findExecutable();
  if (!executable.Ok()) return executable.Err();

  logger_->Debug("Checking server for latest version...");
  std::optional<models::ServerVersionInfo> info;
  auto answer = getServerVersionInfo(client::Context::Background());
  const std::string current = stripV(version::Version);
  // Without an answer info stays empty, and installUpdate then takes the running version as the
  // new one.
  if (!answer.Ok()) {
    logger_->Warn("Failed to get version info, proceeding with update anyway", {{"error", answer.Err()}});
  } else {
    info = std::move(answer).Value();
    const std::string latest = stripV(info->LatestVersion);
    logger_->Debug("Version check", {{"current", current}, {"latest", latest}});
    // Both conditions must hold: an equal version offered with HasUpdate set is still installed,
    // and so is a differing version with HasUpdate false.
    if (latest == current && !info->HasUpdate) {
      logger_->Info("Agent is already at the latest version, skipping update", {{"version", current}});
      return {};
    }
    // A version that did not start here once is not tried again and again.
    if (auto refused = restarter().CheckNotRolledBack(latest); !refused.Ok())
      return Wrap("update refused", refused.Err());
  }
  return installUpdate(executable.Value(), info);
}

utils::Status Updater::installUpdate(const std::string& executable,
                                     const std::optional<models::ServerVersionInfo>& info) {
  auto settings = loadServerSettings();
  if (!settings.Ok()) return Wrap("failed to get latest binary information", settings.Err());
  // Resolved before the lock, so a configuration that cannot authenticate a build is refused
  // without waiting for another update.
  auto key = updateSigningKey(settings.Value().Config, config::kDefaultConfigFile);
  if (!key.Ok()) return key.Err();

  // Only now is an update really going to be made.
  auto lock = UpdateLock::Take(host());
  if (!lock.Ok()) return lock.Err();
  // The update that held the lock may just have replaced the executable.
  if (auto recent = checkRecentUpdate(); !recent.Ok()) {
    logger_->Warn("Recent update detected, skipping to prevent update loop", {{"error", recent.Err()}});
    return Wrap("update skipped", recent.Err());
  }

  std::string signature;
  // Fetched ahead of the build, so a missing signature ends the update before the large download.
  if (key.Value()) {
    auto fetched = getUpdateSignature(settings.Value());
    if (!fetched.Ok()) return Wrap("failed to get the update's signature", fetched.Err());
    signature = std::move(fetched).Value();
  }
  NewExecutable file(host(), executable);
  auto download = getLatestBinaryFromServer(settings.Value(), file);
  if (!download.Ok()) return download.Err();
  if (download.Value().Size == 0) return Error("no binary data received from server");
  if (key.Value()) {
    // Must precede validateNewExecutable, which runs the file.
    if (auto verified = verifySignature(host(), file.Path(), *key.Value(), signature); !verified.Ok()) {
      return Wrap("failed to verify the update's signature", verified.Err());
    }
    logger_->Info("Update signature verified");
  }

  const std::string current = stripV(version::Version);
  // An offered "v1.3.7-next" becomes "1.3.7-next"; with no answer or an empty version, next equals
  // current.
  const std::string next = info && !info->LatestVersion.empty() ? stripV(info->LatestVersion) : current;
  logger_->Info("Proceeding with update", {{"current", current}, {"new", next}});
  logger_->Info("Using downloaded agent binary...");
  // Old backups are thinned before the new one is added: of four, the oldest goes, and the new one
  // makes four again.
  cleanupOldBackups(executable);
  auto backup = backUp(executable);
  if (!backup.Ok()) return backup.Err();

  if (auto validated = validateNewExecutable(file, next); !validated.Ok()) {
    // A failed removal is only logged, so the caller still gets the validation error. The backup
    // just made stays.
    if (auto removed = file.Discard(); !removed.Ok()) {
      logger_->Warn("Failed to remove temporary file after validation failure", {{"error", removed.Err()}});
    }
    return validated;
  }
  if (auto swapped = swapExecutable(file, executable); !swapped.Ok()) return swapped;
  logger_->Info("Agent updated successfully", {{"version", next}});
  // Marked only after the swap, so a failed swap does not block a retry, and before the restart,
  // so later runs meet the guard.
  markRecentUpdate();

  logger_->Info("Restarting kestrune-agent service to load new binary...");
  // The backup's path goes along because the watcher that judges the new version is started from
  // that file.
  if (auto restarted = restarter().RestartAfterUpdate({executable, backup.Value(), current, next}); !restarted.Ok()) {
    logger_->Error("Failed to restart service - new binary is in place but old process is still running",
                   {{"error", restarted.Err()}});
    logger_->Warn("Manual service restart required to complete update");
    return Wrap("update completed but service restart failed", restarted.Err());
  }
  logger_->Info("Service restart initiated - exiting to allow new process to start");
  logger_->Info("New process will report on startup with version " + next);
  // The machine supplies the exit; one that merely records the status, as in the tests, returns
  // here, hence the success below.
  restarter().exitProcess(0);
  return {};
}

utils::Status checkVersion(Globals& globals) { return checkVersion(globals, std::cout); }

utils::Status checkVersion(Globals& globals, std::ostream& out) {
  return Updater(globals.Logger, globals.Machine).checkVersion(out);
}

// The temporary updater uses the default limits and borrows the logger and machine from globals
// for this call.
utils::Status updateAgent(Globals& globals) { return Updater(globals.Logger, globals.Machine).updateAgent(); }

}  // namespace kestrune::commands
