#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/result.h"

namespace kestrune::utils {

// Tools and host files are read line by line; a line of this length or more ends the reading.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

// Calls visit for each line (cut at '\n', a '\r' before it dropped, the last line need not
// end in '\n'; no trimming). A line of kMaxLineLength bytes or more stops the walk with the
// error "token too long"; the lines before it have been visited. visit returns false to stop.
Status ForEachLine(std::string_view text, const std::function<bool(std::string_view)>& visit);

// ForEachLine with every line trimmed; empty lines are kept.
Status ForEachTrimmedLine(std::string_view text, const std::function<bool(std::string_view)>& visit);

// The first line as ForEachLine cuts it (empty text for empty input), or its error.
Result<std::string_view> FirstLine(std::string_view text);

// Quote characters (" and ') removed from both ends, any number of them; nothing inside changes.
std::string_view StripQuotes(std::string_view value);

// White space as the C locale's isspace: space, \t, \n, \v, \f, \r.
bool IsSpace(char c);
std::string_view TrimSpace(std::string_view text);

// Fields separated by runs of white space.
std::vector<std::string_view> SplitFields(std::string_view text);
// SplitFields into fields (cleared first), so a parser can reuse one vector for every line.
void SplitFieldsInto(std::string_view text, std::vector<std::string_view>& fields);
// Only the first maxFields fields, for lines whose tail does not matter.
void SplitFieldsInto(std::string_view text, std::vector<std::string_view>& fields, std::size_t maxFields);

bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);
bool Contains(std::string_view text, std::string_view part);
// Only the ASCII letters lowered: for protocol words and names; UnicodeLower is for text.
std::string ASCIILower(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);
// A small count written in decimal digits alone (a process ID, a status, milliseconds): nullopt
// for any other text, and for a value above max.
std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t max);

}  // namespace kestrune::utils
