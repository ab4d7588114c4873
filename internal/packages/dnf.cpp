#include "internal/packages/dnf.h"

#include <algorithm>
#include <array>

#include "internal/packages/packages.h"
#include "internal/utils/text.h"

namespace kestrune::packages {
namespace {

constexpr std::array<std::string_view, 6> kArchSuffixes = {"x86_64", "i686", "i386", "noarch", "aarch64", "arm64"};

// The name without its ".arch" when the text after the last "." is a recognised
// architecture (and that "." is not the first character); otherwise the name itself.
std::string_view stripArchSuffix(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  const std::string_view suffix = name.substr(dot + 1);
  for (const auto arch : kArchSuffixes) {
    if (suffix == arch) return name.substr(0, dot);
  }
  return name;
}

bool isAdvisoryPrefix(std::string_view id) {
  return utils::StartsWith(id, "RHSA") || utils::StartsWith(id, "ALSA") || utils::StartsWith(id, "ELSA") ||
         utils::StartsWith(id, "CESA");
}

// The first fields of a line (the listings use at most three); count is the number of all
// fields up to kMaxFields, so "fewer than N fields" tests read as with a full split.
struct LeadingFields {
  static constexpr std::size_t kMaxFields = 4;
  std::array<std::string_view, kMaxFields> field;
  std::size_t count = 0;
};

// utils::IsSpace's set, inline here: the split tests every byte of the listings with it, and
// a call per byte was a quarter of the collector's time on a large host.
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

LeadingFields splitLeadingFields(std::string_view line) {
  LeadingFields out;
  std::size_t i = 0;
  while (i < line.size() && out.count < LeadingFields::kMaxFields) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.field[out.count++] = line.substr(start, i - start);
  }
  return out;
}

// Calls visit with the fields of each entry of a listing. dnf and yum print a name too long
// for its column alone on a line and the rest of the entry indented on the next one; read
// apart, the name would be lost and the rest taken for a name, so the two are joined.
template <typename Skip, typename Visit>
void forEachEntry(std::string_view output, Skip skip, Visit visit) {
  std::string_view pending;
  // A line of 64 KiB or more ends the reading; what was read before it is kept.
  (void)utils::ForEachLine(output, [&](std::string_view raw) {
    const std::string_view line = utils::TrimSpace(raw);
    const std::string_view wrapped = pending;
    pending = {};
    if (skip(line)) return true;
    LeadingFields fields = splitLeadingFields(line);
    if (fields.count > 0 && fields.field[0] == "*") return true;
    if (fields.count == 1) {
      pending = fields.field[0];
      return true;
    }
    if (!wrapped.empty() && !raw.empty() && utils::IsSpace(raw.front())) {
      // The continuation's own fields follow the name; its last one beyond kMaxFields is not needed.
      for (std::size_t i = LeadingFields::kMaxFields - 1; i > 0; --i) fields.field[i] = fields.field[i - 1];
      fields.field[0] = wrapped;
      fields.count = std::min(fields.count + 1, LeadingFields::kMaxFields);
    }
    visit(fields);
    return true;
  });
}

std::string_view baseNameOf(std::string_view name) {
  const std::string_view base = stripArchSuffix(name);
  for (std::size_t i = 0; i + 1 < base.size(); ++i) {
    if (base[i] == '-' && base[i + 1] >= '0' && base[i + 1] <= '9') return base.substr(0, i);
  }
  return base;
}

// The keys beginning with stem and "." are one run of the index, found with two binary
// searches; most stems have none, and the suffixes are looked up only in the run. candidate
// is reused, so lookups do not allocate per line.
const InstalledEntry* findSuffixed(const InstalledIndex& installed, std::string_view stem, std::string& candidate) {
  candidate.assign(stem);
  candidate += '.';
  const auto [first, last] = installed.WithPrefix(candidate);
  const InstalledEntry* best = nullptr;
  for (const auto arch : kArchSuffixes) {
    if (first == last) break;
    candidate.resize(stem.size() + 1);
    candidate += arch;
    const InstalledEntry* found =
        std::lower_bound(first, last, std::string_view(candidate),
                         [](const InstalledEntry& entry, std::string_view key) { return entry.Name < key; });
    if (found != last && found->Name == candidate && (best == nullptr || found->Name < best->Name)) best = found;
  }
  return best;
}

const InstalledEntry* findInstalledWith(const InstalledIndex& installed, std::string_view name,
                                        std::string& candidate) {
  if (const InstalledEntry* exact = installed.Find(name)) return exact;
  const std::string_view base = stripArchSuffix(name);
  const bool cut = base.size() != name.size();
  if (cut) {
    if (const InstalledEntry* found = installed.Find(base)) return found;
  }
  // Keys equal to the name or the base form were tried above; what remains are the keys made
  // of either one, ".", and a recognised suffix.
  const std::string_view stems[] = {base, name};
  const InstalledEntry* best = nullptr;
  for (std::size_t i = 0; i < (cut ? 2u : 1u); ++i) {
    if (stems[i].empty()) continue;  // ".x86_64" keeps its suffix: a "." first is no separator
    const InstalledEntry* found = findSuffixed(installed, stems[i], candidate);
    if (found != nullptr && (best == nullptr || found->Name < best->Name)) best = found;
  }
  return best;
}

}  // namespace

