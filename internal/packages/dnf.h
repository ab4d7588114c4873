#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/packages/installed_index.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "pkg/models/package.h"

namespace kestrune::packages {

// RPM-family hosts through dnf, or yum where dnf is missing. Never fails as a whole.
class DNFManager {
 public:
  DNFManager(utils::Logger& logger, utils::Host& host);

  std::vector<models::Package> GetPackages();

  // "dnf" when it is on PATH, else "yum".
  std::string detectPackageManager();
  // "list --installed" lines: name.arch -> version.
  std::map<std::string, std::string> parseInstalledPackages(std::string_view output) const;
  // The same entries as views into output, which must outlive the index.
  InstalledIndex parseInstalledIndex(std::string_view output) const;
  // Base names with a pending security advisory; empty when both query forms fail.
  std::set<std::string> getSecurityPackages(const std::string& tool);
  // The advisory listing: base names of the packages of RHSA/ALSA/ELSA/CESA advisories.
  std::set<std::string> parseSecurityPackages(std::string_view output) const;
  // "check-update" lines. A line whose current version the installed map cannot give runs
  // "<tool> list --installed <name>" for it.
  std::vector<models::Package> parseUpgradablePackages(std::string_view output, const std::string& tool,
                                                       const std::map<std::string, std::string>& installed,
                                                       const std::set<std::string>& security);
  // The same over an index (GetPackages' own path: no copy of the installed listing).
  std::vector<models::Package> parseUpgradablePackages(std::string_view output, const std::string& tool,
                                                       const InstalledIndex& installed,
                                                       const std::set<std::string>& security);

 private:
  std::string queryInstalledVersion(const std::string& tool, std::string_view name);

  utils::Logger& logger_;
  utils::Host& host_;
};

DNFManager NewDNFManager(utils::Logger& logger);
DNFManager NewDNFManager(utils::Logger& logger, utils::Host& host);

// "bash-5.1.8-6.el9.x86_64" and "bash.x86_64" both give "bash": a recognised architecture
// suffix is cut, then everything from the first "-" followed by a digit.
std::string extractBasePackageName(std::string_view name);

// The installed version of an update line's name: the exact name, then the name without its
// architecture suffix, then what a walk over the map would stop at: a key that equals the
// name or that base form once its own suffix is cut. Such a key is the name or base form
// plus "." and a recognised suffix, so the walk is a handful of map lookups instead of a pass
// over the whole map per line. When several keys qualify the one that sorts first wins (the
// map's own order), so the choice is stable. The collector itself runs the same steps over
// its InstalledIndex, which is in the same order.
class InstalledLookup {
 public:
  explicit InstalledLookup(const std::map<std::string, std::string>& installed) : installed_(installed) {}

  // nullptr when no step finds a version.
  const std::string* Find(std::string_view name);

 private:
  const std::map<std::string, std::string>& installed_;
  // Reused, so lookups do not allocate per line.
  std::string candidate_;
  std::string probe_;
};

// The single-package query's output: field 2 of the first line that holds the name and is
// not a header; empty when there is none.
std::string parseSinglePackageVersion(std::string_view output, std::string_view name);

}  // namespace kestrune::packages
