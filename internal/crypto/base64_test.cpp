#include "internal/crypto/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune::crypto {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  // The test vectors of the base64 standard, and bytes above 0x7f.
  const struct {
    std::string bytes;
    std::string text;
  } rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\x80", "//6A"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(EncodeBase64(row.bytes), row.text);
    EXPECT_EQ(DecodeBase64(row.text), row.bytes);
  }
}

TEST(Base64, RefusesOtherCharacters) {
  for (const char* text : {"Zm9v!", "Zm 9v", "Zm9v-_"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DecodeBase64(text), std::nullopt);
  }
  EXPECT_EQ(DecodeBase64("Zm8"), "fo");  // padding may be left out
}

}  // namespace
}  // namespace kestrune::crypto
