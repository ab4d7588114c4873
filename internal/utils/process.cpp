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

Result<ProcessResult> SystemRunner::Exec(const std::string& name, const std::vector<std::string>& args,
                                         const ExecOptions& options) {
  // The program is run by the path found here, never searched again by the spawn (which
  // would fall back to a built-in PATH and to the working directory).
  std::string path = name;
  if (name.find('/') == std::string::npos) {
    auto found = FindProgram(name, std::getenv("PATH"));
    if (!found) return notFoundInPath(name);
    path = std::move(*found);
  } else if (!isExecutableFile(name)) {
    return notFoundInPath(name);
  }

  const bool capture = options.Stdout == StdoutMode::Capture;
  FileDescriptor readEnd;
  FileDescriptor writeEnd;
  if (capture) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error("exec: " + ErrnoText(errno));
    readEnd.Reset(pipeFds[0]);
    writeEnd.Reset(pipeFds[1]);
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  auto spawned = SpawnProcess(argv, writeEnd.Get(), options.Stderr);
  writeEnd.Reset();
  if (!spawned.Ok()) return spawned.Err();
  const pid_t pid = spawned.Value();

  const auto timeout = options.Timeout;
  const bool limited = timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The end of the program is seen in the same poll as its output. Without a pidfd (kernels
  // before 5.3, or a filter refusing the call) it is looked for with waitpid on a short timer.
  FileDescriptor exitFd(watch_ == ExitWatch::Pidfd ? openPidfd(pid) : -1);
  bool outputOpen = capture;
  // Reads stop at "would block", so that the end of the program is never waited for behind
  // a read.
  if (capture) ::fcntl(readEnd.Get(), F_SETFL, ::fcntl(readEnd.Get(), F_GETFL) | O_NONBLOCK);

  bool timedOut = false;
  bool tooLong = false;
  bool reaped = false;
  bool lost = false;
  int status = 0;
  ProcessResult result;
  char buffer[65536];
  // One read of at most want bytes; false once the output has ended or is too long.
  const auto readOnce = [&](std::size_t want) {
    const ssize_t n = ::read(readEnd.Get(), buffer, std::min(want, sizeof buffer));
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    const auto count = static_cast<std::size_t>(n);
    if (count > kMaxProgramOutput - result.Stdout.size()) {
      tooLong = true;
      return false;
    }
    // Past the first block the whole limit is reserved at once: only the pages written are
    // resident, and growing by copies would hold up to three times the output meanwhile.
    if (result.Stdout.capacity() - result.Stdout.size() < count) {
      result.Stdout.reserve(result.Stdout.empty() ? sizeof buffer : kMaxProgramOutput);
    }
    result.Stdout.append(buffer, count);
    return true;
  };
  const auto tryReap = [&] {
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {}
    reaped = done == pid;
    lost = done < 0;
  };
  // The timer's period starts fine for quick tools and backs off to 50 ms for long ones.
  int nap = 1;
  while (!reaped && !lost && !tooLong) {
    if (!limited && !outputOpen && exitFd.Get() < 0) {
      // Nothing left to watch but the end itself, and no limit to hold it to.
      pid_t done = 0;
      while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
      reaped = done == pid;
      lost = !reaped;
      break;
    }
    int waitMs = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      waitMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    if (exitFd.Get() < 0) waitMs = waitMs < 0 ? nap : std::min(waitMs, nap);
    pollfd fds[2];
    nfds_t count = 0;
    if (outputOpen) fds[count++] = {readEnd.Get(), POLLIN, 0};
    if (exitFd.Get() >= 0) fds[count++] = {exitFd.Get(), POLLIN, 0};
    const int ready = ::poll(fds, count, waitMs);
    if (ready < 0 && errno != EINTR) {
      lost = true;
      break;
    }
    if (ready == 0 && exitFd.Get() < 0) nap = std::min(nap * 2, 50);
    if (outputOpen && fds[0].revents != 0) outputOpen = readOnce(sizeof buffer);
    if (exitFd.Get() < 0 || (ready > 0 && fds[count - 1].revents != 0)) tryReap();
  }
  if (reaped && outputOpen && !tooLong) {
    // All the program wrote is in the pipe by now. A background child may hold the pipe open
    // and write on, but only what is there now is read: the call ends with the program.
    int pending = 0;
    if (::ioctl(readEnd.Get(), FIONREAD, &pending) != 0) pending = 0;
    auto left = static_cast<std::size_t>(std::max(pending, 0));
    while (left > 0) {
      const std::size_t before = result.Stdout.size();
      if (!readOnce(left)) break;
      const std::size_t got = result.Stdout.size() - before;
      if (got == 0) break;
      left -= std::min(left, got);
    }
  }
  readEnd.Reset();
  // The whole group goes: a program's own children must not outlive a limit that ended it.
  // (Once the program is reaped its group is left alone: its number may be free again.)
  if ((timedOut || tooLong) && !reaped) ::kill(-pid, SIGKILL);
  if (!reaped && !lost) {
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
    lost = done < 0;
  }
  if (timedOut) return Error("exec: " + name + ": timed out after " + std::to_string(timeout.count()) + "ms");
  if (tooLong) {
    return Error("exec: " + name + ": output longer than " + std::to_string(kMaxProgramOutput) + " bytes");
  }
  // Without its status nothing is known of how the program ended; never read that as success.
  if (lost) return Error("exec: " + name + ": child lost");
  // A program a signal ended did run: that is data for the caller, like an exit status.
  result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  return result;
}

}  // namespace kestrune::utils
