#pragma once

#include <set>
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

// RPM-family hosts through dnf, or yum where dnf is missing. Never fails as a whole.
class DNFManager {
 public:
  DNFManager(utils::Logger& logger, utils::Host& host);

  // dnf and yum refresh their metadata themselves once it has expired; Skip runs them from
  // their cache ("-C") instead.
  std::vector<models::Package> GetPackages(IndexRefresh refresh = IndexRefresh::Run);

  // "dnf" when it is on PATH, else "yum".
  std::string detectPackageManager();
  // "list --installed" lines: name.arch -> version, as views into output, which must outlive
  // the index.
  InstalledIndex parseInstalledPackages(std::string_view output) const;
  // Base names with a pending security advisory; empty when both query forms fail.
  std::set<std::string> getSecurityPackages(const std::string& tool);
  // The advisory listing: base names of the packages of RHSA/ALSA/ELSA/CESA advisories.
  std::set<std::string> parseSecurityPackages(std::string_view output) const;
  // "check-update" lines. A line whose current version the installed listing cannot give
  // (see findInstalled) runs "<tool> list --installed <name>" for it.
  std::vector<models::Package> parseUpgradablePackages(std::string_view output, const std::string& tool,
                                                       const InstalledIndex& installed,
                                                       const std::set<std::string>& security);

 private:
  std::string queryInstalledVersion(const std::string& tool, std::string_view name);
  // args, after "-C" while the collection runs from the cache.
  std::vector<std::string> args(std::vector<std::string> given) const;

  utils::Logger& logger_;
  utils::Host& host_;
  bool cacheOnly_ = false;  // for the collection under way
};

DNFManager NewDNFManager(utils::Logger& logger);
DNFManager NewDNFManager(utils::Logger& logger, utils::Host& host);

// "bash-5.1.8-6.el9.x86_64" and "bash.x86_64" both give "bash": a recognised architecture
// suffix is cut, then everything from the first "-" followed by a digit.
std::string extractBasePackageName(std::string_view name);

// The installed entry of an update line's name: the exact name, then the name without its
// architecture suffix, then a key that equals the name or that base form once its own
// recognised suffix is cut (name or base form, ".", a suffix). When several keys qualify the
// one that sorts first wins, so the choice is stable. nullptr when no step finds one.
const InstalledEntry* findInstalled(const InstalledIndex& installed, std::string_view name);

// The single-package query's output: field 2 of the first line that holds the name and is
// not a header; empty when there is none.
std::string parseSinglePackageVersion(std::string_view output, std::string_view name);

}  // namespace kestrune::packages
