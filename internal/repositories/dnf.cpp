/*
 * Turns the .repo files of YUM and DNF into repository records. GetRepositories takes the paths
 * from findRepoFiles and hands each to readRepositoryFile together with parseRepoFile, which
 * collects the keys of one section at a time in a RepoEntry. When the next header or the end of
 * the text closes a section, processRepoEntry filters its URLs and makes one record for each that
 * is left. The parsing functions are static and use no manager state.
 */
#include "internal/repositories/dnf.h"

#include "internal/utils/text.h"

namespace kestrune::repositories {

namespace {

// Removes either bracket from both ends in any number, so "[[local]]" gives "local". A header of
// brackets alone gives an empty id, where the empty checks end the loops.
std::string_view stripBrackets(std::string_view header) {
  while (!header.empty() && (header.front() == '[' || header.front() == ']')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == '[' || header.back() == ']')) header.remove_suffix(1);
  return header;
}

// Repeated keys differ: baseurl adds its words to those already there, while the other keys
// handled here replace the earlier value. Unknown keys are ignored.
void applyKey(RepoEntry& entry, std::string_view key, std::string_view value) {
  if (key == "name") {
    entry.name = std::string(value);
  } else if (key == "baseurl") {
    for (const auto word : utils::SplitFields(value)) entry.baseurls.emplace_back(word);
  } else if (key == "enabled") {
    // Only "1" and "true" in any case enable; "yes" does not.
    entry.enabled = value == "1" || utils::EqualFold(value, "true");
  } else if (key == "metalink") {
    entry.metalink = std::string(value);
  } else if (key == "mirrorlist") {
    entry.mirrorlist = std::string(value);
  }
}

}  // namespace

DNFManager::DNFManager(utils::Logger& logger, const utils::Host& host) : logger_(logger), host_(host) {}

DNFManager NewDNFManager(utils::Logger& logger) { return DNFManager(logger, utils::Host::System()); }
DNFManager NewDNFManager(utils::Logger& logger, const utils::Host& host) { return DNFManager(logger, host); }

// The qualified name reaches the free function; without it the member would call itself.
bool DNFManager::isValidRepoURL(std::string_view url) { return repositories::isValidRepoURL(url); }
bool DNFManager::isSecureURL(std::string_view url) { return repositories::isSecureURL(url); }

RepositoryList DNFManager::GetRepositories() {
  logger_.Debug("Searching for RPM repository files...");
  const auto files = findRepoFiles();
  logger_.Debug("Found repo files", {{"count", files.size()}});

  static constexpr RepositoryFileLog kLog{"Parsing repository file", utils::Level::Error,
                                          "Failed to parse repository file", "Extracted repositories from file"};
  std::vector<models::Repository> all;
  // A file that cannot be read or parsed has been logged and is left out.
  for (const auto& file : files) (void)readRepositoryFile(logger_, host_, file, parseRepoFile, kLog, all);
  logger_.Debug("Total repositories collected", {{"total", all.size()}});
  if (all.empty()) return std::nullopt;
  return all;
}

std::vector<std::string> DNFManager::findRepoFiles() {
  std::vector<std::string> files;
  for (const std::string dir : {kYumReposDir, kDnfReposDir}) {
    logger_.Debug("Searching for repo files", {{"path", dir}});
    std::size_t count = 0;
    // Like a glob, an unlistable directory simply matches nothing.
    auto entries = host_.ListDirectory(dir);
    if (entries.Ok()) {
      for (const auto& entry : entries.Value()) {
        // Matches by name alone, so a directory called "x.repo" is passed on too and its failed
        // read is logged later.
        if (!utils::EndsWith(entry.Name, ".repo")) continue;
        files.push_back(dir + "/" + entry.Name);
        ++count;
      }
    }
    logger_.Debug("Found repo files in path", {{"path", dir}, {"count", count}});
  }
  return files;
}

utils::Result<std::vector<models::Repository>> DNFManager::parseRepoFile(std::string_view text, utils::Logger& logger) {
  std::vector<models::Repository> records;
  std::optional<RepoEntry> section;
  const auto flush = [&] {
    if (!section) return;
    auto more = processRepoEntry(*section, logger);
    records.insert(records.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    section.reset();
  };
  const auto error = utils::ForEachTrimmedLine(text, [&](std::string_view line) {
    if (line.empty() || utils::StartsWith(line, "#")) return true;
    if (utils::StartsWith(line, "[") && utils::EndsWith(line, "]")) {
      // The finished section has to become records first, since emplace replaces it. Before the
      // first header section is unset, which is why keys found there are dropped.
      flush();
      section.emplace();
      section->id = std::string(stripBrackets(line));
      return true;
    }
    // Splitting at the first "=" keeps later ones in the value: "metalink=URL?repo=x" gives
    // "URL?repo=x".
    const auto equals = line.find('=');
    if (!section || equals == std::string_view::npos) return true;
    applyKey(*section, utils::TrimSpace(line.substr(0, equals)), utils::TrimSpace(line.substr(equals + 1)));
    return true;
  });
  if (!error.Ok()) return error.Err();
  // No header follows the last section to close it, so it is flushed here.
  flush();
  return records;
}

std::vector<models::Repository> DNFManager::processRepoEntry(const RepoEntry& entry, utils::Logger& logger) {
  std::vector<models::Repository> records;
  if (entry.enabled.has_value() && !*entry.enabled) {
    logger.Debug("Skipping disabled repository", {{"repoId", entry.id}});
    return records;
  }
  std::vector<std::string_view> urls;
  for (const auto& url : entry.baseurls) {
    if (isValidRepoURL(url)) urls.push_back(url);
  }
  // These are views into entry, as the base URLs are: a list of std::string would hold copies that
  // die with the loop and leave urls dangling. The order here puts metalink before mirrorlist in
  // the records.
  for (const std::string_view url : {std::string_view(entry.metalink), std::string_view(entry.mirrorlist)}) {
    if (!url.empty() && isValidRepoURL(url)) urls.push_back(url);
  }
  if (urls.empty()) {
    logger.Debug("No valid remote URLs found for repository", {{"repoId", entry.id}});
    return records;
  }
  for (const auto url : urls) {
    models::Repository record;
    // Records of one section share its id as their name; the text of the "name" key goes into
    // Distribution.
    record.Name = entry.id;
    // Placeholders such as $releasever stay as written.
    record.URL = std::string(url);
    record.Distribution = entry.name;
    record.RepoType = "rpm";
    record.IsEnabled = true;
    record.IsSecure = isSecureURL(url);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace kestrune::repositories
