/*
 * Asks which package tool the host has and hands the request to the matching collector. The
 * collectors are all built up front, and the Manager keeps references to logger and host, so both
 * must outlive it.
 */
#include "internal/repositories/repositories.h"

#include "internal/packages/detect.h"

namespace kestrune::repositories {

Manager::Manager(utils::Logger& logger, const utils::Host& host)
    : logger_(logger),
      host_(host),
      apt_(NewAPTManager(logger, host)),
      dnf_(NewDNFManager(logger, host)),
      apk_(NewAPKManager(logger, host)) {}

Manager New(utils::Logger& logger) { return Manager(logger, utils::Host::System()); }
Manager New(utils::Logger& logger, const utils::Host& host) { return Manager(logger, host); }

std::string Manager::detectPackageManager() { return packages::DetectPackageManager(host_.Runner()); }

utils::Result<RepositoryList> Manager::GetRepositories() {
  const std::string word = detectPackageManager();
  logger_.Debug("Detected package manager", {{"package_manager", word}});
  if (word == "apk") return apk_.GetRepositories();
  if (word == "apt") return apt_.GetRepositories();
  // yum shares the dnf collector; the logged word still tells the two apart.
  if (word == "dnf" || word == "yum") return dnf_.GetRepositories();
  logger_.Warn("Unsupported package manager", {{"package_manager", word}});
  return RepositoryList(std::vector<models::Repository>());
}

}  // namespace kestrune::repositories
