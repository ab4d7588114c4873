/*
 * Converts between UTF-8 bytes and code points. DecodeRune does the strict checking, and ValidUTF8
 * relies on it for whatever its fast ASCII scan cannot skip.
 */
#include "internal/utils/utf8.h"

#include <cstdint>
#include <cstring>

namespace kestrune::utils {

// Needs i < text.size(). For E2 82 AC, rune goes from 0x2 to 0x82 to 0x20AC. On a 0 result rune
// may hold a partial value, so check the length first.
std::size_t DecodeRune(std::string_view text, std::size_t i, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and code
  // points past U+10FFFF (F4); later bytes are any continuation byte.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    // Covers 80 to BF (continuation bytes), C0 and C1 (only overlong forms) and F5 to FF (past
    // U+10FFFF).
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < low || b > high) return 0;
    // The narrowed range applies to the second byte alone.
    low = 0x80;
    high = 0xBF;
    rune = (rune << 6) | (b & 0x3F);
  }
  return length;
}

bool ValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, the common case, eight bytes at a time.
    while (text.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      // The mask tests the top bit of each byte, so byte order does not matter.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t length = DecodeRune(text, i, rune);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void AppendRune(std::string& out, char32_t rune) {
  // The replacement is encoded by the three-byte branch as EF BF BD.
  if ((rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) rune = 0xFFFD;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    // For U+00C4 this gives C3, then 84.
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

}  // namespace kestrune::utils
