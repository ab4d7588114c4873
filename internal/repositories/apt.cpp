/*
 * Turns APT's source lists into repository records. GetRepositories lists the sources directory
 * once, picks the .list and .sources files out of that listing and passes each with its matching
 * parser to readRepositoryFile, which collects the records in one vector. One-line files go
 * through parseSourcesList and parseSourceLine; deb822 files are gathered key by key in a
 * DEB822Stanza, which appendDEB822Records expands when the stanza ends. Both parsers work on views
 * into the caller's text and copy to strings when a record is filled, so the text has to stay
 * alive until they return.
 */
#include "internal/repositories/apt.h"

#include <algorithm>

#include "internal/utils/text.h"
#include "internal/utils/unicode.h"

namespace kestrune::repositories {

namespace {

std::string joinFields(const std::vector<std::string_view>& fields, std::size_t from) {
  std::string joined;
  for (std::size_t i = from; i < fields.size(); ++i) {
    if (i > from) joined += ' ';
    joined += fields[i];
  }
  return joined;
}

// Position of the URL field: after an options group "[...]" when field 1 opens one.
std::size_t urlFieldIndex(const std::vector<std::string_view>& fields) {
  // Reads field 1, so at least two fields are needed. In "deb [arch=amd64 lang=en] URL stable
  // main" the group spans fields 1 and 2, so the result is 3. It can equal the field count when
  // the closing bracket ends the last field; the caller checks the range before indexing.
  if (!utils::StartsWith(fields[1], "[")) return 1;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (utils::EndsWith(fields[i], "]")) return i + 1;
  }
  // A group that never closes: take field 2 as the URL.
  return 2;
}

std::string repolibName(std::string_view value) {
  std::string name(value);
  std::replace(name.begin(), name.end(), ' ', '-');
  return utils::UnicodeLower(name);
}

}  // namespace

DEB822Stanza::DEB822Stanza(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [key, value] : entries) Set(key, value);
}

// Keeping keys unique lets Get stop at its first match. The constructor adds its entries through
// here as well, so a repeated key in an initializer list keeps its last value.
void DEB822Stanza::Set(std::string_view key, std::string_view value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  entries_.emplace_back(key, value);
}

std::string_view DEB822Stanza::Get(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return entry.second;
  }
  // A missing key and a key with an empty value look the same to the caller; appendDEB822Records
  // treats both as absent.
  return {};
}

APTManager::APTManager(utils::Logger& logger, const utils::Host& host) : logger_(logger), host_(host) {}

APTManager NewAPTManager(utils::Logger& logger) { return APTManager(logger, utils::Host::System()); }
APTManager NewAPTManager(utils::Logger& logger, const utils::Host& host) { return APTManager(logger, host); }

RepositoryList APTManager::GetRepositories() {
  logger_.Debug("Discovering package repositories...");
  // One listing serves both groups; a failure still gives both warnings.
  const auto listing = host_.ListDirectory(kAptSourcesDir);
  const auto listFiles = aptListFiles(listing);
  logger_.Debug("Found apt list files", {{"count", listFiles.size()}});
  const auto sourcesFiles = deb822SourcesFiles(listing);
  logger_.Debug("Found deb822 sources files", {{"count", sourcesFiles.size()}});

  static constexpr RepositoryFileLog kListLog{"Parsing apt list file", utils::Level::Warn,
                                              "Failed to parse sources list",
                                              "Extracted repositories from apt list file"};
  static constexpr RepositoryFileLog kSourcesLog{"Parsing deb822 sources file", utils::Level::Warn,
                                                 "Failed to parse deb822 sources",
                                                 "Extracted repositories from deb822 file"};
  std::vector<models::Repository> all;
  // A file that cannot be read or parsed has been logged and is left out.
  for (const auto& file : listFiles) (void)readRepositoryFile(logger_, host_, file, parseSourcesList, kListLog, all);
  for (const auto& file : sourcesFiles) {
    (void)readRepositoryFile(logger_, host_, file, parseDEB822Sources, kSourcesLog, all);
  }
  if (all.empty()) return std::nullopt;
  return all;
}

