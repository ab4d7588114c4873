#pragma once

#include <chrono>
#include <cstdint>

namespace kestrune::update {

// The limits of an update, its restart and its watch; everything else comes from the machine it
// runs on. The defaults are the agent's own.
struct Options {
  std::chrono::milliseconds VersionTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds VersionHeaderTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds DownloadTimeout = std::chrono::seconds(30);
  std::uint64_t MaxDownload = 256ull * 1024 * 1024;
  // Each run of the new executable, and each process query of the restart and the watch.
  std::chrono::milliseconds ValidationTimeout = std::chrono::seconds(60);
  // Shared by the systemctl and pkill commands of one restart, sleeps included.
  std::chrono::milliseconds RestartCommandTimeout = std::chrono::seconds(60);
  // How long the new version has to finish its start-up before the backup is put back, and how
  // often the watcher looks.
  std::chrono::milliseconds WatchTimeout = std::chrono::seconds(90);
  std::chrono::milliseconds WatchInterval = std::chrono::milliseconds(500);
  // A new version that runs at the end of WatchTimeout has this much longer to finish.
  std::chrono::milliseconds StartupLimit = std::chrono::minutes(15);
  // An order to update that comes while a check or an update runs, or this soon after one was
  // answered, is merged into it.
  std::chrono::milliseconds MergeWindow = std::chrono::seconds(60);
};

}  // namespace kestrune::update
