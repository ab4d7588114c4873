#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/packages/index_refresh.h"
#include "internal/packages/installed_index.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "pkg/models/package.h"

namespace kestrune::packages {

// Alpine-family hosts through apk. Nothing is marked as a security update.
class APKManager {
 public:
  APKManager(utils::Logger& logger, utils::Host& host);

  std::vector<models::Package> GetPackages(IndexRefresh refresh = IndexRefresh::Run);

  // "apk list --installed": lines holding "[installed]", name and version from field 1, as
  // views into output, which must outlive the index.
  InstalledIndex parseInstalledPackages(std::string_view output) const;
  // "apk -u list": lines holding "[upgradable from: <old word>]".
  std::vector<models::Package> parseUpgradablePackages(std::string_view output, const InstalledIndex& installed) const;

 private:
  utils::Logger& logger_;
  utils::Host& host_;
};

APKManager NewAPKManager(utils::Logger& logger);
APKManager NewAPKManager(utils::Logger& logger, utils::Host& host);

// Splits "name-version" at the first "-" followed by an ASCII digit; nullopt unless both
// parts are non-empty. A name holding such a pair is cut there, on both listings alike.
std::optional<std::pair<std::string_view, std::string_view>> extractPackageNameAndVersion(std::string_view word);

}  // namespace kestrune::packages
