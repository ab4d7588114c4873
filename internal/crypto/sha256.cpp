#include "internal/crypto/sha256.h"

#include <openssl/evp.h>

#include <algorithm>

#include "internal/utils/lines.h"

namespace kestrune::client {

utils::Result<SHA256> SHA256::New() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return utils::Error("cannot create a SHA-256 digest");
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return utils::Error("cannot start a SHA-256 digest");
  }
  return SHA256(ctx);
}

SHA256::~SHA256() {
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
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  return text;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

utils::Result<std::optional<std::string>> AnnouncedSHA256(const std::optional<std::string>& digestField,
                                                          const std::optional<std::string>& checksumField) {
  if (digestField) {
    // A list of algorithm=value pairs; only sha-256 is ours.
    std::string_view rest = *digestField;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = utils::TrimSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto equals = item.find('=');
      if (equals == std::string_view::npos || utils::ToLower(item.substr(0, equals)) != "sha-256") continue;
      const auto bytes = DecodeBase64(item.substr(equals + 1));
      if (!bytes || bytes->size() != 32) return utils::Error("invalid Digest header: " + std::string(item));
      SHA256::Digest raw{};
      std::copy(bytes->begin(), bytes->end(), raw.begin());
      return std::optional<std::string>(HexDigest(raw));
    }
  }
  if (checksumField) {
    const std::string hex = utils::ToLower(*checksumField);
    const bool valid = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    if (!valid) return utils::Error("invalid X-Checksum-Sha256 header: " + *checksumField);
    return std::optional<std::string>(hex);
  }
  return std::optional<std::string>();
}

}  // namespace kestrune::client
