#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/utils/result.h"

namespace kestrune::utils {

struct ProcessResult {
  std::string Stdout;
  int ExitStatus = 0;  // -1 when a signal ended the program
  int Signal = 0;      // the signal that ended it, else 0
};

// Where a program's standard output goes: back to the caller, or to /dev/null for programs
// whose exit status is all that matters (a pipe would stay open, and the caller waiting, as
// long as any background child of the program holds it).
enum class StdoutMode { Capture, Discard };

// Where standard error goes: nowhere, or into standard output, in the order written.
enum class StderrMode { Discard, ToStdout };

struct ExecOptions {
  ExecOptions() = default;
  ExecOptions(std::chrono::milliseconds timeout) : Timeout(timeout) {}  // NOLINT(google-explicit-constructor)
  ExecOptions(std::chrono::milliseconds timeout, StdoutMode mode) : Timeout(timeout), Stdout(mode) {}
  ExecOptions(std::chrono::milliseconds timeout, StderrMode mode) : Timeout(timeout), Stderr(mode) {}

  std::chrono::milliseconds Timeout = std::chrono::milliseconds::zero();  // zero: no limit
  StdoutMode Stdout = StdoutMode::Capture;
  StderrMode Stderr = StderrMode::Discard;
};

// A program's standard output is read up to this much; a tool printing more is stopped and
// counts as failed, so memory stays bounded whatever it prints.
inline constexpr std::size_t kMaxProgramOutput = std::size_t{64} << 20;

// Runs host programs by name through PATH, never through a shell.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  virtual bool LookPath(const std::string& name) = 0;

  // Error only if the program cannot start, runs past a non-zero timeout or prints more than
  // kMaxProgramOutput (it is then killed with its whole process group); the exit status is
  // data for the caller. Standard error is discarded.
  virtual Result<ProcessResult> Exec(const std::string& name, const std::vector<std::string>& args,
                                     const ExecOptions& options = {}) = 0;

  // Exec, but a non-zero exit becomes the error "exit status N" ("signal: <name>" for a
  // program a signal ended).
  Result<std::string> Output(const std::string& name, const std::vector<std::string>& args,
                             const ExecOptions& options = {});
  // Output with the output discarded (never read).
  Status Run(const std::string& name, const std::vector<std::string>& args, const ExecOptions& options = {});

  // Starts the program with its standard streams on /dev/null and does not wait for it.
  virtual Status Start(const std::string& name, const std::vector<std::string>& args);
};

// Where a program named without a slash is found: the first absolute PATH element holding an
// executable regular file of that name. Empty and relative elements are skipped (they name the
// working directory, and the agent runs as root), and an unset PATH finds nothing.
std::optional<std::string> FindProgram(const std::string& name, const char* pathVariable);

// How the runner sees that a program has ended: a pidfd polled beside its output (Linux 5.3
// and later), or waitpid on a short timer, which the pidfd way falls back to by itself where
// the kernel refuses pidfds.
enum class ExitWatch { Pidfd, Timer };

// The real runner: posix_spawn with an argv, standard input and error on /dev/null, the
// program in a process group of its own. A call ends when the program does: output that a
// background child of it writes later is not waited for.
class SystemRunner : public ProcessRunner {
 public:
  explicit SystemRunner(ExitWatch watch = ExitWatch::Pidfd) : watch_(watch) {}

  bool LookPath(const std::string& name) override;
  Result<ProcessResult> Exec(const std::string& name, const std::vector<std::string>& args,
                             const ExecOptions& options = {}) override;
  Status Start(const std::string& name, const std::vector<std::string>& args) override;

 private:
  ExitWatch watch_;
};

// Starts argv[0] (a path) with standard input from /dev/null, standard output to stdoutFd (or
// /dev/null when it is -1) and standard error to /dev/null, or to standard output with
// StderrMode::ToStdout. The child leads a new process group and gets default signal handling.
Result<int> SpawnProcess(const std::vector<std::string>& argv, int stdoutFd,
                         StderrMode stderrMode = StderrMode::Discard);

}  // namespace kestrune::utils
