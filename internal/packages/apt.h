#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/packages/index_refresh.h"
#include "internal/packages/installed_index.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "pkg/models/package.h"

namespace kestrune::packages {

// Debian-family hosts: dpkg-query for what is installed, a simulated upgrade for what
// would change. Never fails as a whole; a failed step is logged and contributes nothing.
class APTManager {
 public:
  APTManager(utils::Logger& logger, utils::Host& host);

  std::vector<models::Package> GetPackages(IndexRefresh refresh = IndexRefresh::Run);

  // "apt" when it is on PATH, else "apt-get".
  std::string detectPackageManager();
  // dpkg-query -W lines "<name> <version>"; a later line for a name replaces the earlier.
  // The entries are views into output, which must outlive the index.
  InstalledIndex parseInstalledPackages(std::string_view output) const;
  // The "Inst" lines of a simulated upgrade, in their order.
  std::vector<models::Package> parseAPTUpgrade(std::string_view output) const;

 private:
  utils::Logger& logger_;
  utils::Host& host_;
};

APTManager NewAPTManager(utils::Logger& logger);
APTManager NewAPTManager(utils::Logger& logger, utils::Host& host);

}  // namespace kestrune::packages
