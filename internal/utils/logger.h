#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/utils/result.h"

namespace kestrune::utils {

enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// Level words compared without regard to case; "warn" and "warning" are the same level.
std::optional<Level> ParseLevel(std::string_view word);
// The word written in log lines: "warning" for Warn.
std::string_view LevelWord(Level level);

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  Field(std::string key, std::string_view value) : Key(std::move(key)), Value(std::string(value)) {}
  Field(std::string key, const char* value) : Key(std::move(key)), Value(std::string(value)) {}
  Field(std::string key, std::string value) : Key(std::move(key)), Value(std::move(value)) {}
  Field(std::string key, const Error& error) : Key(std::move(key)), Value(error.Message()) {}
  Field(std::string key, bool value) : Key(std::move(key)), Value(value) {}
  Field(std::string key, double value) : Key(std::move(key)), Value(value) {}
  template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>>
  Field(std::string key, Int value) : Key(std::move(key)) {
    if constexpr (std::is_signed_v<Int>) {
      Value = static_cast<std::int64_t>(value);
    } else {
      Value = static_cast<std::uint64_t>(value);
    }
  }

  std::string Key;
  FieldValue Value;
};

using Fields = std::vector<Field>;

struct Entry {
  std::chrono::system_clock::time_point Time;
  Level EntryLevel = Level::Info;
  std::string Message;
  Fields EntryFields;
};

// Appends one value as it appears after "key=": bare when empty or made only of
// [A-Za-z0-9-._/@^+], otherwise quoted with backslash escapes (\n, \xNN, \uNNNN, ...).
void AppendLogValue(std::string& out, std::string_view value);
// The default text form of a field value: true/false, decimal, shortest float.
std::string FieldText(const FieldValue& value);
// "time=... level=... msg=... k=v ..." with the fields sorted by key and a final '\n'.
// localTime is the entry's time broken down in the local zone.
std::string FormatLine(const std::tm& localTime, Level level, std::string_view message, const Fields& fields);

// Where formatted lines go. Write gets one whole line.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Status Write(std::string_view line) = 0;
};

class StderrWriter : public LogWriter {
 public:
  Status Write(std::string_view line) override;
};

// Drops everything, for operations whose log output must not be kept.
class DiscardWriter : public LogWriter {
 public:
  Status Write(std::string_view) override { return {}; }
};

// The agent's structured logger: fixed messages plus named fields, one whole line per entry.
class Logger {
 public:
  Logger();

  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level <= GetLevel(); }

  // Returns the previous output so a caller can put it back. With none, entries reach the
  // observer alone and no line is made.
  std::shared_ptr<LogWriter> SetOutput(std::shared_ptr<LogWriter> output);

  // Tests (and held logs) see entries as records instead of parsing lines.
  void SetObserver(std::function<void(const Entry&)> observer);
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);

  void Log(Level level, std::string_view message, Fields fields = {});
  void Error(std::string_view message, Fields fields = {}) { Log(Level::Error, message, std::move(fields)); }
  void Warn(std::string_view message, Fields fields = {}) { Log(Level::Warn, message, std::move(fields)); }
  void Info(std::string_view message, Fields fields = {}) { Log(Level::Info, message, std::move(fields)); }
  void Debug(std::string_view message, Fields fields = {}) { Log(Level::Debug, message, std::move(fields)); }

 private:
  friend class HeldLog;

  // Logs an entry made earlier, with the time it carries.
  void Write(const Entry& entry);

  void writeLocked(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                   const Fields& fields);

  std::atomic<Level> level_;
  std::mutex mu_;
  std::shared_ptr<LogWriter> output_;
  std::function<void(const Entry&)> observer_;
  std::function<std::chrono::system_clock::time_point()> clock_;
};

// For work run ahead of the place its log lines belong (on another thread, beside other
// work): what it logs through Get() is held, with the target's level and clock, until Release
// writes it to the target in its order and with its own times.
class HeldLog {
 public:
  explicit HeldLog(Logger& target);
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

  Logger& Get() { return held_; }
  // Once the work is done; what is logged later is held for the next call.
  void Release();

 private:
  Logger& target_;
  Logger held_;
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace kestrune::utils
