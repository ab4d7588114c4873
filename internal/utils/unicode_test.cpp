#include "internal/utils/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::utils {
namespace {

TEST(LowerCase, SimpleCaseMappingOfEachCharacter) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"ASCII", "Deb-Debian-BOOKWORM", "deb-debian-bookworm"},
      {"Latin-1 letters", "ÄPFEL-Äpfel", "äpfel-äpfel"},
      {"Greek and Cyrillic", "ΑΘΗΝΑ-МОСКВА", "αθηνα-москва"},
      {"outside the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I
      // Simple mapping keeps one character for one: no dot above is added.
      {"dotted capital I", "İ", "i"},
      {"no case", "日本-123", "日本-123"},
      {"invalid bytes kept", std::string("A\xC3") + "B\xFF\xE2\x82", std::string("a\xC3") + "b\xFF\xE2\x82"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LowerCase(row.in), row.want);
  }
}

}  // namespace
}  // namespace kestrune::utils
