#include "internal/utils/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kestrune::utils {
namespace {

TEST(UnicodeLower, SimpleCaseMappingOfEachCharacter) {
  // {input, lowered}
  const std::pair<std::string, std::string> cases[] = {
      {"Deb-Debian-BOOKWORM", "deb-debian-bookworm"},
      {"ÄPFEL-Äpfel", "äpfel-äpfel"},
      {"ΑΘΗΝΑ-МОСКВА", "αθηνα-москва"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // outside the BMP: DESERET CAPITAL LONG I
      {"İ", "i"},                                // simple mapping keeps one character for one: no dot above is added
      {"日本-123", "日本-123"},
      {std::string("A\xC3") + "B\xFF\xE2\x82", std::string("a\xC3") + "b\xFF\xE2\x82"},  // invalid bytes kept
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(UnicodeLower(in), want);
  }
}

}  // namespace
}  // namespace kestrune::utils
