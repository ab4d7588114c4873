#include "internal/update/record.h"

#include <algorithm>
#include <ctime>

#include "internal/utils/text.h"

namespace kestrune::update {
namespace {

constexpr std::size_t kMaxRecord = 64 * 1024;

}  // namespace

std::string formatRecord(const Lines& lines) {
  std::string text;
  for (const auto& [key, value] : lines) {
    std::string flat = value;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    text += key + "=" + flat + "\n";
  }
  return text;
}

std::string formatRecord(const Record& record) { return formatRecord(Lines(record.begin(), record.end())); }

Lines parseLines(std::string_view text) {
  Lines lines;
  (void)utils::ForEachLine(text, [&](std::string_view line) {
    const auto equals = line.find('=');
    if (equals != std::string_view::npos)
      lines.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    return true;
  });
  return lines;
}

Record parseRecord(std::string_view text) {
  Record record;
  for (auto& [key, value] : parseLines(text)) record[key] = std::move(value);
  return record;
}

utils::Result<std::string> readState(const utils::Host& host, std::string_view path) {
  return host.ReadFile(path, kMaxRecord);
}

utils::Result<Record> readRecord(const utils::Host& host, std::string_view path) {
  auto text = readState(host, path);
  if (!text.Ok()) return text.Err();
  return parseRecord(text.Value());
}

int countOf(std::string_view text) {
  return static_cast<int>(utils::ParseDecimal(utils::TrimSpace(text), 999999999).value_or(0));
}

std::string nowText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

}  // namespace kestrune::update
