#pragma once

// The small state files of the update: "key=value" lines, values running to the end of the line.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/utils/host.h"
#include "internal/utils/result.h"

namespace kestrune::update {

using Record = std::map<std::string, std::string>;
// In file order, a key may repeat.
using Lines = std::vector<std::pair<std::string, std::string>>;

std::string formatRecord(const Lines& lines);
std::string formatRecord(const Record& record);
Lines parseLines(std::string_view text);
// The last value of each key.
Record parseRecord(std::string_view text);
utils::Result<std::string> readState(const utils::Host& host, std::string_view path);
utils::Result<Record> readRecord(const utils::Host& host, std::string_view path);
// A value as a process ID or count; 0 when it is none.
int countOf(std::string_view text);
// The time now in UTC, as 2025-12-19T05:15:00Z.
std::string nowText();

}  // namespace kestrune::update
