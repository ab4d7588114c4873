#pragma once

#include <string>
#include <vector>

#include "internal/packages/apk.h"
#include "internal/packages/apt.h"
#include "internal/packages/dnf.h"
#include "internal/packages/installed_index.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"
#include "pkg/models/package.h"

namespace kestrune::packages {

// Detects the host's package tool on every call and hands the work to its collector.
class Manager {
 public:
  Manager(utils::Logger& logger, utils::Host& host);

  // Error only when none of the supported tools is on PATH; then no process is started.
  utils::Result<std::vector<models::Package>> GetPackages();

  std::string detectPackageManager();

 private:
  utils::Logger& logger_;
  APTManager apt_;
  DNFManager dnf_;
  APKManager apk_;
  utils::Host& host_;
};

Manager New(utils::Logger& logger);
Manager New(utils::Logger& logger, utils::Host& host);

// All upgradable entries in the tool's order, then the installed-only names sorted by name.
// Names are compared exactly: both inputs come from the same tool in the same form. The
// result is reserved to its exact size and the upgradable entries are moved into it.
std::vector<models::Package> CombinePackageData(const InstalledIndex& installed,
                                                std::vector<models::Package>&& upgradable);

}  // namespace kestrune::packages
