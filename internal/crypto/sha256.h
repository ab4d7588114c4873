#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/utils/result.h"

namespace kestrune::crypto {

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

}  // namespace kestrune::crypto
