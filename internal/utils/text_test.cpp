/*
 * Table-driven tests of the line walkers, the field splitter and the white space trimmer. For
 * ForEachLine, walkLines gathers the visited lines and the error text into one Walk, so a row can
 * check both what was delivered and how the walk ended. The other tests collect lines through
 * their own visitor or compare the returned fields directly.
 */
#include "internal/utils/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrune::utils {
namespace {

// Lines holds what the visitor got before the walk ended; Error stays nullopt when it ended
// without one.
struct Walk {
  std::vector<std::string> Lines;
  std::optional<std::string> Error;
};

Walk walkLines(std::string_view text) {
  Walk walk;
  const auto error = ForEachLine(text, [&](std::string_view line) {
    // Builds an owning string, so the result does not depend on how long the view stays valid.
    walk.Lines.emplace_back(line);
    return true;
  });
  if (!error.Ok()) walk.Error = error.Err().Message();
  return walk;
}

TEST(ForEachLine, SplitsLinesAndStopsAtTheLengthLimit) {
  // The two sides of the limit: one byte less than kMaxLineLength is still accepted,
  // kMaxLineLength itself is refused.
  const std::string longest(kMaxLineLength - 1, 'x');
  const std::string tooLong(kMaxLineLength, 'x');
  struct Row {
    const char* Name;
    std::string Text;
    std::vector<std::string> Lines;
    std::optional<std::string> Error;
  };
  // Lines is checked in the failing rows too, since lines before the long one must still be
  // delivered. In the last row 65535 bytes plus the CR make 65536, so the limit applies before the
  // CR is dropped.
  const std::vector<Row> rows = {
      {"empty text has no lines", "", {}, std::nullopt},
      {"last line without newline", "a\nb", {"a", "b"}, std::nullopt},
      {"final newline adds no line", "a\n", {"a"}, std::nullopt},
      {"empty lines are kept", "\n\na\n", {"", "", "a"}, std::nullopt},
      {"CR before LF dropped", "a\r\nb\r\n", {"a", "b"}, std::nullopt},
      {"CR at the end of the text dropped", "a\r", {"a"}, std::nullopt},
      {"CR inside a line kept", "a\rb\n", {"a\rb"}, std::nullopt},
      {"no trimming", "  a \t\n", {"  a \t"}, std::nullopt},
      {"65535 bytes is accepted", longest + "\nz", {longest, "z"}, std::nullopt},
      {"65535 bytes without newline is accepted", longest, {longest}, std::nullopt},
      {"65536 bytes stops after the earlier lines", "a\n" + tooLong + "\nz", {"a"}, "token too long"},
      {"65536 bytes without newline stops", tooLong, {}, "token too long"},
      {"the CR of CRLF counts toward the limit", longest + "\r\nz", {}, "token too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const Walk walk = walkLines(row.Text);
    EXPECT_EQ(walk.Lines, row.Lines);
    EXPECT_EQ(walk.Error, row.Error);
  }
}

// Returning false ends the walk without an error, and the line that was refused has already been
// seen: "b" is recorded, "c" is not.
TEST(ForEachLine, VisitorStopsTheWalk) {
  std::vector<std::string> seen;
  const auto error = ForEachLine("a\nb\nc\n", [&](std::string_view line) {
    seen.emplace_back(line);
    return line != "b";
  });
  EXPECT_TRUE(error.Ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// The second line is a lone tab, which trims to an empty line and is still visited.
TEST(ForEachTrimmedLine, TrimsEveryLineAndKeepsEmptyOnes) {
  std::vector<std::string> seen;
  const auto error = ForEachTrimmedLine(" a \r\n\t\n  b", [&](std::string_view line) {
    seen.emplace_back(line);
    return true;
  });
  EXPECT_TRUE(error.Ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b"}));
}

TEST(SplitFields, SplitsAtRunsOfWhiteSpace) {
  struct Row {
    const char* Name;
    std::string_view Text;
    std::vector<std::string_view> Fields;
  };
  const std::vector<Row> rows = {
      {"empty", "", {}},
      {"only spaces", " \t\v\f\r\n ", {}},
      {"single field", "dpkg", {"dpkg"}},
      {"mixed separators", "  a\t\tb \v c\fd\re\n", {"a", "b", "c", "d", "e"}},
      {"punctuation is not a separator", "x=1,y:2", {"x=1,y:2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(SplitFields(row.Text), row.Fields);
  }
  // The reusing form gives the same fields and drops what the vector held before.
  std::vector<std::string_view> reused{"stale", "fields"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // The vector is carried from row to row, and the first row has no fields, so clearing is
    // checked even when nothing is added.
    SplitFieldsInto(row.Text, reused);
    EXPECT_EQ(reused, row.Fields);
  }
  // With a limit, the rest of the line is not split at all.
  SplitFieldsInto("  ii  linux-image-6.1.0-18-amd64  6.1.76-1  amd64  Linux 6.1", reused, 2);
  EXPECT_EQ(reused, (std::vector<std::string_view>{"ii", "linux-image-6.1.0-18-amd64"}));
}

// Inner white space stays. The NUL row passes its length explicitly, because a plain literal would
// end at the NUL; NUL does not count as white space.
TEST(TrimSpace, TrimsBothEndsOnly) {
  struct Row {
    std::string_view Text;
    std::string_view Trimmed;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"a", "a"},
      {"\t a b \r\n", "a b"},
      {std::string_view("a\0", 2), std::string_view("a\0", 2)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.Text));
    EXPECT_EQ(TrimSpace(row.Text), row.Trimmed);
  }
}

}  // namespace
}  // namespace kestrune::utils
