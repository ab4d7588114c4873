/*
 * Lowers UTF-8 text in one pass: ASCII by arithmetic, everything else through DecodeRune,
 * uc_tolower and AppendRune.
 */
#include "internal/utils/unicode.h"

#include <unicase.h>

#include "internal/utils/utf8.h"

namespace kestrune::utils {

std::string UnicodeLower(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char byte = text[at];
    if (static_cast<unsigned char>(byte) < 0x80) {
      lower += byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
      ++at;
      continue;
    }
    char32_t rune = 0;
    const std::size_t length = DecodeRune(text, at, rune);
    // Only one byte is passed over, so decoding resumes right after it: "A\xC3" followed by "B"
    // gives "a\xC3" and "b".
    if (length == 0) {
      lower += byte;
      ++at;
      continue;
    }
    AppendRune(lower, static_cast<char32_t>(uc_tolower(static_cast<ucs4_t>(rune))));
    at += length;
  }
  return lower;
}

}  // namespace kestrune::utils
