#pragma once

// Shared by the tests of system, hardware and network; the end-to-end ones also run this
// machine's own tools as independent sources.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "internal/utils/logger.h"
#include "internal/utils/process.h"
#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"

namespace kestrune::system::testing {

using utils::FixturesDir;
using utils::ReadText;

// A host root of its own under the temporary directory, removed at the end of the test.
using TempRoot = utils::TempDir;

// Expects one entry with this message at this level carrying an error field.
inline void ExpectLogged(const utils::CaptureLogger& log, std::string_view message, utils::Level level,
                         bool withError = true) {
  const auto* entry = log.Find(message);
  ASSERT_NE(entry, nullptr) << "no log entry \"" << message << "\"";
  EXPECT_EQ(entry->EntryLevel, level) << message;
  if (withError) {
    EXPECT_TRUE(utils::CaptureLogger::FieldOf(*entry, "error").has_value()) << message;
  }
}

inline void ExpectNoWarnings(const utils::CaptureLogger& log) {
  for (const auto& entry : log.Entries()) {
    EXPECT_NE(entry.EntryLevel, utils::Level::Warn) << "unexpected warning \"" << entry.Message << "\"";
  }
}

// The trimmed standard output of a tool; the test fails when it cannot run.
inline std::string ToolOutput(const std::string& name, const std::vector<std::string>& args) {
  utils::SystemRunner runner;
  auto output = runner.Output(name, args);
  EXPECT_TRUE(output.Ok()) << name << ": " << (output.Ok() ? "" : output.Err().Message());
  return output.Ok() ? std::string(utils::TrimSpace(output.Value())) : "";
}

inline bool HasTool(const std::string& name) {
  utils::SystemRunner runner;
  return runner.LookPath(name);
}

}  // namespace kestrune::system::testing
