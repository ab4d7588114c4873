#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/result.h"

namespace kestrune::utils {

struct ProcessResult {
  std::string Stdout;
  int ExitStatus = 0;  // -1 when a signal ended the program
  int Signal = 0;      // the signal that ended it, else 0
};

// Runs host programs by name through PATH, never through a shell.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  virtual bool LookPath(const std::string& name) = 0;

  // Error only if the program cannot start or runs past a non-zero timeout (it is then
  // killed); the exit status is data for the caller. Standard error is discarded.
  virtual Result<ProcessResult> Exec(const std::string& name, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) = 0;

  // Exec, but a non-zero exit becomes the error "exit status N" ("signal: <name>" for a
  // program a signal ended).
  Result<std::string> Output(const std::string& name, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
  // Output with the output dropped.
  Status Run(const std::string& name, const std::vector<std::string>& args,
             std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
};

// The real runner: posix_spawnp with an argv, standard input and error on /dev/null.
class SystemRunner : public ProcessRunner {
 public:
  bool LookPath(const std::string& name) override;
  Result<ProcessResult> Exec(const std::string& name, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) override;
};

// Every host file is read under root_ ("" in production), so tests can feed a fixture tree.
class Host {
 public:
  Host(std::string root, ProcessRunner& runner);

  // The stateless production host: root "/" and a SystemRunner.
  static Host& System();

  std::string Path(std::string_view hostPath) const;
  const std::string& Root() const { return root_; }

  // The whole file; NotFound when it does not exist.
  Result<std::string> ReadFile(std::string_view hostPath) const;
  // At most maxBytes of the file, for files that could grow without bound.
  Result<std::string> ReadFileLimited(std::string_view hostPath, std::size_t maxBytes) const;

  ProcessRunner& Runner() const { return runner_; }

 private:
  std::string root_;
  ProcessRunner& runner_;
};

// strerror text of an errno value, thread-safe.
std::string ErrnoText(int errnum);

}  // namespace kestrune::utils
