/*
 * Collects a host's packages by running apk and turning two text listings into package records.
 * GetPackages may first refresh the index, then parses the installed listing into an index of
 * names and versions, and hands that index to the parser of the upgradable listing, which looks up
 * current versions in it. The installed listing therefore has to come first. Both parsers cut
 * words with extractPackageNameAndVersion, so a name is spelled the same way on both sides of the
 * lookup and the final merge.
 */
#include "internal/packages/apk.h"

#include "internal/packages/packages.h"
#include "internal/utils/text.h"

namespace kestrune::packages {
namespace {

// The text that "\[upgradable from: (.+)\]" captures: from the marker to the last "]" of
// the line (greedy), at least one character. Matched by hand: a backtracking regex engine
// recurses per character and a line may be up to 64 KiB long.
std::optional<std::string_view> upgradableFrom(std::string_view line) {
  constexpr std::string_view kMarker = "[upgradable from: ";
  const auto start = line.find(kMarker);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + kMarker.size();
  const auto close = line.rfind(']');
  // For "[upgradable from: ]" the last "]" sits exactly at from, so close == from and the empty
  // capture is refused. A "]" that occurs only before the marker gives close < from, which would
  // otherwise wrap around in the unsigned subtraction below.
  if (close == std::string_view::npos || close <= from) return std::nullopt;
  return line.substr(from, close - from);
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> extractPackageNameAndVersion(std::string_view word) {
  // Writing the bound as i + 1 < size keeps an empty word from underflowing and the look at word[i
  // + 1] in range; a trailing "-" is never a separator.
  for (std::size_t i = 0; i + 1 < word.size(); ++i) {
    // "busybox-1.36.1-r2" is cut at index 7 into "busybox" and "1.36.1-r2": the scan stops at the
    // first match, so the "-r2" stays in the version.
    if (word[i] != '-' || word[i + 1] < '0' || word[i + 1] > '9') continue;
    if (i == 0) return std::nullopt;
    return std::make_pair(word.substr(0, i), word.substr(i + 1));
  }
  return std::nullopt;
}

// Both arguments are kept as references, so they must outlive the manager.
APKManager::APKManager(utils::Logger& logger, utils::Host& host) : logger_(logger), host_(host) {}

APKManager NewAPKManager(utils::Logger& logger) { return APKManager(logger, utils::Host::System()); }
APKManager NewAPKManager(utils::Logger& logger, utils::Host& host) { return APKManager(logger, host); }

std::vector<models::Package> APKManager::GetPackages(IndexRefresh refresh) {
  utils::ProcessRunner& runner = host_.Runner();

  if (refresh == IndexRefresh::Run) {
    logger_.Debug("Updating package index...");
    const utils::Status refreshed = runner.Run("apk", {"update", "-q"});
    // A failed refresh is only logged; both listings are still requested.
    if (!refreshed.Ok()) logger_.Warn("Failed to update package index", {{"error", refreshed.Err()}});
  }

  logger_.Debug("Getting installed packages...");
  const auto listing = runner.Output("apk", {"list", "--installed"});
  // Views into the listing, which lives until the merge.
  const InstalledIndex installed = ParseListing(logger_, listing, kInstalledListingLog,
                                                [&](std::string_view text) { return parseInstalledPackages(text); });

  logger_.Debug("Getting upgradable packages...");
  const auto upgrades = runner.Output("apk", {"-u", "list"});
  std::vector<models::Package> upgradable = ParseListing(
      logger_, upgrades,
      {"Failed to get upgradable packages", "Parsing apk upgradable packages output...", "Found upgradable packages"},
      [&](std::string_view text) { return parseUpgradablePackages(text, installed); });

  std::vector<models::Package> packages = CombinePackageData(installed, std::move(upgradable));
  logger_.Debug("Total packages collected", {{"total", packages.size()}});
  return packages;
}

InstalledIndex APKManager::parseInstalledPackages(std::string_view output) const {
  std::vector<InstalledEntry> entries;
  // A line of 64 KiB or more ends the reading; what was read before it is kept.
  (void)utils::ForEachTrimmedLine(output, [&](std::string_view line) {
    // Returning true moves on to the next line, so a skipped line never ends the parse.
    if (line.empty() || !utils::Contains(line, "[installed]")) return true;
    const auto fields = utils::SplitFields(line);
    if (fields.size() < 2) {
      logger_.Debug("Skipping malformed installed package line", {{"line", line}});
      return true;
    }
    auto split = extractPackageNameAndVersion(fields[0]);
    if (!split) {
      logger_.Debug("Failed to extract package name or version", {{"line", line}});
      return true;
    }
    entries.push_back({split->first, split->second});
    return true;
  });
  return InstalledIndex(std::move(entries));
}

std::vector<models::Package> APKManager::parseUpgradablePackages(std::string_view output,
                                                                 const InstalledIndex& installed) const {
  std::vector<models::Package> upgradable;
  (void)utils::ForEachTrimmedLine(output, [&](std::string_view line) {
    if (line.empty()) return true;
    const auto oldWord = upgradableFrom(line);
    if (!oldWord) return true;
    const auto fields = utils::SplitFields(line);
    if (fields.size() < 2) {
      logger_.Debug("Skipping malformed upgradable package line", {{"line", line}});
      return true;
    }
    // With "zlib-1.3.1-r0 ... [upgradable from: zlib-1.3-r2]", next is zlib and 1.3.1-r0, previous
    // is zlib and 1.3-r2.
    auto next = extractPackageNameAndVersion(fields[0]);
    auto previous = extractPackageNameAndVersion(*oldWord);
    if (!next || !previous) {
      logger_.Debug("Failed to extract package name or version from upgradable line", {{"line", line}});
      return true;
    }
    // A mismatch is logged but the entry is kept; the lookup below goes by the new name.
    if (next->first != previous->first) {
      logger_.Debug("Package names don't match in upgradable line, using new package name",
                    {{"newPackage", next->first}, {"oldPackage", previous->first}});
    }
    models::Package package;
    package.Name = std::string(next->first);
    // The installed listing's version takes precedence; the old word's version serves when the
    // index lacks the name. The strings are copied, so the result does not depend on output
    // staying alive.
    const InstalledEntry* known = installed.Find(next->first);
    package.CurrentVersion = std::string(known != nullptr ? known->Version : previous->second);
    package.AvailableVersion = std::string(next->second);
    package.NeedsUpdate = true;
    upgradable.push_back(std::move(package));
    return true;
  });
  return upgradable;
}

}  // namespace kestrune::packages
