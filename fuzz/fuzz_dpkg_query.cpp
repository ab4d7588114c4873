// dpkg-query -W -f '${Package} ${Version}\n' output, as the APT collector reads it.

#include "fuzz/fuzz_packages_common.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& apt = fuzz::ParsersOnly<packages::APTManager>();
  const std::string_view text = fuzz::AsText(data, size);

  const auto installed = apt.parseInstalledPackages(text);
  fuzz::CheckInstalled(installed);
  for (const auto& entry : installed) {
    const std::string name(entry.Name);
    // The name ends at the first blank of a trimmed line.
    fuzz::Check(name.find(' ') == std::string::npos, "installed name holds a blank", name);
    fuzz::Check(text.find(name + " " + std::string(entry.Version)) != std::string_view::npos,
                "installed entry not in the output", name);
  }
  fuzz::CheckCombined(installed, {});
  return 0;
}
