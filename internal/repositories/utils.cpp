#include "internal/repositories/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/utils/lines.h"

namespace kestrune::repositories {

namespace {

void removePrefix(std::string_view& text, std::string_view prefix) {
  if (utils::StartsWith(text, prefix)) text.remove_prefix(prefix.size());
}

void removeSuffix(std::string_view& text, std::string_view suffix) {
  if (utils::EndsWith(text, suffix)) text.remove_suffix(suffix.size());
}

void appendComponentSuffix(std::string& name, std::string_view components) {
  static constexpr std::string_view kMarked[] = {"security", "updates", "backports"};
  for (const std::string_view marked : kMarked) {
    if (utils::Contains(components, marked) && !utils::Contains(name, marked)) {
      name += '-';
      name += marked;
      return;
    }
  }
  if (!utils::Contains(components, " ") && components != "main") {
    name += '-';
    name += components;
  }
}

}  // namespace

std::string generateRepoName(std::string_view url, std::string_view distribution, std::string_view components) {
  // The third "/"-separated piece is the host of "scheme://host/...".
  const auto firstSlash = url.find('/');
  const auto secondSlash = firstSlash == std::string_view::npos ? firstSlash : url.find('/', firstSlash + 1);
  if (secondSlash == std::string_view::npos) return std::string(distribution);
  std::string_view host = url.substr(secondSlash + 1);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  removePrefix(host, "www.");
  removeSuffix(host, ".com");
  removeSuffix(host, ".org");
  removeSuffix(host, ".net");

  std::string name;
  name.reserve(host.size() + distribution.size() + components.size() + 2);
  name += host;
  name += '-';
  name += distribution;
  if (!components.empty()) appendComponentSuffix(name, components);
  for (char& c : name) {
    if (c == '.') {
      c = '-';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

bool isValidRepoURL(std::string_view url) {
  static constexpr std::string_view kPrefixes[] = {"http://", "https://", "ftp://", "mirror://", "mirror+"};
  for (const std::string_view prefix : kPrefixes) {
    if (utils::StartsWith(url, prefix)) return true;
  }
  return false;
}

bool isSecureURL(std::string_view url) { return utils::StartsWith(url, "https://"); }

bool isValidSuiteComponents(std::string_view suite, std::string_view components) {
  return utils::EndsWith(suite, "/") == components.empty();
}

utils::Result<std::string> readRepositoryFile(const utils::Host& host, std::string_view path, utils::Logger& logger) {
  const std::string fullPath = host.Path(path);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused below.
  const int fd = ::open(fullPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int errnum = errno;
    return utils::Error("open " + std::string(path) + ": " + utils::ErrnoText(errnum),
                        errnum == ENOENT ? utils::ErrorKind::NotFound : utils::ErrorKind::Other);
  }
  const auto readError = [&](std::string_view reason) {
    ::close(fd);
    return utils::Error("read " + std::string(path) + ": " + std::string(reason));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return readError(utils::ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return readError(utils::ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return readError("not a regular file");

  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return readError(utils::ErrnoText(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // Nothing was written, so a failed close loses nothing.
  if (::close(fd) != 0) {
    logger.Debug("Failed to close file",
                 {{"error", "close " + std::string(path) + ": " + utils::ErrnoText(errno)}, {"file", path}});
  }
  return content;
}

utils::Result<std::vector<DirectoryEntry>> listDirectory(const utils::Host& host, std::string_view path) {
  namespace fs = std::filesystem;
  const auto failed = [&](const std::error_code& ec) {
    return utils::Error("open " + std::string(path) + ": " + ec.message(),
                        ec == std::errc::no_such_file_or_directory ? utils::ErrorKind::NotFound
                                                                   : utils::ErrorKind::Other);
  };
  std::error_code ec;
  fs::directory_iterator it(host.Path(path), ec);
  if (ec) return failed(ec);
  std::vector<DirectoryEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    entries.push_back({it->path().filename().string(), it->is_directory(typeError)});
  }
  if (ec) return failed(ec);
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.Name < b.Name; });
  return entries;
}

}  // namespace kestrune::repositories
