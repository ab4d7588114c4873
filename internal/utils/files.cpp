/*
 * Wraps the system calls for filesystem sizes and directory creation, turning errno into an Error
 * that names the call and the path, and splits paths as plain text without touching the disk.
 */
#include "internal/utils/files.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>

#include "internal/utils/host.h"

namespace kestrune::utils {
namespace {

Error mkdirError(const std::string& dir, int errnum) { return Error("mkdir " + dir + ": " + ErrnoText(errnum)); }

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<StatfsInfo> Statfs(const std::string& path) {
  struct statfs data {};
  int rc = 0;
  do {
    rc = ::statfs(path.c_str(), &data);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved at once, since building the message may change errno.
    const int errnum = errno;
    return Error("statfs " + path + ": " + ErrnoText(errnum),
                 errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
  }
  // The block counts are in fragment units; f_bsize is only the preferred I/O size, which
  // differs on some network filesystems.
  const auto unit = data.f_frsize != 0 ? data.f_frsize : data.f_bsize;
  return StatfsInfo{static_cast<std::uint64_t>(unit), static_cast<std::uint64_t>(data.f_blocks),
                    static_cast<std::uint64_t>(data.f_bfree), static_cast<std::uint64_t>(data.f_bavail)};
}

std::string DirectoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (isDirectory(path)) return {};
  std::size_t end = 0;
  while (end < path.size()) {
    // Each round ends one component further: "/a/b" tries "/a", then "/a/b". A doubled or trailing
    // slash only repeats a directory that exists by then.
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(0, end);
    if (dir.find_first_not_of('/') == std::string::npos) continue;
    if (::mkdir(dir.c_str(), mode) == 0) {
      // mkdir cuts the mode by the umask, chmod does not.
      if (::chmod(dir.c_str(), mode) != 0) return mkdirError(dir, errno);
      continue;
    }
    const int mkdirErrno = errno;
    if (mkdirErrno != EEXIST) return mkdirError(dir, mkdirErrno);
    // EEXIST also comes for a plain file, which cannot hold the rest of the path; a link to a
    // directory passes, as stat follows it.
    if (!isDirectory(dir)) return mkdirError(dir, ENOTDIR);
  }
  // An empty path skips the loop and would otherwise count as created.
  if (path.empty()) return mkdirError(path, ENOENT);
  return {};
}

}  // namespace kestrune::utils
