#pragma once

#include <string>

#include "internal/repositories/apk.h"
#include "internal/repositories/apt.h"
#include "internal/repositories/dnf.h"
#include "internal/repositories/utils.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"

namespace kestrune::repositories {

// Lists the package sources of the host's package tool by reading its configuration files.
class Manager {
 public:
  Manager(utils::Logger& logger, const utils::Host& host);

  // An empty list (not an absent one) for an unsupported tool; only the APK collector's
  // errors come back as errors.
  utils::Result<RepositoryList> GetRepositories();
  std::string detectPackageManager();

 private:
  utils::Logger& logger_;
  const utils::Host& host_;
  APTManager apt_;
  DNFManager dnf_;
  APKManager apk_;
};

Manager New(utils::Logger& logger);
Manager New(utils::Logger& logger, const utils::Host& host);

}  // namespace kestrune::repositories