std::vector<std::string> APTManager::sourcesDirFiles(const DirectoryListing& listing, std::string_view suffix,
                                                     std::string_view failureMessage) {
  std::vector<std::string> files;
  if (!listing.Ok()) {
    logger_.Warn(failureMessage, {{"error", listing.Err()}, {"path", kAptSourcesDir}});
    return files;
  }
  for (const auto& entry : listing.Value()) {
    // A directory whose name ends in the suffix is left out here, before it could reach the reader
    // as a file.
    if (!entry.IsDirectory && utils::EndsWith(entry.Name, suffix)) {
      files.push_back(std::string(kAptSourcesDir) + "/" + entry.Name);
    }
  }
  return files;
}

std::vector<std::string> APTManager::aptListFiles(const DirectoryListing& listing) {
  // The main file is put in without a check that it exists, and it remains the single entry when
  // the listing failed.
  std::vector<std::string> files{kAptSourcesList};
  auto more = sourcesDirFiles(listing, ".list", "Failed to read sources directory for .list files");
  files.insert(files.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return files;
}

std::vector<std::string> APTManager::deb822SourcesFiles(const DirectoryListing& listing) {
  return sourcesDirFiles(listing, ".sources", "Failed to read sources directory for .sources files");
}

std::vector<std::string> APTManager::findAptListFiles() { return aptListFiles(host_.ListDirectory(kAptSourcesDir)); }

std::vector<std::string> APTManager::findDeb822SourcesFiles() {
  return deb822SourcesFiles(host_.ListDirectory(kAptSourcesDir));
}

utils::Result<std::vector<models::Repository>> APTManager::parseSourcesList(std::string_view text,
                                                                            utils::Logger& logger) {
  std::vector<models::Repository> records;
  std::vector<std::string_view> fields;
  const auto error = utils::ForEachTrimmedLine(text, [&](std::string_view line) {
    // Commented-out entries begin with "#", so they fail the "deb" test as well.
    if (!utils::StartsWith(line, "deb")) return true;
    if (auto record = parseSourceLine(line, logger, fields)) records.push_back(std::move(*record));
    return true;
  });
  // Records gathered before the bad line are dropped with it: the caller gets the whole file or an
  // error.
  if (!error.Ok()) return error.Err();
  return records;
}

std::optional<models::Repository> APTManager::parseSourceLine(std::string_view line, utils::Logger& logger) {
  std::vector<std::string_view> fields;
  return parseSourceLine(line, logger, fields);
}

std::optional<models::Repository> APTManager::parseSourceLine(std::string_view line, utils::Logger& logger,
                                                              std::vector<std::string_view>& fields) {
  utils::SplitFieldsInto(line, fields);
  // Type, URL, suite and one component make the shortest entry, so a line without components is
  // dropped. The check also makes the read of field 1 in urlFieldIndex valid.
  if (fields.size() < 4) return std::nullopt;

  const std::size_t urlIndex = urlFieldIndex(fields);
  // Counts again now that the URL's place is known: "deb [arch=amd64] URL stable" has 4 fields and
  // URL index 2, so 4 <= 4 holds and it is skipped. Past this check the URL, the suite and at
  // least one component can be indexed.
  if (fields.size() <= urlIndex + 2) {
    logger.Debug("Skipping malformed entry: not enough fields",
                 {{"line", line}, {"fieldCount", fields.size()}, {"fieldIndex", urlIndex}});
    return std::nullopt;
  }
  const std::string_view url = fields[urlIndex];
  const std::string_view suite = fields[urlIndex + 1];
  std::string components = joinFields(fields, urlIndex + 2);

  if (!isValidRepoURL(url)) {
    logger.Debug("Skipping unsupported source URL", {{"url", url}});
    return std::nullopt;
  }
  // Catches options written after the URL: in "deb URL [arch=amd64] stable main" field 1 opens no
  // group, so the URL index is 1 and "[arch=amd64]" would be taken for the suite.
  if (suite.empty() || utils::Contains(suite, "[")) {
    logger.Debug("Skipping malformed distribution", {{"distribution", suite}});
    return std::nullopt;
  }
  if (!isValidSuiteComponents(suite, components)) {
    logger.Debug("Skipping invalid suite/components combination", {{"suite", suite}, {"components", components}});
    return std::nullopt;
  }
  models::Repository record;
  // The name is built from components, so this has to come before that string is moved into the
  // record below.
  record.Name = generateRepoName(url, suite, components);
  record.URL = std::string(url);
  record.Distribution = std::string(suite);
  record.Components = std::move(components);
  record.RepoType = std::string(fields[0]);
  record.IsEnabled = true;
  record.IsSecure = isSecureURL(url);
  return record;
}

utils::Result<std::vector<models::Repository>> APTManager::parseDEB822Sources(std::string_view text,
                                                                              utils::Logger& logger) {
  std::vector<models::Repository> records;
  DEB822Stanza stanza;
  DEB822Words words;
  // Blank lines in a row find an empty stanza and add nothing. Clearing after the records are made
  // keeps a value such as Enabled from leaking into the next stanza.
  const auto flush = [&] {
    if (stanza.Empty()) return;
    appendDEB822Records(stanza, logger, records, words);
    stanza.Clear();
  };
  const auto error = utils::ForEachTrimmedLine(text, [&](std::string_view line) {
    if (utils::StartsWith(line, "#")) return true;
    if (line.empty()) {
      flush();
      return true;
    }
    // Continuation lines of multi-line values have no ":" and are dropped.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    // The first colon separates key from value, so later ones stay in the value, as the one after
    // the scheme of a URL must.
    stanza.Set(utils::TrimSpace(line.substr(0, colon)), utils::TrimSpace(line.substr(colon + 1)));
    return true;
  });
  if (!error.Ok()) return error.Err();
  // The last stanza may have no blank line after it and would be lost without this.
  flush();
  return records;
}

std::vector<models::Repository> APTManager::processDEB822Entry(const DEB822Stanza& stanza, utils::Logger& logger) {
  std::vector<models::Repository> records;
  DEB822Words words;
  appendDEB822Records(stanza, logger, records, words);
  return records;
}

void APTManager::appendDEB822Records(const DEB822Stanza& stanza, utils::Logger& logger,
                                     std::vector<models::Repository>& records, DEB822Words& words) {
  // Only the exact words "no" and "false" switch a stanza off; a missing key yields "" and counts
  // as enabled. A disabled stanza still gives records, with IsEnabled false, whereas DNFManager
  // drops a disabled section.
  const std::string_view enabledValue = stanza.Get("Enabled");
  const bool enabled = enabledValue != "no" && enabledValue != "false";
  const std::string_view urisValue = stanza.Get("URIs");
  const std::string_view suitesValue = stanza.Get("Suites");
  if (urisValue.empty() || suitesValue.empty()) return;

  auto& types = words.Types;
  utils::SplitFieldsInto(stanza.Get("Types"), types);
  // Without a type the outer loop would run zero times and the stanza would give nothing, so "deb"
  // stands in.
  if (types.empty()) types.push_back("deb");
  utils::SplitFieldsInto(urisValue, words.URIs);
  utils::SplitFieldsInto(suitesValue, words.Suites);
  const auto& uris = words.URIs;
  const auto& suites = words.Suites;
  const std::string_view components = stanza.Get("Components");
  const std::string_view repolib = stanza.Get("X-Repolib-Name");

  // One record per accepted combination: "deb deb-src" with one URI and the suites "stable" and
  // "testing" gives 2 x 1 x 2 = 4, with both "deb" records first. Components stay together as one
  // string in each record. A rejected word skips its own combinations and leaves the rest.
  for (const auto type : types) {
    if (type != "deb" && type != "deb-src") {
      logger.Debug("Skipping unsupported repo type", {{"type", type}});
      continue;
    }
    for (const auto uri : uris) {
      if (!isValidRepoURL(uri)) {
        logger.Debug("Skipping unsupported source URL", {{"uri", uri}});
        continue;
      }
      for (const auto suite : suites) {
        if (!isValidSuiteComponents(suite, components)) {
          logger.Debug("Skipping invalid suite/components combination", {{"suite", suite}, {"components", components}});
          continue;
        }
        models::Repository record;
        record.Name = repolib.empty() ? generateRepoName(uri, suite, components) : repolibName(repolib);
        record.URL = std::string(uri);
        record.Distribution = std::string(suite);
        record.Components = std::string(components);
        record.RepoType = std::string(type);
        record.IsEnabled = enabled;
        record.IsSecure = isSecureURL(uri);
        records.push_back(std::move(record));
      }
    }
  }
}

}  // namespace kestrune::repositories
