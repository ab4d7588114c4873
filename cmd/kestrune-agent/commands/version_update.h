#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/kestrune-agent/commands/restart.h"
#include "cmd/kestrune-agent/commands/root.h"
#include "internal/client/context.h"
#include "internal/client/fetch.h"
#include "internal/utils/host.h"
#include "pkg/models/agent_version.h"
#include "pkg/models/responses.h"

namespace kestrune::commands {

inline constexpr const char* kUpdateMarker = "/etc/kestrune/.last_update_timestamp";
// The word by which the server tells this kind of agent from others in the version query.
inline constexpr const char* kAgentKind = "kestrune";

// What the update and the restarts take from outside. Production uses the defaults; tests
// shorten the waits, keep the process alive and point at their own executable.
struct UpdateOptions {
  utils::Host* Host = nullptr;                               // nullptr: the system host
  std::function<utils::Result<std::string>()> Executable;    // empty: the running executable
  std::function<void(std::chrono::milliseconds)> Sleep;      // empty: really sleep
  std::function<void(int)> Exit;                             // empty: flush and end the process
  std::string ConfigFile = config::kDefaultConfigFile;       // read afresh by both server requests
  std::chrono::milliseconds VersionTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds VersionHeaderTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds DownloadTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds ValidationTimeout = std::chrono::seconds(60);
  // Shared by the systemctl and pkill commands of one restart, sleeps included.
  std::chrono::milliseconds RestartCommandTimeout = std::chrono::seconds(60);
  std::uint64_t MaxDownload = 256ull * 1024 * 1024;
};

// The self-update. Copies are independent;
// updates of one executable never interleave, whichever copy or process runs them.
class Updater {
 public:
  explicit Updater(utils::Logger& logger, UpdateOptions options = {});

  utils::Status checkVersion(std::ostream& out);
  // On success the process ends (through Exit) once the restart has been arranged.
  utils::Status updateAgent();

  utils::Result<models::ServerVersionInfo> getServerVersionInfo(const client::Context& ctx);
  // Streams the download into newPath (created afresh, owner-only), hashing it on the way.
  // writeFailed is set when the failure was the local file's.
  utils::Result<models::ServerVersionResponse> getLatestBinaryFromServer(const std::string& newPath, bool& writeFailed);

  void cleanupOldBackups(const std::string& executable);
  utils::Status checkRecentUpdate();
  void markRecentUpdate();

  // The restarts with this update's host, waits and exit.
  Restarter restarter() const;

  utils::Logger& Logger() const { return *logger_; }

 private:
  struct ServerSettings;
  utils::Result<ServerSettings> loadServerSettings() const;
  utils::Status replaceExecutable(const std::string& executable, const std::optional<models::ServerVersionInfo>& info);
  utils::Host& host() const;

  utils::Logger* logger_;
  UpdateOptions options_;
};

// The path of the running executable, from /proc/self/exe.
utils::Result<std::string> runningExecutable(const utils::Host& host);

// Reads the whole source and writes it to the destination (created or truncated, never through
// a symbolic link) with mode 0755; the read or write error as it is.
utils::Status copyFile(const std::string& source, const std::string& destination);

// The compact duration form: "1m23.456s", "4.5s", "300ms", "0s".
std::string formatDuration(std::chrono::nanoseconds duration);
// The backup suffix: local date and time as 20251219_051500.
std::string backupTimestamp(const std::tm& local);
// The file must be an ELF executable for the processor this build targets.
utils::Status checkExecutableFormat(const std::string& path);
// The current version: the build's text without one leading "v".
std::string stripV(std::string_view text);

// The post-report update checks, each on a thread of its own.
class BackgroundChecks {
 public:
  BackgroundChecks() = default;
  BackgroundChecks(const BackgroundChecks&) = delete;
  BackgroundChecks& operator=(const BackgroundChecks&) = delete;
  ~BackgroundChecks() { Finish(); }

  // Nothing is started while an earlier check still runs.
  void Start(Updater updater, std::chrono::milliseconds delay);
  std::size_t Running();
  // Waits for every check to end on its own.
  void Join();
  // Ends the checks that have not begun an update and waits for those that have, so that the
  // end of the process never cuts an update off half-way.
  void Finish();

 private:
  struct Check {
    client::Context Ctx = client::Context::Background();
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  void run(Updater updater, std::chrono::milliseconds delay, client::Context ctx);

  std::mutex mu_;
  bool finishing_ = false;
  std::vector<Check> checks_;
};

// The checks of this process; the command tree finishes them before the process ends.
BackgroundChecks& processBackgroundChecks();

// The after-report update trigger. True when the report run ends here: the ordered update
// succeeded and the process still runs.
bool runAfterReportUpdate(Updater& updater, const models::UpdateResponse& answer, BackgroundChecks& checks,
                          std::chrono::milliseconds checkDelay = std::chrono::seconds(5));

// The service loop's control messages "update_agent" and "update_notification".
void handleUpdateAgent(Updater& updater);
void handleUpdateNotification(Updater& updater, const std::string& version, bool force);

utils::Status checkVersion(Globals& globals);
utils::Status checkVersion(Globals& globals, std::ostream& out);
utils::Status updateAgent(Globals& globals);

}  // namespace kestrune::commands
