#pragma once

// Test-only: where the shared real-world fixtures are and how to read one.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace kestrune::packages {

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
