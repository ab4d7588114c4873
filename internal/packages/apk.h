#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "pkg/models/package.h"

namespace kestrune::packages {

// Alpine-family hosts through apk. Nothing is marked as a security update.
class APKManager {
 public:
  APKManager(utils::Logger& logger, utils::Host& host);

  std::vector<models::Package> GetPackages();

  // "apk list --installed": lines holding "[installed]", name and version from field 1.
  std::map<std::string, std::string> parseInstalledPackages(std::string_view output) const;
  // "apk -u list": lines holding "[upgradable from: <old word>]".
  std::vector<models::Package> parseUpgradablePackages(std::string_view output,
                                                       const std::map<std::string, std::string>& installed) const;

 private:
  utils::Logger& logger_;
  utils::Host& host_;
};

APKManager NewAPKManager(utils::Logger& logger);
APKManager NewAPKManager(utils::Logger& logger, utils::Host& host);

// Splits "name-version" at the first "-" followed by an ASCII digit; nullopt unless both
// parts are non-empty. A name holding such a pair is cut there, on both listings alike.
std::optional<std::pair<std::string, std::string>> extractPackageNameAndVersion(std::string_view word);

}  // namespace kestrune::packages
