#pragma once

// Test doubles for the two seams and the logger.

#include <map>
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
                             std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) override;

  const std::vector<Argv>& Calls() const { return calls_; }

 private:
  std::map<Argv, std::variant<ProcessResult, Error>> answers_;
  std::set<std::string> programs_;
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

 private:
  Logger logger_;
  std::vector<Entry> entries_;
};

}  // namespace kestrune::utils
