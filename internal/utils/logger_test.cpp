/*
 * Checks the logger from single values up to whole lines written by a Logger. Formatting functions
 * are called directly with tables of inputs and exact text; the Logger tests replace its output,
 * clock and observer as needed, so that lines, times and records are known in advance. ScopedTZ
 * and CapturedStderr change state of the whole process, the time zone and standard error, and put
 * it back in their destructors, so each is kept to the scope that needs it.
 */
#include "internal/utils/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/utils/floats.h"

namespace kestrune::utils {
namespace {

using namespace std::chrono;

std::string logValue(std::string_view value) {
  std::string out;
  AppendLogValue(out, value);
  return out;
}

TEST(AppendLogValue, QuotesAndEscapesWhatIsNotBare) {
  struct Row {
    const char* Name;
    std::string Value;
    std::string Written;
  };
  // The expected texts are raw strings where backslashes are part of the output. The row of other
  // control bytes gives its length because it starts with a NUL.
  const std::vector<Row> rows = {
      {"empty stays bare", "", ""},
      {"bare charset", "Az09-._/@^+", "Az09-._/@^+"},
      {"space", "a b", "\"a b\""},
      {"colon", "a:b", "\"a:b\""},
      {"equals sign", "k=v", "\"k=v\""},
      {"quote and backslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"usual controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control bytes", std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"invalid UTF-8", "a\xff\xc3(\xe2\x82", R"("a\xff\xc3(\xe2\x82")"},
      {"overlong and surrogate encodings", "\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},
      {"C1 control and no-break space", "\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},
      {"format characters", "\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
      {"beyond the basic plane", "\xf3\xa0\x80\x81\xf3\xb0\x80\x80", R"("\U000e0001\U000f0000")"},
      {"emoji and markers unchanged", "🚀 ✅ ❌ ⚠️ ⏳", "\"🚀 ✅ ❌ ⚠️ ⏳\""},
      {"printable letters still quoted", "café", "\"café\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(logValue(row.Value), row.Written);
  }
}

TEST(FormatFloat, ShortestFormWithExponentOnlyAtTheExtremes) {
  struct Row {
    double Value;
    const char* Text;
  };
  // The table fixes where the form changes: 1e20 is written out and 1e21 has an exponent, 0.0001
  // is written out and 0.00001 has one. The exponent has at least two digits, and negative zero
  // keeps its sign.
  const Row rows[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e6, "1000000"},
      {123456789.25, "123456789.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {-1.25e-7, "-1.25e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Text);
    EXPECT_EQ(FormatFloat(row.Value), row.Text);
  }
}

TEST(FormatLine, WritesTimeLevelMessageThenSortedFields) {
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 5;
  local.tm_min = 6;
  local.tm_sec = 7;
  struct Row {
    const char* Name;
    Level EntryLevel;
    std::string Message;
    Fields EntryFields;
    std::string Line;
  };
  // In byte order 'Z' (0x5a) comes before 'a' (0x61), so Zeta precedes alpha. 18446744073709551615
  // is the largest 64-bit unsigned value and would turn negative if it passed through a signed
  // type.
  const std::vector<Row> rows = {
      {"message with a space is quoted",
       Level::Info,
       "Sending report",
       {},
       "time=\"2025-03-04T05:06:07\" level=info msg=\"Sending report\"\n"},
      {"one-word message is bare", Level::Debug, "done", {}, "time=\"2025-03-04T05:06:07\" level=debug msg=done\n"},
      {"empty message left out", Level::Warn, "", {{"k", "v"}}, "time=\"2025-03-04T05:06:07\" level=warning k=v\n"},
      {"fields sorted by key in byte order",
       Level::Error,
       "Failed",
       {{"zeta", 1}, {"Zeta", 2}, {"alpha", "x"}, {"error", Error("exit status 1")}},
       "time=\"2025-03-04T05:06:07\" level=error msg=Failed Zeta=2 alpha=x error=\"exit status 1\" zeta=1\n"},
      {"value kinds",
       Level::Info,
       "Kinds",
       {{"a_true", true},
        {"b_false", false},
        {"c_neg", -42},
        {"d_u64", std::uint64_t{18446744073709551615u}},
        {"e_float", 0.5},
        {"f_big", 1e21},
        {"g_empty", ""},
        {"h_path", "/etc/kestrune/config.yml"}},
       "time=\"2025-03-04T05:06:07\" level=info msg=Kinds a_true=true b_false=false c_neg=-42 "
       "d_u64=18446744073709551615 e_float=0.5 f_big=1e+21 g_empty= h_path=/etc/kestrune/config.yml\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(FormatLine(local, row.EntryLevel, row.Message, row.EntryFields), row.Line);
  }
}

TEST(ParseLevel, KnowsEveryWordRegardlessOfCase) {
  struct Row {
    const char* Word;
    std::optional<Level> Parsed;
  };
  // A word must match as a whole: a leading space or a missing letter gives no level.
  const Row rows[] = {
      {"panic", Level::Panic},  {"fatal", Level::Fatal},  {"error", Level::Error},   {"warn", Level::Warn},
      {"warning", Level::Warn}, {"WARNING", Level::Warn}, {"info", Level::Info},     {"Debug", Level::Debug},
      {"DEBUG", Level::Debug},  {"trace", Level::Trace},  {"verbose", std::nullopt}, {"", std::nullopt},
      {" info", std::nullopt},  {"inf", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Word);
    EXPECT_EQ(ParseLevel(row.Word), row.Parsed);
  }
  // Each level must survive being written and read back; Warn does so through "warning".
  for (Level level : {Level::Panic, Level::Fatal, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_EQ(ParseLevel(LevelWord(level)), level);
  }
  EXPECT_EQ(LevelWord(Level::Warn), "warning");
}

class LinesWriter : public LogWriter {
 public:
  Status Write(std::string_view line) override {
    // Copied, because the view points into a line that is gone once the logger's write is over.
    Lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines;
};

class FailingWriter : public LogWriter {
 public:
  Status Write(std::string_view) override { return Error("write /var/log/x: no space left on device"); }
};

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    // An unset TZ and an empty one differ, so a variable that was not there is removed rather than
    // set to empty.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The 890 ms do not show in the lines, which stop at whole seconds.
const system_clock::time_point kFixedTime = sys_days(2025y / March / 4) + 5h + 6min + 7s + 890ms;

TEST(Logger, TimestampIsInTheZoneNamedByTZ) {
  struct Row {
    const char* Zone;
    // A POSIX offset is what must be added to local time to get UTC, so the sign looks reversed:
    // IST-5:30 is ahead, and 05:06 becomes 10:36. HST10 falls back to 19:06 on the day before. In
    // the third row daylight time starts on the second Sunday of March, after the 4th, so the
    // offset is still 5 hours.
    const char* Time;
  };
  // POSIX zone strings need no zone database on the test machine.
  const Row rows[] = {
      {"UTC0", "2025-03-04T05:06:07"},
      {"IST-5:30", "2025-03-04T10:36:07"},
      {"EST5EDT,M3.2.0,M11.1.0", "2025-03-04T00:06:07"},
      {"HST10", "2025-03-03T19:06:07"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Zone);
    ScopedTZ zone(row.Zone);
    Logger logger;
    auto writer = std::make_shared<LinesWriter>();
    logger.SetOutput(writer);
    logger.SetClock([] { return kFixedTime; });
    logger.Info("Tick");
    ASSERT_EQ(writer->Lines.size(), 1u);
    EXPECT_EQ(writer->Lines[0], std::string("time=\"") + row.Time + "\" level=info msg=Tick\n");
  }
}

TEST(Logger, WritesOnlyEnabledLevels) {
  Logger logger;
  auto writer = std::make_shared<LinesWriter>();
  const auto previous = logger.SetOutput(writer);
  EXPECT_NE(dynamic_cast<StderrWriter*>(previous.get()), nullptr);
  std::vector<std::string> observed;
  logger.SetObserver([&](const Entry& entry) { observed.push_back(entry.Message); });

  EXPECT_EQ(logger.GetLevel(), Level::Info);
  logger.Debug("hidden");
  logger.Info("shown");
  // Levels are ordered from Panic to Trace, so Warn lets Warn and Error through and hides Info.
  logger.SetLevel(Level::Warn);
  logger.Info("hidden");
  logger.Warn("warned");
  logger.Error("failed");
  logger.SetLevel(Level::Debug);
  logger.Debug("detail");

  EXPECT_EQ(observed, (std::vector<std::string>{"shown", "warned", "failed", "detail"}));
  ASSERT_EQ(writer->Lines.size(), 4u);
  EXPECT_NE(writer->Lines[1].find(" level=warning msg=warned\n"), std::string::npos);
}

// Work logged ahead on another thread comes out where Release is called, in its own order,
// at the target's level and with the times it was logged at.
TEST(Logger, HeldEntriesAreWrittenOnReleaseWithTheirOwnTimes) {
  ScopedTZ zone("UTC0");
  Logger logger;
  auto writer = std::make_shared<LinesWriter>();
  logger.SetOutput(writer);
  auto now = kFixedTime;
  // Captured by reference: HeldLog copies this function, so moving now later moves both clocks.
  logger.SetClock([&now] { return now; });
  std::vector<std::string> observed;
  logger.SetObserver([&](const Entry& entry) { observed.push_back(entry.Message); });

  HeldLog held(logger);
  std::thread([&] {
    held.Get().Info("ahead 1", {{"n", 1}});
    held.Get().Debug("below the level");
    held.Get().Warn("ahead 2");
  }).join();
  // The thread has been joined, so changing now cannot race with its clock calls. From here times
  // end in :09 while the held entries keep :07.
  now += 2s;
  logger.Info("in place");
  EXPECT_EQ(writer->Lines.size(), 1u) << "nothing held is written before Release";
  held.Release();
  // Goes into the list that the first Release emptied, so the second one writes it alone.
  held.Get().Info("after release");
  held.Release();

  EXPECT_EQ(observed, (std::vector<std::string>{"in place", "ahead 1", "ahead 2", "after release"}));
  EXPECT_EQ(writer->Lines, (std::vector<std::string>{
                               "time=\"2025-03-04T05:06:09\" level=info msg=\"in place\"\n",
                               "time=\"2025-03-04T05:06:07\" level=info msg=\"ahead 1\" n=1\n",
                               "time=\"2025-03-04T05:06:07\" level=warning msg=\"ahead 2\"\n",
                               "time=\"2025-03-04T05:06:09\" level=info msg=\"after release\"\n",
                           }));
}

// Redirects standard error into a temporary file while alive.
class CapturedStderr {
 public:
  CapturedStderr() {
    // mkstemp writes the final name into this array, so it cannot be a literal. The name is
    // removed at once; the open descriptor keeps the file alive until it is closed.
    char name[] = "/tmp/kestrune-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  // saved_ must be put back as standard error before it is closed.
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  std::string Text() const {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    off_t offset = 0;
    // pread leaves the file offset alone. Standard error shares that offset after dup2, so an
    // lseek and read here would change where the next write lands.
    while ((n = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return text;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

TEST(Logger, FailedWriteIsReportedOnStandardError) {
  Logger logger;
  logger.SetOutput(std::make_shared<FailingWriter>());
  std::string text;
  {
    CapturedStderr captured;
    logger.Info("lost entry", {{"k", "v"}});
    logger.Debug("below the level");
    logger.Warn("another");
    text = captured.Text();
  }
  // Two lines for three calls: the debug entry is stopped by the level before it reaches the
  // writer.
  EXPECT_EQ(text,
            "Failed to write to log, write /var/log/x: no space left on device\n"
            "Failed to write to log, write /var/log/x: no space left on device\n");
}

}  // namespace
}  // namespace kestrune::utils
