#pragma once

// Fixture helpers shared by this module's tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/utils/host.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::repositories {

inline std::string testdataRoot(const std::string& name) { return std::string(KESTRUNE_TESTDATA_DIR) + "/" + name; }

// A host root of its own per test, for trees git cannot hold (FIFOs, dangling links, huge lines).
using TempRoot = utils::TempDir;

// Exactly 64 KiB: the shortest line that makes its file refused.
inline std::string longLine() { return std::string(64 * 1024, 'x'); }

// Every byte value, with a few line feeds, as a binary file would look to a line reader.
inline std::string binaryText() {
  std::string text;
  for (int round = 0; round < 4; ++round) {
    for (int c = 0; c < 256; ++c) text += static_cast<char>(c);
  }
  static const char kEntry[] = "deb \x01\xff\x00 http://\x80\x81 bookworm main\n";
  text.append(kEntry, sizeof kEntry - 1);
  return text;
}

// Runs each row's text through parse (text, logger) and compares the records with row.want.
template <typename Rows, typename Parse>
void expectRecords(const Rows& rows, Parse parse) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    utils::CaptureLogger logger;
    const auto records = parse(row.text, logger.Get());
    ASSERT_TRUE(records.Ok()) << records.Err().Message();
    EXPECT_EQ(records.Value(), row.want);
  }
}

// Runs each row's line through parse (line, logger) and compares the record with row.want;
// row.logged is the one debug-level message the line leaves, "" for none.
template <typename Rows, typename Parse>
void expectLines(const Rows& rows, Parse parse) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    utils::CaptureLogger logger;
    EXPECT_EQ(parse(row.line, logger.Get()), row.want);
    if (*row.logged == '\0') {
      EXPECT_TRUE(logger.Entries().empty());
    } else {
      ASSERT_EQ(logger.Entries().size(), 1u);
      EXPECT_EQ(logger.Entries()[0].Message, row.logged);
      EXPECT_EQ(logger.Entries()[0].EntryLevel, utils::Level::Debug);
    }
  }
}

inline std::string fieldOr(const utils::Entry* entry, const std::string& key) {
  if (entry == nullptr) return "<no entry>";
  return utils::CaptureLogger::FieldOf(*entry, key).value_or("<no field>");
}

}  // namespace kestrune::repositories
