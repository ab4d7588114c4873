#include "internal/utils/files.h"

#include <sys/stat.h>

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
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(0, end);
    if (dir.find_first_not_of('/') == std::string::npos) continue;
    if (::mkdir(dir.c_str(), mode) == 0) {
      if (::chmod(dir.c_str(), mode) != 0) return mkdirError(dir, errno);
      continue;
    }
    const int mkdirErrno = errno;
    if (mkdirErrno != EEXIST) return mkdirError(dir, mkdirErrno);
    if (!isDirectory(dir)) return mkdirError(dir, ENOTDIR);
  }
  if (path.empty()) return mkdirError(path, ENOENT);
  return {};
}

}  // namespace kestrune::utils
