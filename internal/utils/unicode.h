#pragma once

#include <string>
#include <string_view>

namespace kestrune::utils {

// Each character of UTF-8 text lowered by Unicode's simple case mapping (one character to
// one character: "ÄPFEL" and "Äpfel" both give "äpfel"). Bytes that are not valid UTF-8 are
// kept as they are.
std::string UnicodeLower(std::string_view text);

}  // namespace kestrune::utils
