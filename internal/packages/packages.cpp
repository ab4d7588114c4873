/*
 * Picks the collector that fits the host's package tool and merges installed packages with
 * upgradable ones. A collection goes from detection through the optional refresh limit to one of
 * three collectors; an unsupported tool ends it before the limit is asked, so no stamp is written
 * for it. The merge stands apart from this path and relies on the index being sorted by name
 * without repeats.
 */
#include "internal/packages/packages.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "internal/packages/detect.h"

namespace kestrune::packages {

// The collectors are given the parameter and not host_, because members are initialized in
// declaration order and host_ comes after them.
Manager::Manager(utils::Logger& logger, utils::Host& host)
    : logger_(logger),
      apt_(NewAPTManager(logger, host)),
      dnf_(NewDNFManager(logger, host)),
      apk_(NewAPKManager(logger, host)),
      host_(host) {}

Manager New(utils::Logger& logger) { return Manager(logger, utils::Host::System()); }
Manager New(utils::Logger& logger, utils::Host& host) { return Manager(logger, host); }

std::string Manager::detectPackageManager() { return DetectPackageManager(host_.Runner()); }

utils::Result<std::vector<models::Package>> Manager::GetPackages() {
  const std::string word = detectPackageManager();
  logger_.Debug("Detected package manager", {{"package_manager", word}});
  if (word != "apk" && word != "apt" && word != "dnf" && word != "yum") {
    return utils::Error("unsupported package manager: " + word);
  }
  // Claim records the time before the collector starts, so a refresh that then fails still uses up
  // the window. Ask it once per collection: a second call would answer Skip.
  const IndexRefresh refresh = limit_ ? limit_->Claim(logger_, word) : IndexRefresh::Run;
  if (word == "apk") return apk_.GetPackages(refresh);
  if (word == "apt") return apt_.GetPackages(refresh);
  // The DNF collector picks between dnf and yum by itself.
  return dnf_.GetPackages(refresh);
}

std::vector<models::Package> CombinePackageData(const InstalledIndex& installed,
                                                std::vector<models::Package>&& upgradable) {
  // Which installed names are upgradable, found by one pass over both in name order; the
  // flags let the count come first, so the result is allocated once and at its final size.
  std::vector<std::string_view> names;
  names.reserve(upgradable.size());
  for (const auto& package : upgradable) names.push_back(package.Name);
  std::sort(names.begin(), names.end());
  std::vector<bool> upgraded(installed.size());
  std::size_t installedOnly = 0;
  auto next = names.begin();
  // With attr, bash, curl and zlib installed and curl upgradable twice, only curl's flag is set,
  // installedOnly is 3 and 2 + 3 = 5 slots are reserved.
  for (std::size_t i = 0; i < installed.size(); ++i) {
    const std::string_view name = installed.begin()[i].Name;
    while (next != names.end() && *next < name) ++next;
    upgraded[i] = next != names.end() && *next == name;
    if (!upgraded[i]) ++installedOnly;
  }
  // These views point into upgradable's strings, which the move below takes away; from here on
  // only the flags are read.
  names = {};

  std::vector<models::Package> result;
  result.reserve(upgradable.size() + installedOnly);
  std::move(upgradable.begin(), upgradable.end(), std::back_inserter(result));
  upgradable = {};
  for (std::size_t i = 0; i < installed.size(); ++i) {
    if (upgraded[i]) continue;
    const InstalledEntry& entry = installed.begin()[i];
    result.push_back(models::Package{std::string(entry.Name), std::string(entry.Version), "", false, false});
  }
  return result;
}

}  // namespace kestrune::packages
