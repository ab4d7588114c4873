/*
 * Runs one table of byte sequences through the decoder, the encoder and the validator, which have
 * to agree: a row with a length must encode back to the same bytes, and a row with length 0 must
 * be refused by both decoder and validator.
 */
#include "internal/utils/utf8.h"

#include <gtest/gtest.h>

namespace kestrune::utils {
namespace {

TEST(DecodeRune, AcceptsOnlyWellFormedSequences) {
  struct Row {
    const char* Name;
    std::string Text;
    std::size_t Length;
    // Not compared when Length is 0.
    char32_t Rune;
  };
  const Row rows[] = {
      {"ascii", "a", 1, U'a'},
      {"two bytes", "\xc3\xa4", 2, U'ä'},
      {"three bytes", "\xe2\x82\xac", 3, U'€'},
      {"four bytes", "\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"last code point", "\xf4\x8f\xbf\xbf", 4, U'\U0010FFFF'},
      {"stray continuation", "\x80", 0, 0},
      {"overlong slash", "\xc0\xaf", 0, 0},
      {"overlong three bytes", "\xe0\x80\xaf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"cut off", "\xe2\x82", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    char32_t rune = 0;
    EXPECT_EQ(DecodeRune(row.Text, 0, rune), row.Length);
    if (row.Length != 0) {
      EXPECT_EQ(rune, row.Rune);
      std::string encoded;
      AppendRune(encoded, rune);
      EXPECT_EQ(encoded, row.Text);
    }
    // Between two letters, the cut-off sequence meets 'y' instead of the end of the text.
    EXPECT_EQ(ValidUTF8("x" + row.Text + "y"), row.Length != 0);
  }
  std::string replaced;
  AppendRune(replaced, 0xD800);
  // A surrogate is encoded as U+FFFD.
  EXPECT_EQ(replaced, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace kestrune::utils
