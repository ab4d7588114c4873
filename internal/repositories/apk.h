#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/repositories/utils.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"
#include "pkg/models/repository.h"

namespace kestrune::repositories {

inline constexpr const char* kApkRepositoriesFile = "/etc/apk/repositories";

// What the line pattern "^(@\S+\s+)?(https?://[^\s]+)" captures: the tag with its "@"
// (empty when absent) and the URL.
struct RepoLineMatch {
  std::string_view Tag;
  std::string_view URL;
};

// The pattern above, matched by hand: std::regex recurses once per character and overflows
// the stack on a line of a few ten thousand bytes, well below the 64 KiB line limit.
std::optional<RepoLineMatch> matchRepoLine(std::string_view line);

// Reads "/etc/apk/repositories"; unlike the other collectors it passes errors up.
class APKManager {
 public:
  APKManager(utils::Logger& logger, const utils::Host& host);

  // No list when the file is missing or names nothing; an error when it cannot be
  // examined or read.
  utils::Result<RepositoryList> GetRepositories();
  // The path when the file exists, "" when it does not, an error for any other failure.
  utils::Result<std::string> findRepoFile();

  static utils::Result<std::vector<models::Repository>> parseRepoFile(std::string_view text, utils::Logger& logger);
  static std::optional<models::Repository> parseRepoLine(std::string_view line, utils::Logger& logger);
  // The path segment after "alpine" and the segments after it joined by blanks.
  static std::pair<std::string, std::string> extractDistributionAndComponents(std::string_view url);
  // The URL is not used: names come from the tag and the path.
  static std::string generateRepoName(std::string_view url, std::string_view distribution, std::string_view components,
                                      std::string_view tag);

  static bool isValidRepoURL(std::string_view url);
  static bool isSecureURL(std::string_view url);

 private:
  utils::Logger& logger_;
  const utils::Host& host_;
};

APKManager NewAPKManager(utils::Logger& logger);
APKManager NewAPKManager(utils::Logger& logger, const utils::Host& host);

}  // namespace kestrune::repositories
