#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"
#include "pkg/models/repository.h"

namespace kestrune::repositories {

// A collector that found nothing returns no list; the report sends that as null, while an
// empty list (sent as []) is kept for the unsupported-tool case.
using RepositoryList = std::optional<std::vector<models::Repository>>;

// The host part of the URL (port and "www."/".com"/".org"/".net" dropped), "-", the
// distribution and at most one suffix from the components; dots become "-", lower case.
std::string generateRepoName(std::string_view url, std::string_view distribution, std::string_view components);

// Accepts "http://", "https://", "ftp://", "mirror://" and "mirror+" URLs.
bool isValidRepoURL(std::string_view url);
bool isSecureURL(std::string_view url);

// A flat repository (suite ending in "/") has no components; any other suite needs some.
bool isValidSuiteComponents(std::string_view suite, std::string_view components);

// Reads a repository file under the host root, with Host::ReadFile's messages. Anything but
// a regular file is refused: a FIFO would block the report forever and a character device
// might never end, so the open does not wait and the type is checked on the open file.
utils::Result<std::string> readRepositoryFile(const utils::Host& host, std::string_view path, utils::Logger& logger);

struct DirectoryEntry {
  std::string Name;
  bool IsDirectory = false;  // after following a symbolic link
};

// The entries of a host directory in ascending byte order of their names.
utils::Result<std::vector<DirectoryEntry>> listDirectory(const utils::Host& host, std::string_view path);

}  // namespace kestrune::repositories
