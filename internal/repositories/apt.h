#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/repositories/utils.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"
#include "pkg/models/repository.h"

namespace kestrune::repositories {

inline constexpr const char* kAptSourcesList = "/etc/apt/sources.list";
inline constexpr const char* kAptSourcesDir = "/etc/apt/sources.list.d";

// One deb822 stanza: key to value, a repeated key replacing the earlier value.
using DEB822Stanza = std::map<std::string, std::string, std::less<>>;

// Reads the one-line ".list" files and the deb822 ".sources" files of APT.
class APTManager {
 public:
  APTManager(utils::Logger& logger, const utils::Host& host);

  // Never fails as a whole: an unreadable file is logged and contributes nothing.
  RepositoryList GetRepositories();

  // "/etc/apt/sources.list" first, then the ".list" files of the directory by name.
  std::vector<std::string> findAptListFiles();
  std::vector<std::string> findDeb822SourcesFiles();

  // Parsers take the file's text, so they never touch the host. A line of 64 KiB or more
  // makes the whole file an error.
  static utils::Result<std::vector<models::Repository>> parseSourcesList(std::string_view text,
                                                                         utils::Logger& logger);
  // line is trimmed and begins with "deb".
  static std::optional<models::Repository> parseSourceLine(std::string_view line, utils::Logger& logger);
  static utils::Result<std::vector<models::Repository>> parseDEB822Sources(std::string_view text,
                                                                           utils::Logger& logger);
  static std::vector<models::Repository> processDEB822Entry(const DEB822Stanza& stanza, utils::Logger& logger);

 private:
  std::vector<std::string> findSourcesDirFiles(std::string_view suffix, std::string_view failureMessage);

  utils::Logger& logger_;
  const utils::Host& host_;
};

APTManager NewAPTManager(utils::Logger& logger);
APTManager NewAPTManager(utils::Logger& logger, const utils::Host& host);

}  // namespace kestrune::repositories
