#pragma once

// Test-only: where the shared real-world fixtures are and how to read one.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/packages/installed_index.h"
#include "internal/utils/testing/testing.h"
#include "pkg/models/package.h"

namespace kestrune::packages {

using models::Package;
using utils::CaptureLogger;
using Argv = std::vector<std::string>;

// A row of an installed-listing parser's table.
struct InstalledCase {
  const char* name;
  std::string output;
  std::map<std::string, std::string> want;
};

// A collector over a fake runner (root "") and a capture logger.
template <typename Manager>
struct CollectorRig {
  utils::FakeRunner runner;
  utils::Host host{"", runner};
  utils::CaptureLogger logger;
  Manager manager{logger, host};
};

// The installed listing as a map, so whole results compare and print.
inline std::map<std::string, std::string> toMap(const InstalledIndex& index) {
  std::map<std::string, std::string> installed;
  for (const auto& entry : index) installed.emplace_hint(installed.end(), entry.Name, entry.Version);
  return installed;
}

// An index of views into the map's strings: the map must outlive it.
inline InstalledIndex indexOf(const std::map<std::string, std::string>& installed) {
  std::vector<InstalledEntry> entries;
  for (const auto& [name, version] : installed) entries.push_back({name, version});
  return InstalledIndex(std::move(entries));
}

// The file's content, or nullopt when the fixture folder is absent.
inline std::optional<std::string> readFixture(const std::string& relative) {
  const std::filesystem::path file = std::filesystem::path(utils::FixturesDir()) / relative;
  if (!std::filesystem::is_regular_file(file)) return std::nullopt;
  return utils::ReadText(file);
}

inline std::string readTestdata(const std::string& relative) {
  return utils::ReadText(std::filesystem::path(KESTRUNE_TESTDATA_DIR) / relative);
}

}  // namespace kestrune::packages
