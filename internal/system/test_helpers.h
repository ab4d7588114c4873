#pragma once

// Shared by the tests of system, hardware and network.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "internal/utils/logger.h"
#include "internal/utils/testing.h"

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

}  // namespace kestrune::system::testing
