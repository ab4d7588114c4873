/*
 * Tests key parsing, signature checking and signature file decoding against one fixed key, message
 * and signature. Each test walks a table in which an empty error means success and any other text
 * must match the message exactly. The constants belong together: kSignature was made over kMessage
 * with the private half of kPublicKey, so changing one of them means making the signature anew.
 */
#include "internal/crypto/signature.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/crypto/base64.h"

namespace kestrune::crypto {
namespace {

// Made with: openssl genpkey -algorithm ed25519; openssl pkeyutl -sign -rawin.
constexpr const char* kPublicKey = "gYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4=";
// The same key behind its 12-byte DER head. Twelve bytes fill exactly 16 base64 letters, so the
// rest of the text equals kPublicKey.
constexpr const char* kPublicKeyInfo = "MCowBQYDK2VwAyEAgYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4=";
// The final newline is part of the signed bytes.
constexpr const char* kMessage = "a stand-in executable\n";
constexpr const char* kSignature =
    "ykizStCAhXmIv9U5vNIoqI692kqfHlIQ3e6VzA9qgQ1ETLOrmcYl6cQs15hu56emlG/LVg5XiAQkTM71FievBA==";

TEST(SigningKey, ParsesTheRawKeyItsPublicKeyRecordOrPEM) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: parsed to kPublicKey
  };
  // The "another algorithm" row differs from kPublicKeyInfo in one letter, which turns the last
  // byte of the OID from 0x70 into 0x71. The head is then not stripped, and the error counts all
  // 44 bytes.
  const std::vector<Row> rows = {
      {"raw key", kPublicKey, ""},
      {"public key record", kPublicKeyInfo, ""},
      {"PEM", std::string("-----BEGIN PUBLIC KEY-----\n") + kPublicKeyInfo + "\n-----END PUBLIC KEY-----\n", ""},
      {"not base64", "not a key!", "the update signing key is not base64"},
      {"too short", "AAAAAAAAAAAAAAAAAAAAAA==", "the update signing key is not an Ed25519 public key (16 bytes)"},
      // An RSA key's record is longer and has another head.
      {"another algorithm's record", "MCowBQYDK2VxAyEAgYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4=",
       "the update signing key is not an Ed25519 public key (44 bytes)"},
  };
  const auto expected = DecodeBase64(kPublicKey);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto key = SigningKey::Parse(row.text);
    if (!row.error.empty()) {
      ASSERT_FALSE(key.Ok());
      EXPECT_EQ(key.Err().Message(), row.error);
      // A refused key has no value, so the checks below are for accepted rows only.
      continue;
    }
    ASSERT_TRUE(key.Ok()) << key.Err().Message();
    // Compares the bytes rather than the text, since three different spellings must lead to the
    // same key.
    EXPECT_EQ(std::string(key.Value().Bytes().begin(), key.Value().Bytes().end()), *expected);
  }
}

TEST(SigningKey, VerifiesOnlyTheSignedBytesUnderItsKey) {
  const std::string signature = *DecodeBase64(kSignature);
  std::string flipped = signature;
  // Flips a single bit and keeps the length at 64, so the row gets past the size check and reaches
  // the verification itself.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  // The signing key with one bit changed.
  std::string otherKey = *DecodeBase64(kPublicKey);
  // Still 32 bytes, so it parses as a key; the row expects the mismatch error, not a loading
  // error.
  otherKey[0] = static_cast<char>(otherKey[0] ^ 1);
  // Shared by three rows: a changed message, a changed signature and a changed key must not be
  // distinguishable by their error.
  const char* kMismatch = "the signature does not match the update signing key";
  struct Row {
    const char* name;
    std::string key;  // raw bytes
    std::string message;
    std::string signature;
    std::string error;
  };
  // Each failing row changes one thing against the first row, so its error can be put down to that
  // change.
  const std::vector<Row> rows = {
      {"signed bytes", *DecodeBase64(kPublicKey), kMessage, signature, ""},
      {"one byte more", *DecodeBase64(kPublicKey), std::string(kMessage) + "x", signature, kMismatch},
      {"damaged signature", *DecodeBase64(kPublicKey), kMessage, flipped, kMismatch},
      {"another key", otherKey, kMessage, signature, kMismatch},
      {"cut short", *DecodeBase64(kPublicKey), kMessage, signature.substr(0, 63), "the signature has 63 bytes, not 64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // As configured: base64.
    const auto key = SigningKey::Parse(EncodeBase64(row.key));
    ASSERT_TRUE(key.Ok()) << key.Err().Message();
    const auto verified = key.Value().Verify(row.message, row.signature);
    if (row.error.empty()) {
      // The streamed message is evaluated only on failure, so Err() is not called on a good
      // status.
      EXPECT_TRUE(verified.Ok()) << verified.Err().Message();
    } else {
      ASSERT_FALSE(verified.Ok());
      EXPECT_EQ(verified.Err().Message(), row.error);
    }
  }
}

TEST(DecodeSignature, RawBytesOrBase64) {
  const std::string raw = *DecodeBase64(kSignature);
  struct Row {
    const char* name;
    std::string file;
    std::string error;  // empty: decodes to raw
  };
  // "AAAA" decodes to 3 bytes, yet the error says 5 because it counts the file with its newline.
  // The empty file decodes to no bytes and so fails on size, not on its characters.
  const std::vector<Row> rows = {
      {"raw", raw, ""},
      {"base64 with a newline", std::string(kSignature) + "\n", ""},
      {"raw, one byte short", raw.substr(0, 63), "the signature file is neither 64 bytes nor their base64 (63 bytes)"},
      {"base64 of too few bytes", "AAAA\n", "the signature file is neither 64 bytes nor their base64 (5 bytes)"},
      {"empty", "", "the signature file is neither 64 bytes nor their base64 (0 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = DecodeSignature(row.file);
    if (row.error.empty()) {
      ASSERT_TRUE(decoded.Ok()) << decoded.Err().Message();
      // Both accepted forms must end in the same 64 raw bytes.
      EXPECT_EQ(decoded.Value(), raw);
    } else {
      ASSERT_FALSE(decoded.Ok());
      EXPECT_EQ(decoded.Err().Message(), row.error);
    }
  }
}

}  // namespace
}  // namespace kestrune::crypto
