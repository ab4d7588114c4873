#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/utils/files.h"
#include "internal/utils/process.h"
#include "internal/utils/result.h"

namespace kestrune::utils {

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

// A read-only mapping of a whole file, for a reader that needs all of it at once (a signature
// check): the kernel pages it in and may drop it again, where a copy would stay on the heap.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view Bytes() const;

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A regular host file open for reading at given places (a log's tail, a program's header).
class ReadableFile {
 public:
  ReadableFile(FileDescriptor fd, std::string hostPath, std::uint64_t size)
      : fd_(std::move(fd)), hostPath_(std::move(hostPath)), size_(size) {}

  // The size when it was opened.
  std::uint64_t Size() const { return size_; }
  // Up to maxBytes from offset; fewer only where the file ends.
  Result<std::string> ReadAt(std::uint64_t offset, std::size_t maxBytes) const;
  // The whole file as it was opened, mapped read-only.
  Result<MappedFile> Map() const;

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

}  // namespace kestrune::utils
