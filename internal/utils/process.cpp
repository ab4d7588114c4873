#include "internal/utils/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/utils/files.h"

extern char** environ;

namespace kestrune::utils {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A descriptor that becomes readable once the process has ended (close-on-exec), or -1.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

Error notFoundInPath(const std::string& name) {
  return Error("exec: \"" + name + "\": executable file not found in $PATH", ErrorKind::NotFound);
}

}  // namespace

Result<std::string> ProcessRunner::Output(const std::string& name, const std::vector<std::string>& args,
                                          const ExecOptions& options) {
  auto result = Exec(name, args, options);
  if (!result.Ok()) return result.Err();
  if (result.Value().Signal != 0) return Error(std::string("signal: ") + ::strsignal(result.Value().Signal));
  if (result.Value().ExitStatus != 0) {
    return Error("exit status " + std::to_string(result.Value().ExitStatus));
  }
  return std::move(result.Value().Stdout);
}

Status ProcessRunner::Run(const std::string& name, const std::vector<std::string>& args, const ExecOptions& options) {
  ExecOptions discarding = options;
  discarding.Stdout = StdoutMode::Discard;
  auto result = Output(name, args, discarding);
  if (!result.Ok()) return result.Err();
  return {};
}

std::optional<std::string> FindProgram(const std::string& name, const char* pathVariable) {
  if (name.empty() || pathVariable == nullptr) return std::nullopt;
  std::string_view dirs = pathVariable;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

Result<int> SpawnProcess(const std::vector<std::string>& argv, int stdoutFd, StderrMode stderrMode) {
  if (argv.empty()) return Error("exec: no program");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (stderrMode == StderrMode::ToStdout) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of ours goes along (sockets libraries opened without close-on-exec, above
  // all): a program that leaves a daemon behind must not keep the agent's connections open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // Children must not inherit an ignored SIGPIPE or a blocked signal mask from us. A group of
  // its own lets a limit end the program together with everything it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int spawnError = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) return Error("fork/exec " + argv[0] + ": " + ErrnoText(spawnError));
  return static_cast<int>(pid);
}

Status ProcessRunner::Start(const std::string& name, const std::vector<std::string>&) {
  return Error("fork/exec " + name + ": this runner cannot start programs in the background");
}

Status SystemRunner::Start(const std::string& name, const std::vector<std::string>& args) {
  auto found =
      name.find('/') == std::string::npos ? FindProgram(name, std::getenv("PATH")) : std::optional<std::string>(name);
  if (!found || !isExecutableFile(*found)) return notFoundInPath(name);
  std::vector<std::string> argv{*found};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spawned = SpawnProcess(argv, -1);
  if (!spawned.Ok()) return spawned.Err();
  // Not waited for: the caller is about to exit, and init reaps the child then.
  return {};
}

bool SystemRunner::LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutableFile(name);
  return FindProgram(name, std::getenv("PATH")).has_value();
}

namespace {

// A spawned program watched to its end: its output read as it comes, its end seen in the same
// poll as the output, its time limit held.
class RunningProgram {
 public:
  RunningProgram(pid_t pid, FileDescriptor output, FileDescriptor exitFd, std::chrono::milliseconds timeout)
      : pid_(pid),
        output_(std::move(output)),
        exitFd_(std::move(exitFd)),
        timeout_(timeout),
        limited_(timeout.count() > 0),
        deadline_(std::chrono::steady_clock::now() + timeout),
        outputOpen_(output_.Get() >= 0) {
    // Reads stop at "would block", so that the end of the program is never waited for behind
    // a read.
    if (outputOpen_) ::fcntl(output_.Get(), F_SETFL, ::fcntl(output_.Get(), F_GETFL) | O_NONBLOCK);
  }

  // Until the program has ended, its output is too long, the limit is reached or it is lost.
  void WatchToEnd() {
    while (!reaped_ && !lost_ && !tooLong_) {
      if (!limited_ && !outputOpen_ && exitFd_.Get() < 0) {
        // Nothing left to watch but the end itself, and no limit to hold it to.
        waitForEnd();
        lost_ = !reaped_;
        return;
      }
      const auto waitMs = pollTimeout();
      if (!waitMs) return;
      if (!pollOnce(*waitMs)) return;
    }
  }

  // All the program wrote is in the pipe by now. A background child may hold the pipe open and
  // write on, but only what is there now is read: the call ends with the program.
  void ReadWhatIsLeft() {
    if (!reaped_ || !outputOpen_ || tooLong_) return;
    int pending = 0;
    if (::ioctl(output_.Get(), FIONREAD, &pending) != 0) pending = 0;
    auto left = static_cast<std::size_t>(std::max(pending, 0));
    while (left > 0) {
      const std::size_t before = result_.Stdout.size();
      if (!readOnce(left)) break;
      const std::size_t got = result_.Stdout.size() - before;
      if (got == 0) break;
      left -= std::min(left, got);
    }
  }

  // The whole group goes: a program's own children must not outlive a limit that ended it.
  // (Once the program is reaped its group is left alone: its number may be free again.)
  void Finish() {
    output_.Reset();
    if ((timedOut_ || tooLong_) && !reaped_) ::kill(-pid_, SIGKILL);
    if (!reaped_ && !lost_) {
      waitForEnd();
      lost_ = !reaped_;
    }
  }

  Result<ProcessResult> Outcome(const std::string& name) {
    if (timedOut_) return Error("exec: " + name + ": timed out after " + std::to_string(timeout_.count()) + "ms");
    if (tooLong_) {
      return Error("exec: " + name + ": output longer than " + std::to_string(kMaxProgramOutput) + " bytes");
    }
    // Without its status nothing is known of how the program ended; never read that as success.
    if (lost_) return Error("exec: " + name + ": child lost");
    // A program a signal ended did run: that is data for the caller, like an exit status.
    result_.ExitStatus = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    if (WIFSIGNALED(status_)) result_.Signal = WTERMSIG(status_);
    return std::move(result_);
  }

 private:
  // The poll's timeout in milliseconds (-1: none), or nothing once the limit is reached.
  std::optional<int> pollTimeout() {
    int waitMs = -1;
    if (limited_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut_ = true;
        return std::nullopt;
      }
      waitMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    if (exitFd_.Get() < 0) waitMs = waitMs < 0 ? nap_ : std::min(waitMs, nap_);
    return waitMs;
  }

  // One poll of the output and the end; false once the poll itself fails.
  bool pollOnce(int waitMs) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outputOpen_) fds[count++] = {output_.Get(), POLLIN, 0};
    if (exitFd_.Get() >= 0) fds[count++] = {exitFd_.Get(), POLLIN, 0};
    const int ready = ::poll(fds, count, waitMs);
    if (ready < 0 && errno != EINTR) {
      lost_ = true;
      return false;
    }
    // Without a pidfd the timer's period starts fine for quick tools and backs off to 50 ms.
    if (ready == 0 && exitFd_.Get() < 0) nap_ = std::min(nap_ * 2, 50);
    if (outputOpen_ && fds[0].revents != 0) outputOpen_ = readOnce(sizeof buffer_);
    if (exitFd_.Get() < 0 || (ready > 0 && fds[count - 1].revents != 0)) tryReap();
    return true;
  }

  // One read of at most want bytes; false once the output has ended or is too long.
  bool readOnce(std::size_t want) {
    const ssize_t n = ::read(output_.Get(), buffer_, std::min(want, sizeof buffer_));
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    const auto count = static_cast<std::size_t>(n);
    if (count > kMaxProgramOutput - result_.Stdout.size()) {
      tooLong_ = true;
      return false;
    }
    // Past the first block the whole limit is reserved at once: only the pages written are
    // resident, and growing by copies would hold up to three times the output meanwhile.
    if (result_.Stdout.capacity() - result_.Stdout.size() < count) {
      result_.Stdout.reserve(result_.Stdout.empty() ? sizeof buffer_ : kMaxProgramOutput);
    }
    result_.Stdout.append(buffer_, count);
    return true;
  }

  void tryReap() {
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status_, WNOHANG)) < 0 && errno == EINTR) {}
    reaped_ = done == pid_;
    lost_ = done < 0;
  }

  void waitForEnd() {
    pid_t done = 0;
    while ((done = ::waitpid(pid_, &status_, 0)) < 0 && errno == EINTR) {}
    reaped_ = done == pid_;
  }

  pid_t pid_;
  FileDescriptor output_;
  FileDescriptor exitFd_;
  std::chrono::milliseconds timeout_;
  bool limited_;
  std::chrono::steady_clock::time_point deadline_;
  bool outputOpen_;
  bool timedOut_ = false;
  bool tooLong_ = false;
  bool reaped_ = false;
  bool lost_ = false;
  int status_ = 0;
  int nap_ = 1;
  ProcessResult result_;
  char buffer_[65536];
};

