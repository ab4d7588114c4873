// apk listings: "apk list --installed" and "apk -u list", as the APK collector reads them.
// Sections: installed listing, upgradable listing.

#include "fuzz/fuzz_packages_common.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& apk = fuzz::ParsersOnly<packages::APKManager>();
  // Without a NUL in the input the second section is empty, and the upgrade parser then runs on
  // empty text.
  const auto sections = fuzz::Sections(fuzz::AsText(data, size), 2);

  const auto installed = apk.parseInstalledPackages(sections[0]);
  fuzz::CheckInstalled(installed);
  for (const auto& entry : installed) {
    const std::string name(entry.Name);
    fuzz::Check(!entry.Version.empty(), "installed package without a version", name);
    fuzz::Check(!fuzz::HasSpace(entry.Name) && !fuzz::HasSpace(entry.Version), "installed entry holds blanks", name);
  }
  // Needs the installed entries as well as its own text, so the installed listing has to be parsed
  // first.
  const auto upgradable = apk.parseUpgradablePackages(sections[1], installed);
  fuzz::CheckUpgradable(upgradable);
  for (const auto& package : upgradable) {
    fuzz::Check(!package.IsSecurityUpdate, "apk package marked as a security update", package.Name);
  }
  fuzz::CheckCombined(installed, upgradable);

  // No split is an acceptable answer; a split that is returned must have both halves filled. The
  // cut at 256 bytes bounds the input, and a shorter section is passed whole.
  if (auto split = packages::extractPackageNameAndVersion(sections[0].substr(0, 256))) {
    fuzz::Check(!split->first.empty() && !split->second.empty(), "name/version split with an empty part");
  }
  return 0;
}
