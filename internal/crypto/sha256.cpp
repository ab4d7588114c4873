/*
 * Wraps libcrypto's digest context: New allocates and starts it, Update feeds it in pieces, Final
 * reads the 32 bytes, and HexDigest turns them into text. The context sits behind a void pointer,
 * which keeps the OpenSSL header out of sha256.h.
 */
#include "internal/crypto/sha256.h"

#include <openssl/evp.h>

namespace kestrune::crypto {

utils::Result<SHA256> SHA256::New() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return utils::Error("cannot create a SHA-256 digest");
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // No SHA256 object owns the context yet, so it has to be freed by hand.
    EVP_MD_CTX_free(ctx);
    return utils::Error("cannot start a SHA-256 digest");
  }
  return SHA256(ctx);
}

SHA256::~SHA256() {
  // Null after a move, when the new object owns the context.
  if (ctx_ != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

utils::Status SHA256::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    return utils::Error("SHA-256 digest update failed");
  }
  return {};
}

utils::Result<SHA256::Digest> SHA256::Final() {
  Digest digest{};
  unsigned int length = 0;
  // Ends the stream: libcrypto allows no further Update on this context unless it is initialised
  // again.
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &length) != 1 || length != digest.size()) {
    return utils::Error("SHA-256 digest failed");
  }
  return digest;
}

std::string HexDigest(const SHA256::Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    // High half first: 0x2f becomes "2f".
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  return text;
}

}  // namespace kestrune::crypto
