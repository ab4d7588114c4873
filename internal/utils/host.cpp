/*
 * Reads, writes and lists files named by host paths, which Path places under a root directory, so
 * the same code serves the live system and a fixture tree. Whole and partial reads go through
 * openRegular, while CreateFile, CopyFile and LockFile open their file with openForWriting; both
 * judge the opened descriptor. WriteFile instead fills a temporary file and renames it over the
 * target, with rewriteInPlace as the fallback. pathError words a failure with the host path and
 * picks its kind from errno.
 */
#include "internal/utils/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "internal/utils/files.h"

namespace kestrune::utils {
namespace {

Error fileError(std::string_view path, int errnum) {
  return Error("open " + std::string(path) + ": " + ErrnoText(errnum),
               errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

}  // namespace

// Trailing slashes go because host paths must bring their own leading one: "/" becomes empty, so
// Path("/etc/hosts") stays "/etc/hosts", and a root "/tmp/r/" gives "/tmp/r/etc/hosts".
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

// Fail reports a file larger than the limit as an error; Cut returns its first maxBytes bytes.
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
  // One byte past the limit is enough to prove a file too large: with a limit of 10, reading stops
  // at 11 bytes, while a file of exactly 10 ends first and passes. The largest size_t is left
  // alone, as adding 1 would wrap it to 0 and read nothing.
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
  return FileInfo{
      typeOf(st.st_mode),
      static_cast<std::uint64_t>(st.st_size),
      st.st_mode & 07777,
      st.st_uid,
      st.st_gid,
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(modified))};
}

// ENOENT wins over any kind the caller passes, but the permission errors replace only Other: a
// chmod refused with EPERM stays ErrorKind::Mode when the caller asked for it.
Error pathError(std::string_view step, std::string_view hostPath, int errnum, ErrorKind kind = ErrorKind::Other) {
  if (errnum == ENOENT) kind = ErrorKind::NotFound;
  if (kind == ErrorKind::Other && (errnum == EACCES || errnum == EPERM)) kind = ErrorKind::Permission;
  return Error(std::string(step) + " " + std::string(hostPath) + ": " + ErrnoText(errnum), kind);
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

// Write errors that the kernel held back can surface at fsync or close, so both are checked. After
// a failed fsync the descriptor still belongs to fd, whose owner closes it.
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
    // posix_fallocate returns its error instead of setting errno. EOPNOTSUPP and EINVAL are how a
    // filesystem says that it cannot reserve space, and writing then goes on without it.
    if (const int error = ::posix_fallocate(fd.Get(), 0, static_cast<off_t>(content.size()));
        error != 0 && error != EOPNOTSUPP && error != EINVAL) {
      return pathError("allocate", hostPath, error);
    }
  }
  if (auto written = writeAll(fd.Get(), content, hostPath); !written.Ok()) return written;
  // Cuts off what is left of a longer old file: 4 new bytes over 10 old ones would otherwise keep
  // 6 of them.
  if (::ftruncate(fd.Get(), static_cast<off_t>(content.size())) != 0) return pathError("truncate", hostPath, errno);
  return syncAndClose(fd, hostPath);
}

// Opens a file for writing without following a link or waiting for a FIFO's reader, and
// refuses, on the opened descriptor, anything but a regular file.
Result<FileDescriptor> openForWriting(const std::string& path, std::string_view hostPath, int flags, mode_t mode) {
  // The umask still narrows mode for a new file, and an existing one keeps its own; CreateFile and
  // CopyFile set it with fchmod afterwards. No caller passes O_TRUNC, so nothing is lost before
  // the type check.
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
  // readlink neither ends the text with a null byte nor reports a cut, so a completely filled
  // buffer is treated as a target too long.
  if (static_cast<std::size_t>(n) == sizeof buffer) return pathError("readlink", hostPath, ENAMETOOLONG);
  return std::string(buffer, static_cast<std::size_t>(n));
}

