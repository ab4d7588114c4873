#pragma once

// Invariants shared by the package-listing targets.

#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "internal/packages/packages.h"
#include "pkg/models/package.h"

namespace kestrune::fuzz {

// A collector for its parsers alone: its runner finds no program.
template <typename Manager>
const Manager& ParsersOnly() {
  static ScriptRunner runner(
      [](const std::string& name, const std::vector<std::string>&) { return NotInstalled(name); });
  static utils::Host host("", runner);
  static const Manager manager(QuietLogger(), host);
  return manager;
}

// An upgradable entry names a package and both versions, and comes from one line.
inline void CheckUpgradable(const std::vector<models::Package>& upgradable) {
  for (const auto& package : upgradable) {
    Check(!package.Name.empty(), "upgradable package without a name");
    Check(!package.CurrentVersion.empty(), "upgradable package without a current version", package.Name);
    Check(!package.AvailableVersion.empty(), "upgradable package without an available version", package.Name);
    Check(package.NeedsUpdate, "upgradable package not marked as needing an update", package.Name);
    Check(!HasSpace(package.Name), "package name holds blanks", package.Name);
    CheckLinePiece(package.CurrentVersion, "current version");
    CheckLinePiece(package.AvailableVersion, "available version");
  }
}

// Installed entries are sorted, each name once.
inline void CheckInstalled(const packages::InstalledIndex& installed) {
  for (const auto& entry : installed) {
    Check(!entry.Name.empty(), "installed package without a name");
    CheckLinePiece(entry.Name, "installed package name");
    CheckLinePiece(entry.Version, "installed version");
    if (&entry != installed.begin()) {
      Check((&entry)[-1].Name < entry.Name, "installed entries out of order or repeated", std::string(entry.Name));
    }
  }
}

// The merged list: every upgradable entry first, then each installed-only name once, sorted,
// and the report's JSON form of it.
inline void CheckCombined(const packages::InstalledIndex& installed, const std::vector<models::Package>& upgradable) {
  auto copy = upgradable;
  const auto packages = packages::CombinePackageData(installed, std::move(copy));
  Check(packages.size() >= upgradable.size(), "merge lost upgradable entries");
  std::set<std::string> upgradableNames;
  for (std::size_t i = 0; i < upgradable.size(); ++i) {
    Check(packages[i] == upgradable[i], "merge changed an upgradable entry", upgradable[i].Name);
    upgradableNames.insert(upgradable[i].Name);
  }
  std::size_t expectedRest = 0;
  for (const auto& entry : installed) expectedRest += upgradableNames.count(std::string(entry.Name)) == 0 ? 1 : 0;
  Check(packages.size() == upgradable.size() + expectedRest, "merge lost or repeated installed entries");
  for (std::size_t i = upgradable.size(); i < packages.size(); ++i) {
    Check(!packages[i].NeedsUpdate && !packages[i].IsSecurityUpdate && packages[i].AvailableVersion.empty(),
          "installed-only entry marked as an update", packages[i].Name);
    if (i > upgradable.size()) Check(packages[i - 1].Name < packages[i].Name, "installed-only entries out of order");
  }
  (void)MustEncode(packages, "package list does not encode");
}

}  // namespace kestrune::fuzz
