#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// A repository file this large is not a hand-kept list of sources; it is refused.
inline constexpr std::size_t kMaxRepositoryFileBytes = 4 * 1024 * 1024;

// A collector's log lines around one repository file: Parsing at debug level before it,
// Failed with the error at FailedLevel, Extracted with the count of its records at debug level.
struct RepositoryFileLog {
  std::string_view Parsing;
  utils::Level FailedLevel;
  std::string_view Failed;
  std::string_view Extracted;
};

using RepositoryFileParser = utils::Result<std::vector<models::Repository>> (*)(std::string_view text,
                                                                                utils::Logger& logger);

// Reads one repository file (at most kMaxRepositoryFileBytes), parses it and appends its
// records to into; a file that cannot be read or parsed adds nothing.
utils::Status readRepositoryFile(utils::Logger& logger, const utils::Host& host, const std::string& file,
                                 RepositoryFileParser parse, const RepositoryFileLog& log,
                                 std::vector<models::Repository>& into);

}  // namespace kestrune::repositories