// The program is run by the path found here, never searched again by the spawn (which would fall
// back to a built-in PATH and to the working directory).
Result<std::string> programPath(const std::string& name) {
  if (name.find('/') == std::string::npos) {
    auto found = FindProgram(name, std::getenv("PATH"));
    if (!found) return notFoundInPath(name);
    return std::move(*found);
  }
  if (!isExecutableFile(name)) return notFoundInPath(name);
  return name;
}

}  // namespace

Result<ProcessResult> SystemRunner::Exec(const std::string& name, const std::vector<std::string>& args,
                                         const ExecOptions& options) {
  auto path = programPath(name);
  if (!path.Ok()) return path.Err();
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
  if (options.Stdout == StdoutMode::Capture) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error("exec: " + ErrnoText(errno));
    readEnd.Reset(pipeFds[0]);
    writeEnd.Reset(pipeFds[1]);
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path.Value());
  argv.insert(argv.end(), args.begin(), args.end());
  auto spawned = SpawnProcess(argv, writeEnd.Get(), options.Stderr);
  writeEnd.Reset();
  if (!spawned.Ok()) return spawned.Err();
  const pid_t pid = spawned.Value();

  // The end of the program is seen in the same poll as its output. Without a pidfd (kernels
  // before 5.3, or a filter refusing the call) it is looked for with waitpid on a short timer.
  FileDescriptor exitFd(watch_ == ExitWatch::Pidfd ? openPidfd(pid) : -1);
  RunningProgram program(pid, std::move(readEnd), std::move(exitFd), options.Timeout);
  program.WatchToEnd();
  program.ReadWhatIsLeft();
  program.Finish();
  return program.Outcome(name);
}

}  // namespace kestrune::utils
