#pragma once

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

// Searched in this order; a missing one is normal and not reported.
inline constexpr const char* kYumReposDir = "/etc/yum.repos.d";
inline constexpr const char* kDnfReposDir = "/etc/dnf/repos.d";

// One "[id]" section of a ".repo" file.
struct RepoEntry {
  std::string id;
  std::string name;
  std::vector<std::string> baseurls;
  std::string mirrorlist;
  std::string metalink;
  std::optional<bool> enabled;  // unset means enabled
};

// Reads the ".repo" files of DNF and YUM; one record per remote URL of an enabled section.
class DNFManager {
 public:
  DNFManager(utils::Logger& logger, const utils::Host& host);

  // Never fails as a whole; a repository defined in both directories is listed twice.
  RepositoryList GetRepositories();
  std::vector<std::string> findRepoFiles();

  // Parses one file's text; a line of 64 KiB or more makes the whole file an error.
  static utils::Result<std::vector<models::Repository>> parseRepoFile(std::string_view text, utils::Logger& logger);
  static std::vector<models::Repository> processRepoEntry(const RepoEntry& entry, utils::Logger& logger);

  static bool isValidRepoURL(std::string_view url);
  static bool isSecureURL(std::string_view url);

 private:
  utils::Logger& logger_;
  const utils::Host& host_;
};

DNFManager NewDNFManager(utils::Logger& logger);
DNFManager NewDNFManager(utils::Logger& logger, const utils::Host& host);

}  // namespace kestrune::repositories