std::string extractBasePackageName(std::string_view name) { return std::string(baseNameOf(name)); }

const InstalledEntry* findInstalled(const InstalledIndex& installed, std::string_view name) {
  std::string candidate;
  return findInstalledWith(installed, name, candidate);
}

std::string parseSinglePackageVersion(std::string_view output, std::string_view name) {
  std::string version;
  (void)utils::ForEachLine(output, [&](std::string_view line) {
    if (!utils::Contains(line, name) || utils::Contains(line, "Installed") || utils::Contains(line, "Available")) {
      return true;
    }
    const LeadingFields fields = splitLeadingFields(line);
    if (fields.count < 2) return true;
    version = std::string(fields.field[1]);
    return false;
  });
  return version;
}

DNFManager::DNFManager(utils::Logger& logger, utils::Host& host) : logger_(logger), host_(host) {}

DNFManager NewDNFManager(utils::Logger& logger) { return DNFManager(logger, utils::Host::System()); }
DNFManager NewDNFManager(utils::Logger& logger, utils::Host& host) { return DNFManager(logger, host); }

std::string DNFManager::detectPackageManager() { return host_.Runner().LookPath("dnf") ? "dnf" : "yum"; }

std::vector<std::string> DNFManager::args(std::vector<std::string> given) const {
  if (cacheOnly_) given.insert(given.begin(), "-C");
  return given;
}

std::vector<models::Package> DNFManager::GetPackages(IndexRefresh refresh) {
  cacheOnly_ = refresh == IndexRefresh::Skip;
  utils::ProcessRunner& runner = host_.Runner();
  const std::string tool = detectPackageManager();
  logger_.Debug("Using package manager", {{"manager", tool}});

  // Views into the listing, which lives until the merge.
  InstalledIndex installed;
  logger_.Debug("Getting installed packages...");
  const auto listing = runner.Output(tool, args({"list", "--installed"}));
  if (!listing.Ok()) {
    logger_.Error("Failed to get installed packages - this will result in 0 packages being reported",
                  {{"error", listing.Err()}});
  } else {
    logger_.Debug("Received output from list installed command", {{"outputSize", listing.Value().size()}});
    logger_.Debug("Parsing installed packages...");
    installed = parseInstalledPackages(listing.Value());
    logger_.Info("Found installed packages", {{"count", installed.size()}});
    if (installed.empty()) logger_.Warn("No installed packages found - this may indicate a parsing issue");
  }

  logger_.Debug("Getting security updates...");
  const std::set<std::string> security = getSecurityPackages(tool);
  logger_.Debug("Found security packages", {{"count", security.size()}});

  std::vector<models::Package> upgradable;
  logger_.Debug("Getting upgradable packages...");
  // check-update exits 100 when updates exist, so its status is not a failure; a tool that
  // cannot start simply prints nothing.
  const auto updates = runner.Exec(tool, args({"check-update"}));
  const std::string_view updateOutput = updates.Ok() ? std::string_view(updates.Value().Stdout) : std::string_view();
  if (!updateOutput.empty()) {
    logger_.Debug("Parsing DNF/yum check-update output...");
    upgradable = parseUpgradablePackages(updateOutput, tool, installed, security);
    logger_.Debug("Found upgradable packages", {{"count", upgradable.size()}});
  } else {
    logger_.Debug("No updates available");
  }

  const std::size_t installedCount = installed.size();
  const std::size_t upgradableCount = upgradable.size();
  std::vector<models::Package> packages = CombinePackageData(installed, std::move(upgradable));
  logger_.Info("Package collection completed", {{"total", packages.size()},
                                                {"installed", installedCount},
                                                {"upgradable", upgradableCount},
                                                {"securityAvailable", security.size()}});
  if (packages.empty()) logger_.Error("WARNING: Returning 0 packages - this will show as empty in Kestrune UI");
  return packages;
}

