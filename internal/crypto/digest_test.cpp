/*
 * Runs AnnouncedSHA256 over a table of header pairs and compares either the hash or the exact
 * error text. The good rows with a header all announce the same hash in different spellings, so
 * they share one expected value.
 */
#include "internal/crypto/digest.h"

#include <gtest/gtest.h>

#include <optional>

namespace kestrune::crypto {
namespace {

TEST(AnnouncedSHA256, DigestOrChecksumHeader) {
  // The SHA-256 of empty input, in the form the function is to return.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // An empty error means the call must succeed, and hash is then the expected value; otherwise
  // hash is not looked at.
  struct Row {
    const char* name;
    std::optional<std::string> digest;
    std::optional<std::string> checksum;
    std::optional<std::string> hash;
    std::string error;
  };
  // "AAAA" is valid base64 but only 3 bytes, so it fails on length, while "not*base64" fails on
  // its '*'.
  const std::vector<Row> rows = {
      {"none", std::nullopt, std::nullopt, std::nullopt, ""},
      {"digest", "sha-256=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", std::nullopt, empty, ""},
      {"digest without padding", "sha-256=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", std::nullopt, empty, ""},
      {"digest among others",
       "md5=1B2M2Y8AsgTpgAmY7PhCfg==, SHA-256=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", std::nullopt, empty, ""},
      {"hex checksum in capitals", std::nullopt, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
       empty, ""},
      {"digest not base64", "sha-256=not*base64", std::nullopt, std::nullopt,
       "invalid Digest header: sha-256=not*base64"},
      {"digest too short", "sha-256=AAAA", std::nullopt, std::nullopt, "invalid Digest header: sha-256=AAAA"},
      {"checksum too short", std::nullopt, "e3b0", std::nullopt, "invalid X-Checksum-Sha256 header: e3b0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto announced = AnnouncedSHA256(row.digest, row.checksum);
    if (row.error.empty()) {
      // ASSERT leaves the test here, before Value() is read from a failed result.
      ASSERT_TRUE(announced.Ok()) << announced.Err().Message();
      EXPECT_EQ(announced.Value(), row.hash);
    } else {
      ASSERT_FALSE(announced.Ok());
      EXPECT_EQ(announced.Err().Message(), row.error);
    }
  }
}

}  // namespace
}  // namespace kestrune::crypto
