#pragma once

// The self-update, read as its road: lock, check, download, verify, back up, swap, then the
// restart. Each step is a function in a file of its own (update_*.cpp); this file holds the
// road and the two commands.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kestrune-agent/commands/restart.h"
#include "cmd/kestrune-agent/commands/root.h"
#include "cmd/kestrune-agent/commands/update_download.h"
#include "internal/client/context.h"
#include "internal/client/signature.h"
#include "internal/system/machine.h"
#include "internal/utils/host.h"
#include "pkg/models/agent_version.h"

namespace kestrune::commands {

// The update's limits; everything else comes from the machine it runs on. Production uses
// the defaults; tests shorten the waits.
struct UpdateOptions {
  std::chrono::milliseconds VersionTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds VersionHeaderTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds DownloadTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds ValidationTimeout = std::chrono::seconds(60);
  // Shared by the systemctl and pkill commands of one restart, sleeps included.
  std::chrono::milliseconds RestartCommandTimeout = std::chrono::seconds(60);
  // How long the new version has to finish its start-up before the backup is put back.
  std::chrono::milliseconds WatchTimeout = std::chrono::seconds(90);
  std::uint64_t MaxDownload = 256ull * 1024 * 1024;
};

// What both server requests read afresh from the default configuration file on the machine.
struct ServerSettings {
  models::Config Config;
  std::vector<std::pair<std::string, std::string>> Headers;  // the credentials
};

// The self-update. Copies are independent; updates never interleave, whichever copy or
// process runs them.
class Updater {
 public:
  // The machine (its files and programs, how the process waits and ends) outlives the updater.
  Updater(utils::Logger& logger, const system::Machine& machine, UpdateOptions options = {});
  Updater(utils::Logger& logger, const system::Machine&& machine, UpdateOptions options = {}) = delete;

  utils::Status checkVersion(std::ostream& out);
  // On success the process ends (through Exit) once the restart has been arranged.
  utils::Status updateAgent();

  // Check (update_check.cpp).
  utils::Result<ServerSettings> loadServerSettings() const;
  utils::Result<models::ServerVersionInfo> getServerVersionInfo(const client::Context& ctx);
  utils::Status checkRecentUpdate();
  void markRecentUpdate();

  // Download (update_download.cpp). The offered build's detached signature, decoded.
  utils::Result<std::string> getUpdateSignature(const ServerSettings& settings);
  // Streams the download into file, hashing it on the way. The errors are the update's own:
  // "failed to write new agent: %w" for the local file, "failed to get latest binary
  // information: %w" for the rest.
  utils::Result<models::ServerVersionResponse> getLatestBinaryFromServer(const ServerSettings& settings,
                                                                         NewExecutable& file);

  // Verify (update_verify.cpp): the new executable runs here and reports its version.
  utils::Status validateNewExecutable(const NewExecutable& file, const std::string& newVersion);

  // Back up and swap (update_install.cpp).
  void cleanupOldBackups(const std::string& executable);
  utils::Result<std::string> backUp(const std::string& executable);
  utils::Status swapExecutable(NewExecutable& file, const std::string& executable);

  // The restarts with this update's host, waits and exit.
  Restarter restarter() const;

  utils::Logger& Logger() const { return *logger_; }
  utils::Host& host() const;

 private:
  utils::Result<std::string> findExecutable();
  utils::Status installUpdate(const std::string& executable, const std::optional<models::ServerVersionInfo>& info);

  utils::Logger* logger_;
  const system::Machine* machine_;
  UpdateOptions options_;
};

utils::Status checkVersion(Globals& globals);
utils::Status checkVersion(Globals& globals, std::ostream& out);
utils::Status updateAgent(Globals& globals);

}  // namespace kestrune::commands