InstalledIndex DNFManager::parseInstalledPackages(std::string_view output) const {
  std::vector<InstalledEntry> entries;
  // One entry per line at most: reserved once instead of grown to up to twice the need.
  entries.reserve(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) + 1);
  const auto skip = [](std::string_view line) {
    // yum 3 also prints "Loading mirror speeds from cached hostfile" here.
    return line.empty() || utils::Contains(line, "Loaded plugins") || utils::Contains(line, "Installed Packages") ||
           utils::StartsWith(line, "Loading");
  };
  forEachEntry(output, skip, [&](const LeadingFields& fields) {
    if (fields.count < 2) return;
    entries.push_back({fields.field[0], fields.field[1]});
  });
  return InstalledIndex(std::move(entries));
}

std::set<std::string> DNFManager::getSecurityPackages(const std::string& tool) {
  utils::ProcessRunner& runner = host_.Runner();
  auto advisories = runner.Output(tool, args({"updateinfo", "list", "security"}));
  if (!advisories.Ok()) advisories = runner.Output(tool, args({"updateinfo", "list", "sec"}));
  if (!advisories.Ok()) {
    logger_.Debug("Failed to get security updates, will not mark packages as security updates",
                  {{"error", advisories.Err()}});
    return {};
  }
  std::set<std::string> security = parseSecurityPackages(advisories.Value());
  logger_.Info("Security packages identified", {{"count", security.size()}});
  return security;
}

std::set<std::string> DNFManager::parseSecurityPackages(std::string_view output) const {
  std::set<std::string> security;
  (void)utils::ForEachTrimmedLine(output, [&](std::string_view line) {
    if (line.empty() || utils::Contains(line, "Last metadata") || utils::Contains(line, "expiration") ||
        utils::StartsWith(line, "Loading")) {
      return true;
    }
    const LeadingFields fields = splitLeadingFields(line);
    if (fields.count < 3 || !isAdvisoryPrefix(fields.field[0])) return true;
    std::string base = extractBasePackageName(fields.field[2]);
    if (base.empty()) return true;
    logger_.Debug("Detected security package", {{"advisory", fields.field[0]}, {"package", base}});
    security.insert(std::move(base));
    return true;
  });
  return security;
}

std::string DNFManager::queryInstalledVersion(const std::string& tool, std::string_view name) {
  // A name comes from repository metadata. One that begins with "-" would be read as an
  // option of the tool, and no package name does, so it is never passed on.
  if (utils::StartsWith(name, "-")) return "";
  const auto output = host_.Runner().Output(tool, {"list", "--installed", std::string(name)});
  if (!output.Ok()) return "";
  return parseSinglePackageVersion(output.Value(), name);
}

std::vector<models::Package> DNFManager::parseUpgradablePackages(std::string_view output, const std::string& tool,
                                                                 const InstalledIndex& installed,
                                                                 const std::set<std::string>& security) {
  std::vector<models::Package> upgradable;
  std::string candidate;
  std::string base;  // the set's key type; reused, so the test does not allocate per line
  const auto skip = [](std::string_view line) {
    return line.empty() || utils::Contains(line, "Loaded plugins") || utils::Contains(line, "Last metadata") ||
           utils::StartsWith(line, "Loading");
  };
  forEachEntry(output, skip, [&](const LeadingFields& fields) {
    if (fields.count < 3) return;
    const std::string_view name = fields.field[0];
    models::Package package;
    package.Name = std::string(name);
    package.AvailableVersion = std::string(fields.field[1]);
    const InstalledEntry* current = findInstalledWith(installed, name, candidate);
    if (current != nullptr) {
      package.CurrentVersion = std::string(current->Version);
    } else {
      package.CurrentVersion = queryInstalledVersion(tool, name);
    }
    if (package.CurrentVersion.empty() || package.AvailableVersion.empty()) {
      logger_.Debug("Skipping package due to missing version information",
                    {{"package", package.Name},
                     {"currentVersion", package.CurrentVersion},
                     {"availableVersion", package.AvailableVersion}});
      return;
    }
    package.NeedsUpdate = true;
    base.assign(baseNameOf(package.Name));
    package.IsSecurityUpdate = security.count(base) > 0;
    upgradable.push_back(std::move(package));
  });
  return upgradable;
}

}  // namespace kestrune::packages
