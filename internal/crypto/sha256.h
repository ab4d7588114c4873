#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/utils/result.h"

namespace kestrune::client {

// A streaming SHA-256 through libcrypto.
class SHA256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // Fails when the digest cannot be set up.
  static utils::Result<SHA256> New();

  SHA256(SHA256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  SHA256& operator=(SHA256&&) = delete;
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;
  ~SHA256();

  utils::Status Update(std::string_view bytes);
  utils::Result<Digest> Final();

 private:
  explicit SHA256(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

// 64 lower-case hexadecimal digits.
std::string HexDigest(const SHA256::Digest& digest);

// Standard base64 (padding optional); nullopt on any other character.
std::optional<std::string> DecodeBase64(std::string_view text);

// The SHA-256 a server announced beside a download, from its "Digest: sha-256=<base64>" or
// "X-Checksum-Sha256: <hex>" header field (either absent), as 64 lower-case hex digits;
// nullopt when it sent neither, an error when one is there but unreadable.
utils::Result<std::optional<std::string>> AnnouncedSHA256(const std::optional<std::string>& digestField,
                                                          const std::optional<std::string>& checksumField);

}  // namespace kestrune::client
