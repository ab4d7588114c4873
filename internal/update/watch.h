#pragma once

// The watch of an updated service: started from the backup's build (code that has run here)
// outside the service, it waits until the new version has finished its start-up, and puts the
// backup back when the new version ends before that or never runs. A stop or restart that an
// administrator or the package asks for during the watch is no failed start.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/system/machine.h"
#include "internal/update/options.h"
#include "internal/update/record.h"
#include "internal/update/restart.h"
#include "internal/utils/logger.h"

namespace kestrune::update {

// An executable just swapped in by the self-update, and what it replaced.
struct UpdatedExecutable {
  std::string Executable;  // the path now holding the new version, symbolic links resolved
  std::string Backup;      // the copy of the old executable made before the swap
  std::string OldVersion;  // the running build's version, without a leading "v"
  std::string NewVersion;  // the version the server offered, without a leading "v"
};

// What systemd knows of the unit's last main process.
struct MainProcess {
  int PID = 0;
  int Code = 0;  // 0 while it runs (or never ran), else how it ended: 1 exited, 2 killed, 3 dumped
  int Status = 0;
  std::string State;
  std::string Job;  // the job queued for the unit, empty when none
};

class SyslogListener;

class Watcher {
 public:
  // configFile: the file the service runs with, which the watcher is started with too, so that
  // it logs where the service logs.
  Watcher(utils::Logger& logger, const system::Machine& machine, Options options, std::string configFile);
  Watcher(utils::Logger& logger, const system::Machine&& machine, Options options, std::string configFile) = delete;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  // Before the restart: ends a watcher left from an earlier update, records what to watch and
  // starts the watcher. An error when none could be started.
  utils::Status Arm(const UpdatedExecutable& update);
  // The watcher ("watch-update"). An error when the rollback itself failed.
  utils::Status Watch();

 private:
  enum class Seen { Pending, Started, Stopped, Failed };
  void endEarlierWatcher(InitSystem init);
  MainProcess mainProcess();
  bool alive(int pid) const;
  bool startupFinished(const std::string& version) const;
  bool restartDone(const Record& record) const;
  Seen observe(InitSystem init, const Record& record, std::set<int>& seen, std::string& reason);
  Seen observeSystemd(const Record& record, std::string& reason);
  Seen observeOpenRC(const Record& record, std::string& reason);
  Seen observeProcesses(const Record& record, std::set<int>& seen, std::string& reason);
  std::string exitOf(int pid, bool supervised) const;
  static std::optional<std::string> statusIn(std::string_view text, int pid);
  bool newVersionRunning(InitSystem init, const Record& record);
  // One watch under way: what the record says and what has been seen so far.
  struct Observation {
    InitSystem Init = InitSystem::None;
    Record Recorded;
    std::string NewVersion;
    std::set<int> SeenProcesses;
    std::string Reason;
    Seen Outcome = Seen::Pending;
    bool Ended = false;
  };
  void waitFor(Observation& watch, std::chrono::milliseconds limit);
  utils::Status settle(Observation& watch, std::chrono::milliseconds timeout);
  utils::Status finish();
  std::set<int> servicesRunning(const std::string& executable);
  utils::Status rollBack(Record& record, const std::string& reason);
  utils::Status restartRestored();
  void sleep(std::chrono::milliseconds duration) const;
  utils::Host& host() const;

  utils::Logger* logger_;
  const system::Machine* machine_;
  Options options_;
  std::string configFile_;
  std::unique_ptr<SyslogListener> syslog_;
  std::vector<std::string> heard_;
};

}  // namespace kestrune::update
