// The update's backups of the running executable.

#include "internal/update/backup.h"

#include <algorithm>
#include <cstdio>

#include "internal/utils/files.h"

namespace kestrune::update {
namespace {

using utils::Wrap;

constexpr std::size_t kKeptBackups = 3;

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string backupTimestamp(const std::tm& local) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void cleanupOldBackups(utils::Logger& logger, const utils::Host& host, const std::string& executable) {
  const std::string dir = utils::DirectoryOf(executable);
  const std::string prefix = baseOf(executable) + ".backup.";
  const auto entries = host.ListDirectory(dir);
  if (!entries.Ok()) {
    logger.Debug("Could not read directory to clean up backups", {{"error", entries.Err()}});
    return;
  }
  std::vector<std::string> found;
  for (const auto& entry : entries.Value()) {
    if (entry.Name.rfind(prefix, 0) == 0) found.push_back((dir == "/" ? "" : dir) + "/" + entry.Name);
  }
  if (found.size() <= kKeptBackups) return;

  struct BackupFile {
    std::string path;
    std::chrono::system_clock::time_point time;
  };
  std::vector<BackupFile> backups;
  for (auto& path : found) {
    if (const auto st = host.Stat(path); st.Ok()) backups.push_back({std::move(path), st.Value().Modified});
  }
  std::sort(backups.begin(), backups.end(), [](const BackupFile& a, const BackupFile& b) { return a.time < b.time; });
  const std::size_t removed = backups.size() > kKeptBackups ? backups.size() - kKeptBackups : 0;
  for (std::size_t i = 0; i < removed; ++i) {
    if (auto gone = host.Remove(backups[i].path); gone.Ok()) {
      logger.Debug("Removed old backup file", {{"path", backups[i].path}});
    } else {
      logger.Debug("Failed to remove old backup", {{"error", gone.Err()}, {"path", backups[i].path}});
    }
  }
  logger.Info("Cleaned up old backup files", {{"removed", removed}, {"kept", kKeptBackups}});
}

utils::Status backUp(Context& ctx) {
  ctx.Logger.Info("Proceeding with update", {{"current", ctx.Current}, {"new", ctx.Next}});
  ctx.Logger.Info("Using downloaded agent binary...");
  cleanupOldBackups(ctx.Logger, ctx.host(), ctx.Executable);
  const std::string& executable = ctx.Executable;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string backup = executable + ".backup." + backupTimestamp(local);
  // Flushed to the disk: it must survive a power loss right after the swap.
  if (auto copied = ctx.host().CopyFile(executable, backup, 0755); !copied.Ok()) {
    return Wrap("failed to create backup", copied.Err());
  }
  ctx.Logger.Info("Backup saved", {{"path", backup}});
  ctx.Backup = backup;
  return {};
}

}  // namespace kestrune::update
