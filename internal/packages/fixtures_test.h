#pragma once

// Test-only: where the shared real-world fixtures are and how to read one.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/packages/installed_index.h"

namespace kestrune::packages {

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

inline std::string fixturesDir() {
  if (const char* dir = std::getenv("KESTRUNE_FIXTURES_DIR"); dir != nullptr && *dir != '\0') return dir;
  return KESTRUNE_FIXTURES_DIR;
}

// The file's content, or nullopt when the fixture folder is absent.
inline std::optional<std::string> readFixture(const std::string& relative) {
  std::ifstream in(fixturesDir() + "/" + relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string readTestdata(const std::string& relative) {
  std::ifstream in(std::string(KESTRUNE_TESTDATA_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace kestrune::packages
