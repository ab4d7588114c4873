#include "internal/utils/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/utils/files.h"

extern char** environ;

namespace kestrune::utils {
namespace {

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
  auto found = name.find('/') == std::string::npos ? FindProgram(name, std::getenv("PATH"))
                                                   : std::optional<std::string>(name);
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
  bool timedOut = false;
  bool tooLong = false;
  ProcessResult result;
  char buffer[65536];
  while (capture) {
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
    const auto count = static_cast<std::size_t>(n);
    if (count > kMaxProgramOutput - result.Stdout.size()) {
      tooLong = true;
      break;
    }
    // Past the first block the whole limit is reserved at once: only the pages written are
    // resident, and growing by copies would hold up to three times the output meanwhile.
    if (result.Stdout.capacity() - result.Stdout.size() < count) {
      result.Stdout.reserve(result.Stdout.empty() ? sizeof buffer : kMaxProgramOutput);
    }
    result.Stdout.append(buffer, count);
  }
  readEnd.Reset();
  int status = 0;
  bool reaped = false;
  bool lost = false;
  // A child can close its output and go on running, so the deadline still holds after EOF.
  // The polling starts fine for quick tools and backs off to 50 ms for long ones.
  std::chrono::microseconds nap(1000);
  while (limited && !timedOut && !tooLong) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
      break;
    }
    if (done < 0 && errno != EINTR) {
      lost = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    ::usleep(static_cast<useconds_t>(nap.count()));
    nap = std::min(nap * 2, std::chrono::microseconds(50000));
  }
  // The whole group goes: a program's own children must not outlive a limit that ended it.
  if (timedOut || tooLong) ::kill(-pid, SIGKILL);
  if (!reaped && !lost) {
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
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

namespace {

// Opens a host file for reading without waiting for a FIFO's writer or taking a terminal, and
// refuses, on the opened descriptor, anything but a regular file.
Result<int> openRegular(const std::string& path, std::string_view hostPath, struct stat& st) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fileError(hostPath, errno);
  const auto refuse = [&](const std::string& reason) {
    ::close(fd);
    return Error("read " + std::string(hostPath) + ": " + reason);
  };
  if (::fstat(fd, &st) != 0) return refuse(ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return refuse(ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  return fd;
}

enum class PastLimit { Fail, Cut };

Result<std::string> readRegular(const std::string& path, std::string_view hostPath, std::size_t maxBytes,
                                PastLimit past) {
  struct stat st {};
  auto opened = openRegular(path, hostPath, st);
  if (!opened.Ok()) return opened.Err();
  FileDescriptor fd(opened.Value());
  const auto tooLarge = [&] {
    return Error("read " + std::string(hostPath) + ": larger than " + std::to_string(maxBytes) + " bytes");
  };
  const auto announced = static_cast<std::uint64_t>(st.st_size);
  if (past == PastLimit::Fail && announced > maxBytes) return tooLarge();
  std::string content;
  // /proc and /sys files announce no size, so the limit is also checked as they are read.
  content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, maxBytes)));
  const std::size_t cap = past == PastLimit::Fail && maxBytes != static_cast<std::size_t>(-1) ? maxBytes + 1 : maxBytes;
  char buffer[65536];
  while (content.size() < cap) {
    const std::size_t want = std::min(sizeof buffer, cap - content.size());
    const ssize_t n = ::read(fd.Get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + std::string(hostPath) + ": " + ErrnoText(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (past == PastLimit::Fail && content.size() > maxBytes) return tooLarge();
  return content;
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo infoOf(const struct stat& st) {
  const auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileInfo{typeOf(st.st_mode), static_cast<std::uint64_t>(st.st_size), st.st_mode & 07777, st.st_uid,
                  st.st_gid,
                  std::chrono::system_clock::time_point(
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(modified))};
}

Error pathError(std::string_view step, std::string_view hostPath, int errnum, ErrorKind kind = ErrorKind::Other) {
  return Error(std::string(step) + " " + std::string(hostPath) + ": " + ErrnoText(errnum),
               errnum == ENOENT ? ErrorKind::NotFound : kind);
}

Status writeAll(int fd, std::string_view rest, std::string_view hostPath) {
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", hostPath, errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status syncAndClose(FileDescriptor& fd, std::string_view hostPath) {
  if (::fsync(fd.Get()) != 0) return pathError("sync", hostPath, errno);
  if (::close(fd.Release()) != 0) return pathError("close", hostPath, errno);
  return {};
}

// For a file that cannot be replaced by a rename (a bind mount, common in containers): its
// content is rewritten through the existing inode, which keeps its owner. The mode is set
// first, so the new content is never readable by more than it should be.
Status rewriteInPlace(const std::string& path, std::string_view hostPath, std::string_view content, mode_t mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Get() < 0) return pathError("open", hostPath, errno);
  if (::fchmod(fd.Get(), mode) != 0) return pathError("chmod", hostPath, errno, ErrorKind::Mode);
  // The space first: a full disk then fails before any byte of the old file has changed.
  if (!content.empty()) {
    if (const int error = ::posix_fallocate(fd.Get(), 0, static_cast<off_t>(content.size()));
        error != 0 && error != EOPNOTSUPP && error != EINVAL) {
      return pathError("allocate", hostPath, error);
    }
  }
  if (auto written = writeAll(fd.Get(), content, hostPath); !written.Ok()) return written;
  if (::ftruncate(fd.Get(), static_cast<off_t>(content.size())) != 0) return pathError("truncate", hostPath, errno);
  return syncAndClose(fd, hostPath);
}

// Opens a file for writing without following a link or waiting for a FIFO's reader, and
// refuses, on the opened descriptor, anything but a regular file.
Result<FileDescriptor> openForWriting(const std::string& path, std::string_view hostPath, int flags, mode_t mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | flags, mode));
  if (fd.Get() < 0) return pathError("open", hostPath, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return pathError("stat", hostPath, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + std::string(hostPath) + ": not a regular file");
  return fd;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::string> Host::ReadFile(std::string_view hostPath, std::size_t maxBytes) const {
  return readRegular(Path(hostPath), hostPath, maxBytes, PastLimit::Fail);
}

Result<std::string> Host::ReadFileHead(std::string_view hostPath, std::size_t maxBytes) const {
  return readRegular(Path(hostPath), hostPath, maxBytes, PastLimit::Cut);
}

Result<FileInfo> Host::Stat(std::string_view hostPath) const {
  struct stat st {};
  if (::stat(Path(hostPath).c_str(), &st) != 0) return pathError("stat", hostPath, errno);
  return infoOf(st);
}

Result<FileInfo> Host::Lstat(std::string_view hostPath) const {
  struct stat st {};
  if (::lstat(Path(hostPath).c_str(), &st) != 0) return pathError("lstat", hostPath, errno);
  return infoOf(st);
}

Result<std::string> Host::ReadLink(std::string_view hostPath) const {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(Path(hostPath).c_str(), buffer, sizeof buffer);
  if (n < 0) return pathError("readlink", hostPath, errno);
  if (static_cast<std::size_t>(n) == sizeof buffer) return pathError("readlink", hostPath, ENAMETOOLONG);
  return std::string(buffer, static_cast<std::size_t>(n));
}

Result<std::string> Host::ResolvePath(std::string_view hostPath) const {
  char buffer[PATH_MAX];
  if (::realpath(Path(hostPath).c_str(), buffer) == nullptr) return pathError("realpath", hostPath, errno);
  std::string_view resolved = buffer;
  if (root_.empty()) return std::string(resolved);
  // An absolute link leads out of a fixture root; that path has no name on this host.
  if (resolved.substr(0, root_.size()) != root_ || (resolved.size() > root_.size() && resolved[root_.size()] != '/')) {
    return Error("realpath " + std::string(hostPath) + ": leads out of the host root");
  }
  resolved.remove_prefix(root_.size());
  return resolved.empty() ? std::string("/") : std::string(resolved);
}

Result<ReadableFile> Host::OpenFile(std::string_view hostPath) const {
  struct stat st {};
  auto opened = openRegular(Path(hostPath), hostPath, st);
  if (!opened.Ok()) return opened.Err();
  return ReadableFile(FileDescriptor(opened.Value()), std::string(hostPath), static_cast<std::uint64_t>(st.st_size));
}

Result<std::string> ReadableFile::ReadAt(std::uint64_t offset, std::size_t maxBytes) const {
  std::string content(maxBytes, '\0');
  std::size_t got = 0;
  while (got < maxBytes) {
    const ssize_t n = ::pread(fd_.Get(), content.data() + got, maxBytes - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", hostPath_, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

Status WritableFile::Write(std::string_view bytes) { return writeAll(fd_.Get(), bytes, hostPath_); }

Status WritableFile::Commit() { return syncAndClose(fd_, hostPath_); }

Status Host::WriteFile(std::string_view hostPath, std::string_view content, mode_t mode) const {
  std::string target(hostPath);
  if (const auto link = Lstat(hostPath); link.Ok() && link.Value().Type == FileType::Symlink) {
    // A dangling link is replaced by the file itself.
    if (auto resolved = ResolvePath(hostPath); resolved.Ok()) target = std::move(resolved.Value());
  }
  const std::string path = Path(target);
  const auto old = Stat(target);
  const bool exists = old.Ok() && old.Value().Type == FileType::Regular;
  std::string temporary = DirectoryOf(path) + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // created with mode 0600
  if (fd.Get() < 0) return pathError("open", hostPath, errno);
  const auto fail = [&](const Error& error) {
    fd.Reset();
    ::unlink(temporary.c_str());
    return error;
  };
  if (auto written = writeAll(fd.Get(), content, hostPath); !written.Ok()) return fail(written.Err());
  if (exists && (old.Value().Owner != ::geteuid() || old.Value().Group != ::getegid()) &&
      ::fchown(fd.Get(), old.Value().Owner, old.Value().Group) != 0) {
    return fail(pathError("chown", hostPath, errno));
  }
  if (::fchmod(fd.Get(), mode) != 0) return fail(pathError("chmod", hostPath, errno, ErrorKind::Mode));
  if (auto closed = syncAndClose(fd, hostPath); !closed.Ok()) return fail(closed.Err());
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(temporary.c_str());
    if (exists && (errnum == EBUSY || errnum == EXDEV)) return rewriteInPlace(path, hostPath, content, mode);
    return pathError("rename", hostPath, errnum);
  }
  return {};
}

Result<WritableFile> Host::CreateFile(std::string_view hostPath, mode_t mode) const {
  const std::string path = Path(hostPath);
  auto opened = openForWriting(path, hostPath, O_CREAT | O_EXCL, mode);
  if (!opened.Ok()) return opened.Err();
  // The mode asked for, whatever the umask.
  if (::fchmod(opened.Value().Get(), mode) != 0) {
    const int errnum = errno;
    ::unlink(path.c_str());
    return pathError("chmod", hostPath, errnum, ErrorKind::Mode);
  }
  return WritableFile(std::move(opened.Value()), std::string(hostPath));
}

Status Host::CopyFile(std::string_view fromHostPath, std::string_view toHostPath, mode_t mode) const {
  struct stat st {};
  const std::string from = Path(fromHostPath);
  const int sourceFd = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (sourceFd < 0) return pathError("open", fromHostPath, errno);
  FileDescriptor source(sourceFd);
  if (::fstat(source.Get(), &st) != 0) return pathError("stat", fromHostPath, errno);
  if (!S_ISREG(st.st_mode)) return Error("read " + std::string(fromHostPath) + ": not a regular file");
  auto opened = openForWriting(Path(toHostPath), toHostPath, O_CREAT, mode);
  if (!opened.Ok()) return opened.Err();
  FileDescriptor destination = std::move(opened.Value());
  if (::fchmod(destination.Get(), mode) != 0) return pathError("chmod", toHostPath, errno, ErrorKind::Mode);
  if (::ftruncate(destination.Get(), 0) != 0) return pathError("truncate", toHostPath, errno);
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(source.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", fromHostPath, errno);
    if (n == 0) break;
    if (auto written = writeAll(destination.Get(), std::string_view(buffer, static_cast<std::size_t>(n)), toHostPath);
        !written.Ok()) {
      return written;
    }
  }
  return syncAndClose(destination, toHostPath);
}

Status Host::Rename(std::string_view fromHostPath, std::string_view toHostPath) const {
  if (::rename(Path(fromHostPath).c_str(), Path(toHostPath).c_str()) != 0) {
    return pathError("rename " + std::string(fromHostPath), toHostPath, errno);
  }
  return {};
}

Status Host::Remove(std::string_view hostPath) const {
  const std::string path = Path(hostPath);
  if (::unlink(path.c_str()) == 0) return {};
  int errnum = errno;
  if (errnum == EISDIR) {
    if (::rmdir(path.c_str()) == 0) return {};
    errnum = errno;
  }
  return pathError("remove", hostPath, errnum);
}

Status Host::Chmod(std::string_view hostPath, mode_t mode) const {
  if (::chmod(Path(hostPath).c_str(), mode) != 0) return pathError("chmod", hostPath, errno, ErrorKind::Mode);
  return {};
}

Status Host::Mkdir(std::string_view hostPath, mode_t mode) const {
  const std::string path = Path(hostPath);
  if (::mkdir(path.c_str(), mode) != 0) return pathError("mkdir", hostPath, errno);
  // The mode asked for, whatever the umask.
  if (::chmod(path.c_str(), mode) != 0) return pathError("chmod", hostPath, errno, ErrorKind::Mode);
  return {};
}

Result<FileLock> Host::LockFile(std::string_view hostPath, mode_t mode) const {
  auto opened = openForWriting(Path(hostPath), hostPath, O_CREAT, mode);
  if (!opened.Ok()) return opened.Err();
  while (::flock(opened.Value().Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return pathError("flock", hostPath, errno);
  }
  return FileLock(std::move(opened.Value()));
}

Result<std::vector<DirectoryEntry>> Host::ListDirectory(std::string_view hostPath) const {
  const int fd = ::open(Path(hostPath).c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fileError(hostPath, errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (dir == nullptr) {
    const int errnum = errno;
    ::close(fd);
    return fileError(hostPath, errnum);
  }
  std::vector<DirectoryEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Error("readdir " + std::string(hostPath) + ": " + ErrnoText(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entries.size() >= kMaxDirectoryEntries) {
      return Error("readdir " + std::string(hostPath) + ": more than " + std::to_string(kMaxDirectoryEntries) +
                   " entries");
    }
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDirectory = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDirectory});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.Name < b.Name; });
  return entries;
}

Status Host::MkdirAll(std::string_view hostPath, mode_t mode) const { return utils::MkdirAll(Path(hostPath), mode); }

}  // namespace kestrune::utils
