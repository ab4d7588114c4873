/*
 * Turns the APK repositories file into repository records. GetRepositories locates the file and
 * has it read through parseRepoFile, which hands each line that is neither blank nor a comment to
 * parseRepoLine. There the line is split into tag and URL, the URL's path gives distribution and
 * components, and these with the tag make the name. A line that does not fit is logged at debug
 * level and dropped, while a failure to find or read the file goes back to the caller.
 */
#include "internal/repositories/apk.h"

#include "internal/utils/text.h"
#include "internal/utils/unicode.h"

namespace kestrune::repositories {

namespace {

// Length of "https?://" followed by at least one non-blank at pos, or 0.
std::size_t urlLengthAt(std::string_view line, std::size_t pos) {
  // substr throws when pos is beyond the line's end, so callers must pass at most line.size();
  // both calls below do.
  if (line.substr(pos, 4) != "http") return 0;
  std::size_t end = pos + 4;
  if (end < line.size() && line[end] == 's') ++end;
  if (line.substr(end, 3) != "://") return 0;
  end += 3;
  const std::size_t hostStart = end;
  while (end < line.size() && !utils::IsSpace(line[end])) ++end;
  // Nothing after "://" means no host, and 0 says no match. Otherwise the length runs from pos to
  // the first blank.
  return end == hostStart ? 0 : end - pos;
}

}  // namespace

std::optional<RepoLineMatch> matchRepoLine(std::string_view line) {
  if (utils::StartsWith(line, "@")) {
    std::size_t tagEnd = 1;
    while (tagEnd < line.size() && !utils::IsSpace(line[tagEnd])) ++tagEnd;
    std::size_t urlStart = tagEnd;
    while (urlStart < line.size() && utils::IsSpace(line[urlStart])) ++urlStart;
    // The tag needs a character after "@" and a blank before the URL. When this fails, the check
    // below fails too, since the line starts with "@".
    if (tagEnd > 1 && urlStart > tagEnd) {
      if (const auto length = urlLengthAt(line, urlStart)) {
        return RepoLineMatch{line.substr(0, tagEnd), line.substr(urlStart, length)};
      }
    }
  }
  // Without the optional tag group the URL must start the line.
  if (const auto length = urlLengthAt(line, 0)) return RepoLineMatch{{}, line.substr(0, length)};
  return std::nullopt;
}

APKManager::APKManager(utils::Logger& logger, const utils::Host& host) : logger_(logger), host_(host) {}

APKManager NewAPKManager(utils::Logger& logger) { return APKManager(logger, utils::Host::System()); }
APKManager NewAPKManager(utils::Logger& logger, const utils::Host& host) { return APKManager(logger, host); }

bool APKManager::isValidRepoURL(std::string_view url) {
  return utils::StartsWith(url, "http://") || utils::StartsWith(url, "https://") || utils::StartsWith(url, "ftp://");
}

bool APKManager::isSecureURL(std::string_view url) { return utils::StartsWith(url, "https://"); }

utils::Result<RepositoryList> APKManager::GetRepositories() {
  logger_.Debug("Discovering APK repositories...");
  auto path = findRepoFile();
  if (!path.Ok()) {
    logger_.Error("Failed to find APK repositories file", {{"error", path.Err()}});
    return path.Err();
  }
  // An empty path is how findRepoFile reports a missing file, which is not an error.
  if (path.Value().empty()) {
    logger_.Debug("No APK repositories file found");
    return RepositoryList();
  }
  static constexpr RepositoryFileLog kLog{"Parsing APK repositories file", utils::Level::Warn,
                                          "Failed to parse repositories file",
                                          "Extracted repositories from APK repositories file"};
  std::vector<models::Repository> records;
  if (auto read = readRepositoryFile(logger_, host_, path.Value(), parseRepoFile, kLog, records); !read.Ok()) {
    return read.Err();
  }
  // A file without one usable line gives the same result as a missing file.
  if (records.empty()) return RepositoryList();
  return RepositoryList(std::move(records));
}

utils::Result<std::string> APKManager::findRepoFile() {
  auto info = host_.Stat(kApkRepositoriesFile);
  if (info.Ok()) return std::string(kApkRepositoriesFile);
  // Only a missing file is normal; "not a directory" or a symlink loop on the way is an error.
  if (info.Err().IsNotFound()) {
    logger_.Debug("APK repositories file does not exist", {{"file", kApkRepositoriesFile}});
    return std::string();
  }
  return info.Err();
}

utils::Result<std::vector<models::Repository>> APKManager::parseRepoFile(std::string_view text, utils::Logger& logger) {
  std::vector<models::Repository> records;
  // The callback returns true for dropped lines as well, so one malformed entry does not cost the
  // others.
  const auto error = utils::ForEachTrimmedLine(text, [&](std::string_view line) {
    if (line.empty() || utils::StartsWith(line, "#")) return true;
    if (auto record = parseRepoLine(line, logger)) records.push_back(std::move(*record));
    return true;
  });
  if (!error.Ok()) return error.Err();
  return records;
}

std::optional<models::Repository> APKManager::parseRepoLine(std::string_view line, utils::Logger& logger) {
  const auto match = matchRepoLine(line);
  if (!match) {
    logger.Debug("Skipping malformed repository line", {{"line", line}});
    return std::nullopt;
  }
  const std::string_view url = match->URL;
  if (!isValidRepoURL(url)) {
    logger.Debug("Skipping unsupported repository URL", {{"url", url}});
    return std::nullopt;
  }
  auto [distribution, components] = extractDistributionAndComponents(url);
  // Empty when the URL has no "alpine" path piece, or when nothing follows that piece.
  if (distribution.empty()) {
    logger.Debug("Failed to extract distribution from URL", {{"url", url}});
    return std::nullopt;
  }
  models::Repository record;
  // The name is built first because distribution and components are moved from below.
  record.Name = generateRepoName(url, distribution, components, match->Tag);
  record.URL = std::string(url);
  record.Distribution = std::move(distribution);
  record.Components = std::move(components);
  record.RepoType = "apk";
  record.IsEnabled = true;
  record.IsSecure = isSecureURL(url);
  return record;
}

// The path is cut at slashes and read relative to the first piece that is exactly "alpine". For
// ".../alpine/edge/main" the result is "edge" and "main". The host can be anything, and pieces
// before "alpine" are ignored.
std::pair<std::string, std::string> APKManager::extractDistributionAndComponents(std::string_view url) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto slash = url.find('/');
    pieces.push_back(url.substr(0, slash));
    if (slash == std::string_view::npos) break;
    url.remove_prefix(slash + 1);
  }
  std::size_t alpine = 0;
  while (alpine + 1 < pieces.size() && pieces[alpine] != "alpine") ++alpine;
  // The search stops at the last piece at the latest, so "alpine" in last place counts as not
  // found.
  if (alpine + 1 >= pieces.size()) return {};

  std::string distribution(pieces[alpine + 1]);
  std::string components;
  // A trailing "/" leaves an empty last piece, hence a trailing blank.
  for (std::size_t i = alpine + 2; i < pieces.size(); ++i) {
    // The pieces are joined by blanks: "main/extra" becomes "main extra".
    if (i > alpine + 2) components += ' ';
    components += pieces[i];
  }
  return {std::move(distribution), std::move(components)};
}

// Tag "@testing" with "edge" and "community" gives "testing-edge-community". Without a tag or
// components, that part and its hyphen are left out. Lowercasing comes last and covers the tag
// too.
std::string APKManager::generateRepoName(std::string_view /*url*/, std::string_view distribution,
                                         std::string_view components, std::string_view tag) {
  std::string name;
  if (!tag.empty()) {
    if (utils::StartsWith(tag, "@")) tag.remove_prefix(1);
    name = std::string(tag) + "-";
  }
  name += distribution;
  if (!components.empty()) name += "-" + std::string(components);
  return utils::UnicodeLower(name);
}

}  // namespace kestrune::repositories
