#include "internal/repositories/utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/utils/lines.h"

namespace kestrune::repositories {

namespace {

void removePrefix(std::string& text, std::string_view prefix) {
  if (utils::StartsWith(text, prefix)) text.erase(0, prefix.size());
}

void removeSuffix(std::string& text, std::string_view suffix) {
  if (utils::EndsWith(text, suffix)) text.erase(text.size() - suffix.size());
}

std::string componentSuffix(std::string_view name, std::string_view components) {
  if (utils::Contains(components, "security") && !utils::Contains(name, "security")) return "-security";
  if (utils::Contains(components, "updates") && !utils::Contains(name, "updates")) return "-updates";
  if (utils::Contains(components, "backports") && !utils::Contains(name, "backports")) return "-backports";
  if (!utils::Contains(components, " ") && components != "main") return "-" + std::string(components);
  return "";
}

}  // namespace

std::string generateRepoName(std::string_view url, std::string_view distribution, std::string_view components) {
  // The third "/"-separated piece is the host of "scheme://host/...".
  const auto firstSlash = url.find('/');
  const auto secondSlash = firstSlash == std::string_view::npos ? firstSlash : url.find('/', firstSlash + 1);
  if (secondSlash == std::string_view::npos) return std::string(distribution);
  std::string_view hostPart = url.substr(secondSlash + 1);
  hostPart = hostPart.substr(0, hostPart.find('/'));
  hostPart = hostPart.substr(0, hostPart.find(':'));

  std::string host(hostPart);
  removePrefix(host, "www.");
  removeSuffix(host, ".com");
  removeSuffix(host, ".org");
  removeSuffix(host, ".net");

  std::string name = host + "-" + std::string(distribution);
  if (!components.empty()) name += componentSuffix(name, components);
  std::replace(name.begin(), name.end(), '.', '-');
  return utils::ToLower(name);
}

bool isValidRepoURL(std::string_view url) {
  for (std::string_view prefix : {"http://", "https://", "ftp://", "mirror://", "mirror+"}) {
    if (utils::StartsWith(url, prefix)) return true;
  }
  return false;
}

bool isSecureURL(std::string_view url) { return utils::StartsWith(url, "https://"); }

bool isValidSuiteComponents(std::string_view suite, std::string_view components) {
  return utils::EndsWith(suite, "/") == components.empty();
}

utils::Result<std::string> readRepositoryFile(const utils::Host& host, std::string_view path) {
  struct stat st {};
  if (::stat(host.Path(path).c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return utils::Error("read " + std::string(path) + ": not a regular file");
  }
  // A failed stat is left to the open, which reports it the usual way.
  return host.ReadFile(path);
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
