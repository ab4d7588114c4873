/*
 * Cuts, trims and compares text for parsers that work line by line. Lines, fields and trimmed text
 * are views into the caller's text, so they last only as long as it does. ForEachLine does the
 * walking for the other line functions, and the SplitFields forms all end in the one that takes
 * maxFields. Case folding touches ASCII letters alone and does not depend on the locale.
 */
#include "internal/utils/text.h"

#include <string>

namespace kestrune::utils {

Status ForEachLine(std::string_view text, const std::function<bool(std::string_view)>& visit) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    // Without a newline, npos makes substr take the rest of the text.
    std::string_view line = text.substr(0, newline);
    // Measured before the '\r' is dropped: 65535 bytes and a '\r' make 65536, which is already too
    // long.
    if (line.size() >= kMaxLineLength) return Error("token too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line)) return {};
    if (newline == std::string_view::npos) break;
    // A newline at the very end leaves no text, so "a\n" gives one line and no empty second one.
    text.remove_prefix(newline + 1);
  }
  return {};
}

Status ForEachTrimmedLine(std::string_view text, const std::function<bool(std::string_view)>& visit) {
  return ForEachLine(text, [&](std::string_view line) { return visit(TrimSpace(line)); });
}

Result<std::string_view> FirstLine(std::string_view text) {
  std::string_view first;
  if (auto walked = ForEachLine(text,
                                [&](std::string_view line) {
                                  first = line;
                                  // Stopping here also means that a later line that is too long
                                  // causes no error.
                                  return false;
                                });
      !walked.Ok()) {
    return walked.Err();
  }
  return first;
}

std::string_view StripQuotes(std::string_view value) {
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  return value;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  SplitFieldsInto(text, fields);
  return fields;
}

void SplitFieldsInto(std::string_view text, std::vector<std::string_view>& fields) {
  SplitFieldsInto(text, fields, std::string_view::npos);
}

void SplitFieldsInto(std::string_view text, std::vector<std::string_view>& fields, std::size_t maxFields) {
  fields.clear();
  std::size_t i = 0;
  while (i < text.size() && fields.size() < maxFields) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // White space at the end of the text leaves i equal to start, and no empty field is added.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
}

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size check must come first, as the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string ASCIILower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before value grows. With max 255 and value 25, digit 5 gives 250 / 10 = 25 and
    // passes, while digit 6 gives 249 / 10 = 24 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kestrune::utils
