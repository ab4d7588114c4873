#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/utils/result.h"

namespace kestrune::crypto {

// A signature file is 64 bytes (or their base64); anything much longer is not one.
inline constexpr std::size_t kMaxSignatureFile = 1024;

// An Ed25519 public key that signs the agent's updates.
class SigningKey {
 public:
  using Raw = std::array<std::uint8_t, 32>;

  // The configured text: base64 of the 32-byte key, or of its DER public key record (the
  // line between the BEGIN and END lines of a PEM public key), or that whole PEM text.
  static utils::Result<SigningKey> Parse(std::string_view text);

  const Raw& Bytes() const { return raw_; }

  // Checks a detached signature over message with libcrypto's Ed25519. An error names why
  // it does not hold; the same error for a forged and a damaged signature.
  utils::Status Verify(std::string_view message, std::string_view signature) const;

 private:
  explicit SigningKey(const Raw& raw) : raw_(raw) {}
  Raw raw_;
};

// A signature file as served: the 64 raw bytes, or their base64 text (white space around it
// ignored).
utils::Result<std::string> DecodeSignature(std::string_view file);

}  // namespace kestrune::crypto
