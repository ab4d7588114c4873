#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/utils/files.h"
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

// The real runner: posix_spawn with an argv, standard input and error on /dev/null, the
// program in a process group of its own.
class SystemRunner : public ProcessRunner {
 public:
  bool LookPath(const std::string& name) override;
  Result<ProcessResult> Exec(const std::string& name, const std::vector<std::string>& args,
                             const ExecOptions& options = {}) override;
  Status Start(const std::string& name, const std::vector<std::string>& args) override;
};

// Starts argv[0] (a path) with standard input from /dev/null, standard output to stdoutFd (or
// /dev/null when it is -1) and standard error to /dev/null, or to standard output with
// StderrMode::ToStdout. The child leads a new process group and gets default signal handling.
Result<int> SpawnProcess(const std::vector<std::string>& argv, int stdoutFd, StderrMode stderrMode = StderrMode::Discard);

// Every host file is read under root_ ("" in production), so tests can feed a fixture tree.
enum class FileType { Regular, Directory, Symlink, Other };  // Symlink only from Lstat

struct FileInfo {
  FileType Type = FileType::Other;
  std::uint64_t Size = 0;
  mode_t Mode = 0;  // permission bits only
  uid_t Owner = 0;
  gid_t Group = 0;
  std::chrono::system_clock::time_point Modified{};
};

struct DirectoryEntry {
  std::string Name;
  bool IsDirectory = false;  // after following a symbolic link

  bool operator==(const DirectoryEntry&) const = default;
};

// A host file read without a limit of its own; the callers that know their files name a
// smaller one beside the call.
inline constexpr std::size_t kMaxHostFileBytes = 8 * 1024 * 1024;
// A directory with more entries than this is refused rather than listed.
inline constexpr std::size_t kMaxDirectoryEntries = 100000;

// A regular host file open for reading at given places (a log's tail, a program's header).
class ReadableFile {
 public:
  ReadableFile(FileDescriptor fd, std::string hostPath, std::uint64_t size)
      : fd_(std::move(fd)), hostPath_(std::move(hostPath)), size_(size) {}

  // The size when it was opened.
  std::uint64_t Size() const { return size_; }
  // Up to maxBytes from offset; fewer only where the file ends.
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t maxBytes) const;

 private:
  FileDescriptor fd_;
  std::string hostPath_;
  std::uint64_t size_;
};

// A file being written, as CreateFile made it. Going without Commit closes it unflushed and
// leaves it in place: the caller removes what it does not keep.
class WritableFile {
 public:
  WritableFile(FileDescriptor fd, std::string hostPath) : fd_(std::move(fd)), hostPath_(std::move(hostPath)) {}

  Status Write(std::string_view bytes);
  // Flushed to the disk and closed, a close error included: only then is the content safe.
  Status Commit();

 private:
  FileDescriptor fd_;
  std::string hostPath_;
};

// An exclusive advisory lock (flock) on a file, held until the object goes.
class FileLock {
 public:
  explicit FileLock(FileDescriptor fd) : fd_(std::move(fd)) {}

 private:
  FileDescriptor fd_;
};

// Every host access goes through here, under root_ ("" in production), so tests can feed a
// fixture tree. Files are opened without waiting (a FIFO never blocks a report) and only
// regular files are read.
class Host {
 public:
  Host(std::string root, ProcessRunner& runner);

  // The stateless production host: root "/" and a SystemRunner.
  static Host& System();

  std::string Path(std::string_view hostPath) const;
  const std::string& Root() const { return root_; }

  // The whole file; NotFound when it does not exist, an error when it is not a regular file
  // or holds more than maxBytes.
  Result<std::string> ReadFile(std::string_view hostPath, std::size_t maxBytes = kMaxHostFileBytes) const;
  // At most maxBytes of the file, for files whose head is all that is wanted.
  Result<std::string> ReadFileHead(std::string_view hostPath, std::size_t maxBytes) const;
  // stat(2), following symbolic links; NotFound when nothing is there.
  Result<FileInfo> Stat(std::string_view hostPath) const;
  // The entries of a directory ("." and ".." left out) in ascending byte order of their names.
  Result<std::vector<DirectoryEntry>> ListDirectory(std::string_view hostPath) const;
  // lstat(2): a symbolic link is described itself, as FileType::Symlink.
  Result<FileInfo> Lstat(std::string_view hostPath) const;
  // The text a symbolic link holds, as it is (a host path when absolute).
  Result<std::string> ReadLink(std::string_view hostPath) const;
  // The host path with every link followed and every "." and ".." gone, as realpath(3) gives
  // it; NotFound when a part is missing.
  Result<std::string> ResolvePath(std::string_view hostPath) const;
  // A regular file opened for reading at given places; refused like ReadFile.
  Result<ReadableFile> OpenFile(std::string_view hostPath) const;

  // Replaces the file whole, or creates it: written to a temporary file beside it, given the
  // old file's owner and group and exactly mode, flushed and renamed over it, so a reader sees
  // the old or the new content and a crash keeps the old one. A link is replaced at its
  // target. A file that cannot be renamed over because it is a mount point (a bind-mounted
  // file) is rewritten in place instead. A failure to set the mode is ErrorKind::Mode.
  Status WriteFile(std::string_view hostPath, std::string_view content, mode_t mode) const;
  // A new file with exactly mode, never through a link; an error when anything is there.
  Result<WritableFile> CreateFile(std::string_view hostPath, mode_t mode) const;
  // Streams a regular file into a new copy with exactly mode, flushed to the disk. Neither end
  // is followed through a link; an existing destination file is overwritten.
  Status CopyFile(std::string_view fromHostPath, std::string_view toHostPath, mode_t mode) const;
  Status Rename(std::string_view fromHostPath, std::string_view toHostPath) const;
  // Removes a file or an empty directory; NotFound when nothing is there.
  Status Remove(std::string_view hostPath) const;
  Status Chmod(std::string_view hostPath, mode_t mode) const;
  // One directory with exactly mode (umask not applied); an error when anything is there.
  Status Mkdir(std::string_view hostPath, mode_t mode) const;
  // mkdir -p -m mode: each directory made gets exactly mode, existing ones are left alone.
  Status MkdirAll(std::string_view hostPath, mode_t mode) const;
  // Waits for the exclusive lock of the file, which is created with mode if missing (never
  // through a link).
  Result<FileLock> LockFile(std::string_view hostPath, mode_t mode) const;

  ProcessRunner& Runner() const { return runner_; }

 private:
  std::string root_;
  ProcessRunner& runner_;
};

// strerror text of an errno value, thread-safe.
std::string ErrnoText(int errnum);

}  // namespace kestrune::utils
