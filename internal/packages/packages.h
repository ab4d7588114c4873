#pragma once

#include <optional>
#include <string>
#include <string_view>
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
  // From now on the index is refreshed at most once per window of limit.
  void LimitIndexRefresh(RefreshLimit limit) { limit_.emplace(std::move(limit)); }

  std::string detectPackageManager();

 private:
  utils::Logger& logger_;
  APTManager apt_;
  DNFManager dnf_;
  APKManager apk_;
  utils::Host& host_;
  std::optional<RefreshLimit> limit_;
};

Manager New(utils::Logger& logger);
Manager New(utils::Logger& logger, utils::Host& host);

// All upgradable entries in the tool's order, then the installed-only names sorted by name.
// Names are compared exactly: both inputs come from the same tool in the same form. The
// result is reserved to its exact size and the upgradable entries are moved into it.
std::vector<models::Package> CombinePackageData(const InstalledIndex& installed,
                                                std::vector<models::Package>&& upgradable);

// The log lines of one listing a collector parses: Failed (a warning with the error) when its
// command failed, else Parsing before and Found with the count after, both at debug level.
struct ListingLog {
  std::string_view Failed;
  std::string_view Parsing;
  std::string_view Found;
};

// What parse makes of the command's output; empty when the command failed. An index parsed
// here views into output, which the caller keeps.
template <typename Parse>
auto ParseListing(utils::Logger& logger, const utils::Result<std::string>& output, const ListingLog& log, Parse parse)
    -> decltype(parse(std::string_view())) {
  if (!output.Ok()) {
    logger.Warn(log.Failed, {{"error", output.Err()}});
    return {};
  }
  logger.Debug(log.Parsing);
  auto parsed = parse(std::string_view(output.Value()));
  logger.Debug(log.Found, {{"count", parsed.size()}});
  return parsed;
}

// The installed listing's lines, the same for every collector that warns of its failure.
inline constexpr ListingLog kInstalledListingLog{"Failed to get installed packages", "Parsing installed packages...",
                                                 "Found installed packages"};

}  // namespace kestrune::packages
