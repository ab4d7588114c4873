#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/repositories/utils.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"
#include "pkg/models/repository.h"

namespace kestrune::repositories {

inline constexpr const char* kAptSourcesList = "/etc/apt/sources.list";
inline constexpr const char* kAptSourcesDir = "/etc/apt/sources.list.d";

// One deb822 stanza: key to value, a repeated key replacing the earlier value. Both are
// views into the file's text, which outlives the stanza. A stanza holds a handful of keys,
// so a flat list reused from stanza to stanza beats a tree that allocates per key.
class DEB822Stanza {
 public:
  DEB822Stanza() = default;
  DEB822Stanza(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  void Set(std::string_view key, std::string_view value);
  // The value, or "" when the key is missing.
  std::string_view Get(std::string_view key) const;
  bool Empty() const { return entries_.empty(); }
  void Clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> entries_;
};

// Reads the one-line ".list" files and the deb822 ".sources" files of APT.
class APTManager {
 public:
  APTManager(utils::Logger& logger, const utils::Host& host);

  // Never fails as a whole: an unreadable file is logged and contributes nothing.
  RepositoryList GetRepositories();

  // "/etc/apt/sources.list" first, then the ".list" files of the directory by name.
  std::vector<std::string> findAptListFiles();
  std::vector<std::string> findDeb822SourcesFiles();

  // Parsers take the file's text, so they never touch the host. A line of 64 KiB or more
  // makes the whole file an error.
  static utils::Result<std::vector<models::Repository>> parseSourcesList(std::string_view text, utils::Logger& logger);
  // line is trimmed and begins with "deb".
  static std::optional<models::Repository> parseSourceLine(std::string_view line, utils::Logger& logger);
  // The same, splitting into fields so one vector serves a whole file.
  static std::optional<models::Repository> parseSourceLine(std::string_view line, utils::Logger& logger,
                                                           std::vector<std::string_view>& fields);
  static utils::Result<std::vector<models::Repository>> parseDEB822Sources(std::string_view text,
                                                                           utils::Logger& logger);
  static std::vector<models::Repository> processDEB822Entry(const DEB822Stanza& stanza, utils::Logger& logger);

 private:
  using DirectoryListing = utils::Result<std::vector<utils::DirectoryEntry>>;
  std::vector<std::string> aptListFiles(const DirectoryListing& listing);
  std::vector<std::string> deb822SourcesFiles(const DirectoryListing& listing);
  std::vector<std::string> sourcesDirFiles(const DirectoryListing& listing, std::string_view suffix,
                                           std::string_view failureMessage);
  // The words of a stanza's lists, kept from stanza to stanza to spare allocations.
  struct DEB822Words {
    std::vector<std::string_view> Types, URIs, Suites;
  };
  static void appendDEB822Records(const DEB822Stanza& stanza, utils::Logger& logger,
                                  std::vector<models::Repository>& records, DEB822Words& words);

  utils::Logger& logger_;
  const utils::Host& host_;
};

APTManager NewAPTManager(utils::Logger& logger);
APTManager NewAPTManager(utils::Logger& logger, const utils::Host& host);

}  // namespace kestrune::repositories
