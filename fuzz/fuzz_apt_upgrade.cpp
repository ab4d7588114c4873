// apt-get -s upgrade output (the "Inst" lines), merged with a dpkg-query listing as the
// APT collector does. Sections: simulation, dpkg-query listing.

#include "fuzz/fuzz_packages_common.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& apt = fuzz::ParsersOnly<packages::APTManager>();
  const auto sections = fuzz::Sections(fuzz::AsText(data, size), 2);

  const auto upgradable = apt.parseAPTUpgrade(sections[0]);
  fuzz::CheckUpgradable(upgradable);
  for (const auto& package : upgradable) {
    fuzz::Check(sections[0].find(package.Name) != std::string_view::npos, "package name not in the output",
                package.Name);
  }
  const auto installed = apt.parseInstalledPackages(sections[1]);
  fuzz::CheckInstalled(installed);
  fuzz::CheckCombined(installed, upgradable);
  return 0;
}
