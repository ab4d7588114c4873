/*
 * Checks Ed25519 signatures against a configured public key. SigningKey::Parse reduces the
 * accepted spellings of the key to its 32 raw bytes, and DecodeSignature reduces a signature file
 * to 64 raw bytes, the form Verify expects. Verify rebuilds the libcrypto key on every call, so a
 * SigningKey owns nothing but its bytes.
 */
#include "internal/crypto/signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "internal/crypto/base64.h"
#include "internal/utils/text.h"

namespace kestrune::crypto {
namespace {

constexpr std::size_t kSignatureSize = 64;

// The fixed DER head of an Ed25519 SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID 1.3.101.112 },
// BIT STRING (33 bytes: no unused bits, then the key) }.
constexpr std::string_view kPublicKeyInfoHead("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

// The base64 body of a PEM block, or the text itself when it has no BEGIN line.
std::string pemBody(std::string_view text) {
  std::string body;
  bool inBlock = false;
  bool sawBlock = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = utils::TrimSpace(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.rfind("-----BEGIN ", 0) == 0) {
      // sawBlock stays set after the END line, which is how text behind a block is told from text
      // that has no block at all.
      inBlock = sawBlock = true;
    } else if (line.rfind("-----END ", 0) == 0) {
      inBlock = false;
    } else if (inBlock || !sawBlock) {
      // Joining the trimmed lines removes the line breaks, which DecodeBase64 would refuse.
      body += line;
    }
  }
  return body;
}

}  // namespace

utils::Result<SigningKey> SigningKey::Parse(std::string_view text) {
  const auto bytes = DecodeBase64(pemBody(text));
  if (!bytes) return utils::Error("the update signing key is not base64");
  // A view into bytes, which has to stay alive until the copy below.
  std::string_view key = *bytes;
  // Both the length (12 + 32 = 44) and the head must match. A 44-byte record of another algorithm
  // therefore keeps its head and fails the size check that follows.
  if (key.size() == kPublicKeyInfoHead.size() + 32 && key.substr(0, kPublicKeyInfoHead.size()) == kPublicKeyInfoHead) {
    key.remove_prefix(kPublicKeyInfoHead.size());
  }
  if (key.size() != 32) {
    return utils::Error("the update signing key is not an Ed25519 public key (" + std::to_string(bytes->size()) +
                        " bytes)");
  }
  Raw raw{};
  std::copy(key.begin(), key.end(), raw.begin());
  return SigningKey(raw);
}

utils::Status SigningKey::Verify(std::string_view message, std::string_view signature) const {
  // The signature must already be raw; its base64 text is 88 characters long and would be turned
  // away here.
  if (signature.size() != kSignatureSize) {
    return utils::Error("the signature has " + std::to_string(signature.size()) + " bytes, not 64");
  }
  // The unique_ptrs free the key and the context on every return path.
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()), &EVP_PKEY_free);
  if (!key) return utils::Error("cannot load the update signing key");
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest type stays null because Ed25519 does its own hashing, and libcrypto refuses a
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return utils::Error("cannot start an Ed25519 verification");
  }
  // libcrypto has no streaming form of Ed25519: the message goes in whole.
  const int verified =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors, so
  // only 1 counts as success.
  if (verified != 1) return utils::Error("the signature does not match the update signing key");
  return {};
}

utils::Result<std::string> DecodeSignature(std::string_view file) {
  // Tested before any trimming, since a raw signature may begin or end with a byte that looks like
  // white space. The base64 form cannot be mistaken for it: 64 bytes need 88 characters, or 86
  // without padding.
  if (file.size() == kSignatureSize) return std::string(file);
  const auto decoded = DecodeBase64(utils::TrimSpace(file));
  if (!decoded || decoded->size() != kSignatureSize) {
    // Reports the size of the file as given, white space included.
    return utils::Error("the signature file is neither 64 bytes nor their base64 (" + std::to_string(file.size()) +
                        " bytes)");
  }
  return *decoded;
}

}  // namespace kestrune::crypto