Result<std::string> Host::ResolvePath(std::string_view hostPath) const {
  char buffer[PATH_MAX];
  // realpath needs every component to exist, so a dangling link fails here with NotFound.
  if (::realpath(Path(hostPath).c_str(), buffer) == nullptr) return pathError("realpath", hostPath, errno);
  std::string_view resolved = buffer;
  if (root_.empty()) return std::string(resolved);
  // An absolute link leads out of a fixture root; that path has no name on this host.
  if (resolved.substr(0, root_.size()) != root_ || (resolved.size() > root_.size() && resolved[root_.size()] != '/')) {
    return Error("realpath " + std::string(hostPath) + ": leads out of the host root");
  }
  // With root "/tmp/r", "/tmp/r/etc/x" becomes "/etc/x" and the root itself "/"; "/tmp/r2/x" was
  // turned away above, since a slash must follow the root.
  resolved.remove_prefix(root_.size());
  return resolved.empty() ? std::string("/") : std::string(resolved);
}

Result<ReadableFile> Host::OpenFile(std::string_view hostPath) const {
  struct stat st {};
  auto opened = openRegular(Path(hostPath), hostPath, st);
  if (!opened.Ok()) return opened.Err();
  return ReadableFile(FileDescriptor(opened.Value()), std::string(hostPath), static_cast<std::uint64_t>(st.st_size));
}

// pread takes the position with each call and leaves the descriptor's own untouched, so reads at
// different offsets do not disturb each other. An offset at or past the end gives an empty string.
Result<std::string> ReadableFile::ReadAt(std::uint64_t offset, std::size_t maxBytes) const {
  std::string content;
  // The size at the open is only a hint: the file may have grown since.
  const std::uint64_t expected = size_ > offset ? size_ - offset : 0;
  content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, maxBytes)));
  char buffer[65536];
  while (content.size() < maxBytes) {
    const std::size_t want = std::min(sizeof buffer, maxBytes - content.size());
    const ssize_t n = ::pread(fd_.Get(), buffer, want, static_cast<off_t>(offset + content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", hostPath_, errno);
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

std::string_view MappedFile::Bytes() const {
  return data_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_);
}

Result<MappedFile> ReadableFile::Map() const {
  if (size_ > std::numeric_limits<std::size_t>::max()) return Error("map " + hostPath_ + ": too large to map");
  // mmap refuses a length of zero, so an empty file becomes a MappedFile without a mapping and
  // with an empty view.
  if (size_ == 0) return MappedFile();
  const auto size = static_cast<std::size_t>(size_);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_.Get(), 0);
  if (data == MAP_FAILED) return pathError("map", hostPath_, errno);
  (void)::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(data, size);
}

Status WritableFile::Write(std::string_view bytes) { return writeAll(fd_.Get(), bytes, hostPath_); }

// Must be the last call: on success the descriptor is given up and a further Write has nothing to
// write to.
Status WritableFile::Commit() { return syncAndClose(fd_, hostPath_); }

// Readers see either the whole old file or the whole new one, because the content is finished
// under a temporary name and put in place by a single rename. An error before the rename leaves
// the old file untouched.
Status Host::WriteFile(std::string_view hostPath, std::string_view content, mode_t mode) const {
  std::string target(hostPath);
  // A rename onto a link would replace the link, so the file it resolves to becomes the target and
  // the link stays.
  if (const auto link = Lstat(hostPath); link.Ok() && link.Value().Type == FileType::Symlink) {
    // A dangling link is replaced by the file itself.
    if (auto resolved = ResolvePath(hostPath); resolved.Ok()) target = std::move(resolved.Value());
  }
  const std::string path = Path(target);
  const auto old = Stat(target);
  const bool exists = old.Ok() && old.Value().Type == FileType::Regular;
  // In the same directory, as rename cannot cross filesystems: "/etc/a.yml" is prepared as
  // "/etc/.a.yml.XXXXXX", whose X's mkostemp overwrites in this string with the name it chose.
  std::string temporary = DirectoryOf(path) + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // created with mode 0600
  if (fd.Get() < 0) return pathError("open", hostPath, errno);
  // Removes the temporary file when a step before the rename fails; Reset does nothing if the
  // close was already tried.
  const auto fail = [&](const Error& error) {
    fd.Reset();
    ::unlink(temporary.c_str());
    return error;
  };
  if (auto written = writeAll(fd.Get(), content, hostPath); !written.Ok()) return fail(written.Err());
  // The rename brings in a new inode, so the old owner and group are carried over first; a failure
  // gives up the write rather than changing them.
  if (exists && (old.Value().Owner != ::geteuid() || old.Value().Group != ::getegid()) &&
      ::fchown(fd.Get(), old.Value().Owner, old.Value().Group) != 0) {
    return fail(pathError("chown", hostPath, errno));
  }
  // After fchown, which may clear setuid and setgid bits.
  if (::fchmod(fd.Get(), mode) != 0) return fail(pathError("chmod", hostPath, errno, ErrorKind::Mode));
  // Synced before the rename, so that after a crash the name does not lead to content that never
  // reached the disk.
  if (auto closed = syncAndClose(fd, hostPath); !closed.Ok()) return fail(closed.Err());
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(temporary.c_str());
    // A bind-mounted file cannot be renamed over, which shows as EBUSY or EXDEV. This path is not
    // atomic: an error while writing can leave old and new bytes mixed.
    if (exists && (errnum == EBUSY || errnum == EXDEV)) return rewriteInPlace(path, hostPath, content, mode);
    return pathError("rename", hostPath, errnum);
  }
  return {};
}

