#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kestrune::repositories
