#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::crypto {

// Standard base64 with padding.
std::string EncodeBase64(std::string_view bytes);

// Standard base64 (padding optional); nullopt on any other character.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace kestrune::crypto