Result<WritableFile> Host::CreateFile(std::string_view hostPath, mode_t mode) const {
  const std::string path = Path(hostPath);
  // O_EXCL makes an existing name an error, so the unlink below is meant for a file made here, not
  // one that was there before.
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

// Writes through the existing destination if there is one, so a failure part way leaves it
// incomplete; WriteFile is the one that replaces a file as a whole.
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
  // unlink reports EISDIR for a directory on Linux; rmdir then removes it only if it is empty, and
  // its own error is the one reported.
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
  // Waits without a time limit until the lock is free, starting again after a signal. The lock
  // belongs to this open of the file, so a second LockFile on the same path waits even within one
  // process.
  while (::flock(opened.Value().Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return pathError("flock", hostPath, errno);
  }
  return FileLock(std::move(opened.Value()));
}

Result<std::vector<DirectoryEntry>> Host::ListDirectory(std::string_view hostPath) const {
  const int fd = ::open(Path(hostPath).c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fileError(hostPath, errno);
  // On success dir owns fd and closes it; on failure fd is still ours to close.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (dir == nullptr) {
    const int errnum = errno;
    ::close(fd);
    return fileError(hostPath, errnum);
  }
  std::vector<DirectoryEntry> entries;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call; the fstatat below may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Error("readdir " + std::string(hostPath) + ": " + ErrnoText(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Checked before adding, so exactly kMaxDirectoryEntries entries still pass and one more fails
    // the whole listing instead of shortening it.
    if (entries.size() >= kMaxDirectoryEntries) {
      return Error("readdir " + std::string(hostPath) + ": more than " + std::to_string(kMaxDirectoryEntries) +
                   " entries");
    }
    bool isDirectory = entry->d_type == DT_DIR;
    // Links, and entries whose filesystem gives no type, need a stat. It follows links, so a link
    // to a directory counts as one and a dangling link does not.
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

// Works on the rooted path, so a missing root is created as well and errors name the full path,
// not the host path.
Status Host::MkdirAll(std::string_view hostPath, mode_t mode) const { return utils::MkdirAll(Path(hostPath), mode); }

}  // namespace kestrune::utils
