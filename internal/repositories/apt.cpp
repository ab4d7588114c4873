#include "internal/repositories/apt.h"

#include <algorithm>

#include "internal/utils/lines.h"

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
  if (!utils::StartsWith(fields[1], "[")) return 1;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (utils::EndsWith(fields[i], "]")) return i + 1;
  }
  // A group that never closes: take field 2 as the URL.
  return 2;
}

std::string_view valueOf(const DEB822Stanza& stanza, std::string_view key) {
  const auto found = stanza.find(key);
  return found == stanza.end() ? std::string_view() : std::string_view(found->second);
}

std::string repolibName(std::string_view value) {
  std::string name(value);
  std::replace(name.begin(), name.end(), ' ', '-');
  return utils::ToLower(name);
}

}  // namespace

APTManager::APTManager(utils::Logger& logger, const utils::Host& host) : logger_(logger), host_(host) {}

APTManager NewAPTManager(utils::Logger& logger) { return APTManager(logger, utils::Host::System()); }
APTManager NewAPTManager(utils::Logger& logger, const utils::Host& host) { return APTManager(logger, host); }

RepositoryList APTManager::GetRepositories() {
  logger_.Debug("Discovering package repositories...");
  const auto listFiles = findAptListFiles();
  logger_.Debug("Found apt list files", {{"count", listFiles.size()}});
  const auto sourcesFiles = findDeb822SourcesFiles();
  logger_.Debug("Found deb822 sources files", {{"count", sourcesFiles.size()}});

  std::vector<models::Repository> all;
  for (const auto& file : listFiles) {
    logger_.Debug("Parsing apt list file", {{"file", file}});
    auto text = readRepositoryFile(host_, file);
    auto records = text.Ok() ? parseSourcesList(text.Value(), logger_) : text.Err();
    if (!records.Ok()) {
      logger_.Warn("Failed to parse sources list", {{"error", records.Err()}, {"file", file}});
      continue;
    }
    logger_.Debug("Extracted repositories from apt list file", {{"file", file}, {"count", records.Value().size()}});
    all.insert(all.end(), records.Value().begin(), records.Value().end());
  }
  for (const auto& file : sourcesFiles) {
    logger_.Debug("Parsing deb822 sources file", {{"file", file}});
    auto text = readRepositoryFile(host_, file);
    auto records = text.Ok() ? parseDEB822Sources(text.Value(), logger_) : text.Err();
    if (!records.Ok()) {
      logger_.Warn("Failed to parse deb822 sources", {{"error", records.Err()}, {"file", file}});
      continue;
    }
    logger_.Debug("Extracted repositories from deb822 file", {{"file", file}, {"count", records.Value().size()}});
    all.insert(all.end(), records.Value().begin(), records.Value().end());
  }
  if (all.empty()) return std::nullopt;
  return all;
}

std::vector<std::string> APTManager::findSourcesDirFiles(std::string_view suffix, std::string_view failureMessage) {
  std::vector<std::string> files;
  auto entries = listDirectory(host_, kAptSourcesDir);
  if (!entries.Ok()) {
    logger_.Warn(failureMessage, {{"error", entries.Err()}, {"path", kAptSourcesDir}});
    return files;
  }
  for (const auto& entry : entries.Value()) {
    if (!entry.IsDirectory && utils::EndsWith(entry.Name, suffix)) {
      files.push_back(std::string(kAptSourcesDir) + "/" + entry.Name);
    }
  }
  return files;
}

std::vector<std::string> APTManager::findAptListFiles() {
  std::vector<std::string> files{kAptSourcesList};
  auto more = findSourcesDirFiles(".list", "Failed to read sources directory for .list files");
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

std::vector<std::string> APTManager::findDeb822SourcesFiles() {
  return findSourcesDirFiles(".sources", "Failed to read sources directory for .sources files");
}

utils::Result<std::vector<models::Repository>> APTManager::parseSourcesList(std::string_view text,
                                                                            utils::Logger& logger) {
  std::vector<models::Repository> records;
  const auto error = utils::ForEachTrimmedLine(text, [&](std::string_view line) {
    // Commented-out entries begin with "#", so they fail the "deb" test as well.
    if (!utils::StartsWith(line, "deb")) return true;
    if (auto record = parseSourceLine(line, logger)) records.push_back(std::move(*record));
    return true;
  });
  if (error) return *error;
  return records;
}

std::optional<models::Repository> APTManager::parseSourceLine(std::string_view line, utils::Logger& logger) {
  const auto fields = utils::SplitFields(line);
  if (fields.size() < 4) return std::nullopt;

  const std::size_t urlIndex = urlFieldIndex(fields);
  if (fields.size() <= urlIndex + 2) {
    logger.Debug("Skipping malformed entry: not enough fields",
                 {{"line", line}, {"fieldCount", fields.size()}, {"fieldIndex", urlIndex}});
    return std::nullopt;
  }
  const std::string_view url = fields[urlIndex];
  const std::string_view suite = fields[urlIndex + 1];
  const std::string components = joinFields(fields, urlIndex + 2);

  if (!isValidRepoURL(url)) {
    logger.Debug("Skipping unsupported source URL", {{"url", url}});
    return std::nullopt;
  }
  if (suite.empty() || utils::Contains(suite, "[")) {
    logger.Debug("Skipping malformed distribution", {{"distribution", suite}});
    return std::nullopt;
  }
  if (!isValidSuiteComponents(suite, components)) {
    logger.Debug("Skipping invalid suite/components combination", {{"suite", suite}, {"components", components}});
    return std::nullopt;
  }
  models::Repository record;
  record.Name = generateRepoName(url, suite, components);
  record.URL = std::string(url);
  record.Distribution = std::string(suite);
  record.Components = components;
  record.RepoType = std::string(fields[0]);
  record.IsEnabled = true;
  record.IsSecure = isSecureURL(url);
  return record;
}

utils::Result<std::vector<models::Repository>> APTManager::parseDEB822Sources(std::string_view text,
                                                                              utils::Logger& logger) {
  std::vector<models::Repository> records;
  DEB822Stanza stanza;
  bool open = false;
  const auto flush = [&] {
    if (!open) return;
    auto more = processDEB822Entry(stanza, logger);
    records.insert(records.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    stanza.clear();
    open = false;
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
    open = true;
    stanza.insert_or_assign(std::string(utils::TrimSpace(line.substr(0, colon))),
                            std::string(utils::TrimSpace(line.substr(colon + 1))));
    return true;
  });
  if (error) return *error;
  flush();
  return records;
}

std::vector<models::Repository> APTManager::processDEB822Entry(const DEB822Stanza& stanza, utils::Logger& logger) {
  std::vector<models::Repository> records;
  const std::string_view enabledValue = valueOf(stanza, "Enabled");
  const bool enabled = enabledValue != "no" && enabledValue != "false";
  const std::string_view urisValue = valueOf(stanza, "URIs");
  const std::string_view suitesValue = valueOf(stanza, "Suites");
  if (urisValue.empty() || suitesValue.empty()) return records;

  auto types = utils::SplitFields(valueOf(stanza, "Types"));
  if (types.empty()) types.push_back("deb");
  const auto uris = utils::SplitFields(urisValue);
  const auto suites = utils::SplitFields(suitesValue);
  const std::string_view components = valueOf(stanza, "Components");
  const std::string_view repolib = valueOf(stanza, "X-Repolib-Name");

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
          logger.Debug("Skipping invalid suite/components combination",
                       {{"suite", suite}, {"components", components}});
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
  return records;
}

}  // namespace kestrune::repositories
