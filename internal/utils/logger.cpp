#include "internal/utils/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/utils/floats.h"
#include "internal/utils/host.h"
#include "internal/utils/text.h"
#include "internal/utils/utf8.h"

namespace kestrune::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Non-ASCII characters that are not graphic: controls, format characters, separators
// other than the ASCII space, private use and non-characters. Unassigned code points
// count as printable.
bool isPrintableNonASCII(char32_t r) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kNonPrintable[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x1680, 0x1680},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kNonPrintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void appendUnicodeEscape(std::string& out, char32_t r) {
  const int digits = r > 0xFFFF ? 8 : 4;
  out += digits == 8 ? "\\U" : "\\u";
  // Starts at the highest digit so leading zeros are kept: U+0085 begins at shift 12 and gives
  // 0085, U+E0001 at shift 28 and gives 000e0001.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

void appendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  while (!value.empty()) {
    // Plain printable ASCII goes out in one piece; only the rest is decoded rune by rune.
    std::size_t plain = 0;
    while (plain < value.size() && value[plain] >= 0x20 && value[plain] < 0x7F && value[plain] != '"' &&
           value[plain] != '\\') {
      ++plain;
    }
    if (plain > 0) {
      out.append(value.substr(0, plain));
      value.remove_prefix(plain);
      continue;
    }
    char32_t rune = 0;
    const std::size_t length = DecodeRune(value, 0, rune);
    // No valid character starts here: one byte is escaped and decoding tries again at the next, so
    // in "\xc3(" the '(' is still written as itself.
    if (length == 0) {
      appendHexByte(out, static_cast<unsigned char>(value[0]));
      value.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          appendHexByte(out, static_cast<unsigned char>(rune));
        } else if (rune < 0x80 || isPrintableNonASCII(rune)) {
          out.append(value.substr(0, length));
        } else {
          appendUnicodeEscape(out, rune);
        }
    }
    value.remove_prefix(length);
  }
  out.push_back('"');
}

void appendItem(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out += key;
  out.push_back('=');
  AppendLogValue(out, value);
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view word) {
  const std::string lower = ASCIILower(word);
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

void AppendLogValue(std::string& out, std::string_view value) {
  // all_of holds for an empty value, which is therefore written bare as key=.
  if (std::all_of(value.begin(), value.end(), [](char c) { return isBareChar(static_cast<unsigned char>(c)); })) {
    out += value;
  } else {
    appendQuoted(out, value);
  }
}

std::string FieldText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(std::int64_t number) const { return std::to_string(number); }
    std::string operator()(std::uint64_t number) const { return std::to_string(number); }
    std::string operator()(double number) const { return FormatFloat(number); }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value);
}

std::string FormatLine(const std::tm& localTime, Level level, std::string_view message, const Fields& fields) {
  char timestamp[64];
  // A four-digit year gives 19 characters; the colons are not bare characters, so the time comes
  // out quoted.
  const std::size_t length = std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S", &localTime);

  // Pointers are sorted, so the caller's fields keep their order and no strings are copied.
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const auto& field : fields) sorted.push_back(&field);
  // Stable, so fields with the same key stay in the order given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->Key < b->Key; });

  std::string line;
  line.reserve(64 + message.size() + fields.size() * 24);
  appendItem(line, "time", std::string_view(timestamp, length));
  appendItem(line, "level", LevelWord(level));
  if (!message.empty()) appendItem(line, "msg", message);
  for (const Field* field : sorted) {
    if (const auto* text = std::get_if<std::string>(&field->Value)) {
      appendItem(line, field->Key, *text);
    } else {
      appendItem(line, field->Key, FieldText(field->Value));
    }
  }
  line.push_back('\n');
  return line;
}

Status StderrWriter::Write(std::string_view line) {
  while (!line.empty()) {
    // One call may take only part of the line, so the loop goes on with the rest; a signal before
    // any byte was written just repeats the call.
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("write /dev/stderr: " + ErrnoText(errno));
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Logger::Logger()
    : level_(Level::Info),
      output_(std::make_shared<StderrWriter>()),
      clock_([] { return std::chrono::system_clock::now(); }) {
  // localtime_r does not read TZ by itself.
  ::tzset();
}

std::shared_ptr<LogWriter> Logger::SetOutput(std::shared_ptr<LogWriter> output) {
  std::lock_guard<std::mutex> lock(mu_);
  std::swap(output_, output);
  return output;
}

// The observer is called with mu_ held, so it must not log to the same logger or call a setter
// that takes mu_: the mutex is not recursive.
void Logger::SetObserver(std::function<void(const Entry&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

void Logger::SetClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = std::move(clock);
}

void Logger::Log(Level level, std::string_view message, Fields fields) {
  if (!Enabled(level)) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Read under the lock, so that lines appear in the order in which their times were taken.
  const auto now = clock_();
  writeLocked(now, level, message, fields);
  // The fields are moved only now, after the line has been made from them.
  if (observer_) observer_(Entry{now, level, std::string(message), std::move(fields)});
}

void Logger::Write(const Entry& entry) {
  // The level is the one in force now, so a held entry is dropped if the target was made quieter
  // meanwhile.
  if (!Enabled(entry.EntryLevel)) return;
  std::lock_guard<std::mutex> lock(mu_);
  writeLocked(entry.Time, entry.EntryLevel, entry.Message, entry.EntryFields);
  if (observer_) observer_(entry);
}

void Logger::writeLocked(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                         const Fields& fields) {
  // A null output skips only the line; the callers still run the observer.
  if (!output_) return;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const Status written = output_->Write(FormatLine(local, level, message, fields));
  if (!written.Ok()) {
    // Only the reason is reported, not the lost entry; if standard error fails too, its result is
    // ignored.
    std::string fallback = "Failed to write to log, " + written.Err().Message() + "\n";
    (void)StderrWriter().Write(fallback);
  }
}

// The level and clock are copied once; later changes to the target do not reach held_.
HeldLog::HeldLog(Logger& target) : target_(target) {
  held_.SetLevel(target.GetLevel());
  held_.SetOutput(nullptr);
  {
    // clock_ is a plain function object that SetClock replaces under this mutex; the level is
    // atomic and needs no lock.
    std::lock_guard<std::mutex> lock(target.mu_);
    held_.SetClock(target.clock_);
  }
  // Runs on the logging thread while held_'s own mutex is held, then takes mu_ for the list.
  held_.SetObserver([this](const Entry& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(entry);
  });
}

void HeldLog::Release() {
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapped out so that mu_ is free while the target writes; an entry logged meanwhile goes into
    // the emptied list for the next call.
    entries.swap(entries_);
  }
  for (const Entry& entry : entries) target_.Write(entry);
}

}  // namespace kestrune::utils
