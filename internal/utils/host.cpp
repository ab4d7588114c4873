#include "internal/utils/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kestrune::utils {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Reset(); }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Error notFoundInPath(const std::string& name) {
  return Error("exec: \"" + name + "\": executable file not found in $PATH", ErrorKind::NotFound);
}

Error fileError(std::string_view path, int errnum) {
  return Error("open " + std::string(path) + ": " + ErrnoText(errnum),
               errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in buffer.
  return ::strerror_r(errnum, buffer, sizeof buffer);
}

Result<std::string> ProcessRunner::Output(const std::string& name, const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout) {
  auto result = Exec(name, args, timeout);
  if (!result.Ok()) return result.Err();
  if (result.Value().Signal != 0) return Error(std::string("signal: ") + ::strsignal(result.Value().Signal));
  if (result.Value().ExitStatus != 0) {
    return Error("exit status " + std::to_string(result.Value().ExitStatus));
  }
  return std::move(result.Value().Stdout);
}

Status ProcessRunner::Run(const std::string& name, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout) {
  auto result = Output(name, args, timeout);
  if (!result.Ok()) return result.Err();
  return {};
}

bool SystemRunner::LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutableFile(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (isExecutableFile(dir + "/" + name)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

Result<ProcessResult> SystemRunner::Exec(const std::string& name, const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout) {
  // posix_spawnp reports a missing program only through the child's exit status 127,
  // which a real program may also return, so look it up first.
  if (!LookPath(name)) return notFoundInPath(name);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error("exec: " + ErrnoText(errno));
  FileDescriptor readEnd(pipeFds[0]);
  FileDescriptor writeEnd(pipeFds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // Children must not inherit an ignored SIGPIPE or a blocked signal mask from us.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawnError = ::posix_spawnp(&pid, name.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  writeEnd.Reset();
  if (spawnError != 0) return Error("fork/exec " + name + ": " + ErrnoText(spawnError));

  const bool limited = timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  ProcessResult result;
  char buffer[65536];
  while (true) {
    int waitMs = -1;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timedOut = true;
        break;
      }
      waitMs = static_cast<int>(left.count());
    }
    pollfd fd{readEnd.Get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, waitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline check above ends the loop
    const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.Stdout.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  // A child can close its output and go on running, so the deadline still holds after EOF.
  while (limited && !timedOut) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    ::usleep(1000);
  }
  if (timedOut) ::kill(pid, SIGKILL);
  if (!limited || timedOut) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timedOut) return Error("exec: " + name + ": timed out after " + std::to_string(timeout.count()) + "ms");
  // A program a signal ended did run: that is data for the caller, like an exit status.
  result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  return result;
}

Host::Host(std::string root, ProcessRunner& runner) : root_(std::move(root)), runner_(runner) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

Host& Host::System() {
  static SystemRunner runner;
  static Host host("/", runner);
  return host;
}

std::string Host::Path(std::string_view hostPath) const {
  std::string path = root_;
  path += hostPath;
  return path;
}

Result<std::string> Host::ReadFile(std::string_view hostPath) const {
  return ReadFileLimited(hostPath, static_cast<std::size_t>(-1));
}

Result<std::string> Host::ReadFileLimited(std::string_view hostPath, std::size_t maxBytes) const {
  const std::string path = Path(hostPath);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return fileError(hostPath, errno);
  std::string content;
  char buffer[65536];
  while (content.size() < maxBytes) {
    const std::size_t want = std::min(sizeof buffer, maxBytes - content.size());
    const ssize_t n = ::read(fd.Get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + std::string(hostPath) + ": " + ErrnoText(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace kestrune::utils
