#include "internal/packages/apt.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/packages/packages.h"
#include "internal/utils/text.h"

namespace kestrune::packages {
namespace {

// The simulation's fields are split at any Unicode white space, not only ASCII.
// Returns the byte length of the white-space code point at text[i], or 0.
std::size_t unicodeSpaceAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return utils::IsSpace(static_cast<char>(c)) ? 1 : 0;
  if (c == 0xC2 && i + 1 < text.size()) {
    const unsigned char d = byte(i + 1);
    return d == 0x85 || d == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  }
  if (i + 2 >= text.size()) return 0;
  const std::uint32_t cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
  if ((c & 0xF0u) != 0xE0u || (byte(i + 1) & 0xC0u) != 0x80u || (byte(i + 2) & 0xC0u) != 0x80u) return 0;
  const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                     cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Into fields (cleared first), so one vector serves every line.
void splitUnicodeFields(std::string_view text, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t width = unicodeSpaceAt(text, i);
    if (width == 0) {
      ++i;
      continue;
    }
    if (i > start) fields.push_back(text.substr(start, i - start));
    i += width;
    start = i;
  }
  if (i > start) fields.push_back(text.substr(start, i - start));
}

bool containsSecurity(std::string_view line) {
  constexpr std::string_view kWord = "security";
  for (std::size_t i = 0; i + kWord.size() <= line.size(); ++i) {
    if ((line[i] == 's' || line[i] == 'S') && utils::EqualFold(line.substr(i, kWord.size()), kWord)) return true;
  }
  return false;
}

std::string_view trimBrackets(std::string_view field) {
  while (!field.empty() && (field.front() == '[' || field.front() == ']')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == '[' || field.back() == ']')) field.remove_suffix(1);
  return field;
}

// The installed version is the bracketed group before the parenthesised new version. A line
// for a package the upgrade would newly install has no such group; its first bracketed field
// is the architecture inside the parentheses, which is no installed version, so none is found.
std::string installedVersionOf(const std::vector<std::string_view>& fields, std::size_t paren) {
  for (std::size_t i = 0; i < fields.size() && i < paren; ++i) {
    if (!utils::StartsWith(fields[i], "[")) continue;
    if (utils::EndsWith(fields[i], "]")) return std::string(trimBrackets(fields[i]));
    std::string version(fields[i].substr(1));
    for (std::size_t j = i + 1; j < fields.size(); ++j) {
      version += ' ';
      if (utils::EndsWith(fields[j], "]")) {
        version += fields[j].substr(0, fields[j].size() - 1);
        break;
      }
      version += fields[j];
    }
    return version;
  }
  return "";
}

}  // namespace

APTManager::APTManager(utils::Logger& logger, utils::Host& host) : logger_(logger), host_(host) {}

APTManager NewAPTManager(utils::Logger& logger) { return APTManager(logger, utils::Host::System()); }
APTManager NewAPTManager(utils::Logger& logger, utils::Host& host) { return APTManager(logger, host); }

std::string APTManager::detectPackageManager() { return host_.Runner().LookPath("apt") ? "apt" : "apt-get"; }

std::vector<models::Package> APTManager::GetPackages(IndexRefresh refresh) {
  utils::ProcessRunner& runner = host_.Runner();
  const std::string frontEnd = detectPackageManager();

  if (refresh == IndexRefresh::Run) {
    logger_.Debug("Updating package lists", {{"manager", frontEnd}});
    const utils::Status refreshed = runner.Run(frontEnd, {"update", "-qq"});
    if (!refreshed.Ok()) {
      // A stale index still lists what is installed and most of what is pending.
      logger_.Warn("Failed to update package lists", {{"error", refreshed.Err()}, {"manager", frontEnd}});
    }
  }

  logger_.Debug("Getting installed packages...");
  const auto query = runner.Output("dpkg-query", {"-W", "-f", "${Package} ${Version}\n"});
  // Views into the query's output, which lives until the merge.
  const InstalledIndex installed = ParseListing(logger_, query, kInstalledListingLog,
                                                [&](std::string_view text) { return parseInstalledPackages(text); });

  logger_.Debug("Getting upgradable packages...");
  const auto simulation = runner.Output(frontEnd, {"-s", "-o", "Debug::NoLocking=1", "upgrade"});
  std::vector<models::Package> upgradable = ParseListing(
      logger_, simulation,
      {"Failed to get upgrade simulation", "Parsing apt upgrade simulation output...", "Found upgradable packages"},
      [&](std::string_view text) { return parseAPTUpgrade(text); });

  return CombinePackageData(installed, std::move(upgradable));
}

InstalledIndex APTManager::parseInstalledPackages(std::string_view output) const {
  std::vector<InstalledEntry> entries;
  // One entry per line at most: reserved once instead of grown to up to twice the need.
  entries.reserve(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) + 1);
  // A line of 64 KiB or more ends the reading; what was read before it is kept.
  (void)utils::ForEachTrimmedLine(output, [&](std::string_view line) {
    if (line.empty()) return true;
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) {
      logger_.Debug("Skipping malformed installed package line", {{"line", line}});
      return true;
    }
    entries.push_back({line.substr(0, blank), line.substr(blank + 1)});
    return true;
  });
  return InstalledIndex(std::move(entries));
}

std::vector<models::Package> APTManager::parseAPTUpgrade(std::string_view output) const {
  std::vector<models::Package> upgradable;
  std::vector<std::string_view> fields;
  (void)utils::ForEachTrimmedLine(output, [&](std::string_view line) {
    if (!utils::StartsWith(line, "Inst ")) return true;
    splitUnicodeFields(line, fields);
    if (fields.size() < 4) {
      logger_.Debug("Skipping 'Inst' line due to insufficient fields", {{"line", line}});
      return true;
    }
    std::size_t paren = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (utils::StartsWith(fields[i], "(")) {
        paren = i;
        break;
      }
    }
    models::Package package;
    package.Name = std::string(fields[1]);
    package.CurrentVersion = installedVersionOf(fields, paren);
    if (paren < fields.size()) package.AvailableVersion = std::string(fields[paren].substr(1));
    package.NeedsUpdate = true;
    // Security sources carry the word in their release text ("bookworm-security").
    package.IsSecurityUpdate = containsSecurity(line);
    if (!package.Name.empty() && !package.CurrentVersion.empty() && !package.AvailableVersion.empty()) {
      upgradable.push_back(std::move(package));
    }
    return true;
  });
  return upgradable;
}

}  // namespace kestrune::packages
