#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::utils {

// The one UTF-8 decoder. Length of the well-formed sequence that starts at text[i] (1 for
// ASCII), with its code point in rune; 0 when text[i] starts none: a stray continuation
// byte, an overlong form, a surrogate, a code point past U+10FFFF or a cut-off sequence.
std::size_t DecodeRune(std::string_view text, std::size_t i, char32_t& rune);

// Whether text is well-formed UTF-8 as a whole.
bool ValidUTF8(std::string_view text);

// Appends the UTF-8 form of a code point (U+FFFD for a surrogate or one past U+10FFFF).
void AppendRune(std::string& out, char32_t rune);

}  // namespace kestrune::utils
