// dnf/yum listings and advisories, through the DNF collector with every query answered from
// the input. Sections: "list --installed", "updateinfo list security", "check-update", and
// the answer to the per-package "list --installed <name>" query.

#include "fuzz/fuzz_packages_common.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto sections = fuzz::Sections(fuzz::AsText(data, size), 4);
  const std::string_view installedText = sections[0];
  const std::string_view advisoryText = sections[1];
  const std::string_view updateText = sections[2];
  const std::string_view singleText = sections[3];

  fuzz::ScriptRunner runner(
      [&](const std::string& name, const std::vector<std::string>& args) -> utils::Result<utils::ProcessResult> {
        fuzz::Check(name == "dnf", "ran another program", name);
        if (args.size() == 2 && args[0] == "list" && args[1] == "--installed") {
          return utils::ProcessResult{std::string(installedText), 0};
        }
        if (args.size() == 3 && args[0] == "list" && args[1] == "--installed") {
          // A name from repository metadata must never reach the tool as an option.
          fuzz::Check(!utils::StartsWith(args[2], "-"), "package name passed as an option", args[2]);
          return utils::ProcessResult{std::string(singleText), 0};
        }
        if (args.size() == 3 && args[0] == "updateinfo") {
          return utils::ProcessResult{std::string(advisoryText), 0};
        }
        if (args.size() == 1 && args[0] == "check-update") {
          return utils::ProcessResult{std::string(updateText), updateText.empty() ? 0 : 100};
        }
        fuzz::Fail("unexpected dnf query", args.empty() ? "" : args[0]);
      },
      {"dnf"});
  utils::Host host("", runner);
  packages::DNFManager dnf(fuzz::QuietLogger(), host);

  const auto installed = dnf.parseInstalledPackages(installedText);
  fuzz::CheckInstalled(installed);
  for (const auto& entry : installed) {
    fuzz::Check(!fuzz::HasSpace(entry.Name) && !fuzz::HasSpace(entry.Version), "installed entry holds blanks",
                std::string(entry.Name));
  }

  const auto security = dnf.parseSecurityPackages(advisoryText);
  for (const auto& name : security) {
    fuzz::Check(!name.empty() && !fuzz::HasSpace(name), "security package name is empty or holds blanks", name);
    // A base name is the start of the advisory's package field.
    fuzz::Check(advisoryText.find(name) != std::string_view::npos, "security name not in the listing", name);
  }

  const auto upgradable = dnf.parseUpgradablePackages(updateText, "dnf", installed, security);
  fuzz::CheckUpgradable(upgradable);
  for (const auto& package : upgradable) {
    fuzz::Check(package.IsSecurityUpdate == (security.count(packages::extractBasePackageName(package.Name)) > 0),
                "security mark does not follow the advisories", package.Name);
  }
  fuzz::CheckCombined(installed, upgradable);

  // The whole collector over the same answers.
  const auto collected = dnf.GetPackages();
  fuzz::Check(collected.size() >= installed.size(), "collector lost installed packages");
  (void)fuzz::MustEncode(collected, "collected packages do not encode");
  return 0;
}
