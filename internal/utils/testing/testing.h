#pragma once

#include <sys/types.h>

// Test doubles for the two seams and the logger.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/utils/host.h"
#include "internal/utils/logger.h"

namespace kestrune::utils {

// Answers argv lists (program name first) with canned results or start errors and records
// every argv it is asked to run. An argv with no answer fails to start.
class FakeRunner : public ProcessRunner {
 public:
  using Argv = std::vector<std::string>;

  void Answer(Argv argv, std::string stdoutText, int exitStatus = 0);
  void FailToStart(Argv argv, std::string message);
  void AddProgram(std::string name) { programs_.insert(std::move(name)); }

  bool LookPath(const std::string& name) override;
  Result<ProcessResult> Exec(const std::string& name, const std::vector<std::string>& args,
                             const ExecOptions& options = {}) override;

  // Recorded like Exec; answers with the start error given for the argv, else success.
  Status Start(const std::string& name, const std::vector<std::string>& args) override;

  // Once the calls are over: the report runs programs from two threads.
  const std::vector<Argv>& Calls() const { return calls_; }

 private:
  void record(Argv argv);

  // Copying a runner copies its answers and calls, never its lock.
  struct CallsLock {
    CallsLock() = default;
    CallsLock(const CallsLock&) {}
    CallsLock& operator=(const CallsLock&) { return *this; }
    std::mutex Mutex;
  };

  std::map<Argv, std::variant<ProcessResult, Error>> answers_;
  std::set<std::string> programs_;
  CallsLock callsLock_;
  std::vector<Argv> calls_;
};

// A logger at debug level that keeps every entry as a record and writes nowhere.
class CaptureLogger {
 public:
  CaptureLogger();

  Logger& Get() { return logger_; }
  operator Logger&() { return logger_; }  // NOLINT(google-explicit-constructor)

  const std::vector<Entry>& Entries() const { return entries_; }
  // The first entry with this message, or nullptr.
  const Entry* Find(std::string_view message) const;
  // The text form of a field of an entry, or nullopt when absent.
  static std::optional<std::string> FieldOf(const Entry& entry, std::string_view key);
  // The text form of a field of the first entry with this message; nullopt when either is absent.
  std::optional<std::string> Field(std::string_view message, std::string_view key) const;

 private:
  Logger logger_;
  std::vector<Entry> entries_;
};

// A logger at debug level that keeps every entry and writes nowhere, for tests whose entries
// come from other threads: the test waits for an entry instead of sleeping.
class LogWatch {
 public:
  LogWatch();

  Logger& Get() { return logger_; }
  operator Logger&() { return logger_; }  // NOLINT(google-explicit-constructor)

  // Whether count entries with this message have come within timeout.
  bool WaitFor(std::string_view message, std::size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::size_t Count(std::string_view message) const;
  std::vector<Entry> Entries() const;
  // The last entry with this message so far.
  std::optional<Entry> Last(std::string_view message) const;

 private:
  std::size_t countLocked(std::string_view message) const;

  Logger logger_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// A directory of its own under the temporary directory, removed with everything in it at the
// end. Paths given to it are absolute host paths ("/etc/os-release") or names; both land
// inside it, so it serves as a host root or as a place for a test's files.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Root() const { return root_; }
  std::filesystem::path At(std::string_view path) const;
  // At(path) as text.
  std::string File(std::string_view path) const { return At(path).string(); }

  // Writes the file whole, creating its directories.
  void Write(std::string_view path, std::string_view content) const;
  // The whole file, or empty text when it cannot be read.
  std::string Read(std::string_view path) const;
  void Mkdir(std::string_view path) const;
  void Symlink(const std::string& target, std::string_view path) const;
  void Fifo(std::string_view path) const;

 private:
  std::string root_;
};

// What a body run in a private mount namespace came to: skipped when the namespace or a
// mount could not be made here (not root, no namespaces), else the body's own status.
struct NamespaceRun {
  bool Skipped = false;
  Status Body;
};

// Runs body in a child process with a mount namespace of its own, after bind-mounting each
// source file onto its target there, so the mounts are gone when it ends.
NamespaceRun InPrivateMountNamespace(const std::vector<std::pair<std::string, std::string>>& bindMounts,
                                     const std::function<Status()>& body);

// Starts args[0] (a path) with args and exactly env, its standard error to stderrPath when
// given, in a mount namespace of its own where /run and (when the host has it) /etc/kestrune
// are empty: an agent started so finds nothing of the host's state there and leaves none. The
// process ID, or -1 when it could not be started; the caller ends it by that ID.
pid_t SpawnWithPrivateState(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const std::string& stderrPath = "");

#ifdef KESTRUNE_TESTDATA_DIR
// A path in the testdata folder of the module whose test this is (each test target names its own).
inline std::string Testdata(std::string_view name) {
  return std::string(KESTRUNE_TESTDATA_DIR) + "/" + std::string(name);
}
#endif

// The whole file, or empty text when it cannot be read.
std::string ReadText(const std::filesystem::path& file);

// The shared real-world fixture folder: KESTRUNE_FIXTURES_DIR from the environment, else the
// build's default (../shared/fixtures beside the checkout). Tests skip when it is absent.
std::string FixturesDir();
// The regular files of one folder of it ("docker-api/info"), by name; none when it is absent.
std::vector<std::filesystem::path> FixtureFiles(const std::string& folder);

// A file's permission bits, or 0 when it cannot be looked at.
mode_t ModeOf(const std::filesystem::path& file);

}  // namespace kestrune::utils
