/*
 * Drives RotatingWriter against real files in a temporary directory and checks what lies on disk
 * after the writes. The fixture's now_ serves as the writer's clock, so a test moves time by hand
 * and can work out the name of a rotated file in advance. The live log is read back as plain text
 * and the rotated copies through zlib. The last test puts the writer behind a Logger shared by
 * several threads and counts the lines that come out.
 */
#include "internal/utils/rotating_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"

namespace kestrune::utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Month, day, hour, minute and second all differ and the milliseconds are not zero, so a stamp
// that swapped two fields or dropped the fraction would not match the expected names.
const system_clock::time_point kStart = sys_days(2025y / March / 4) + 5h + 6min + 7s + 123ms;

// A file that cannot be opened comes back as a text in angle brackets, so the comparison in the
// test fails and prints the path.
std::string gunzip(const fs::path& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<cannot open " + path.string() + ">";
  std::string text;
  char buffer[8192];
  // Zero is the end of the data and a negative value a read error; both end the loop, and the text
  // read so far is returned.
  int n = 0;
  while ((n = ::gzread(gz, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::gzclose(gz);
  return text;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Root();
    logs_ = root_ / "logs";
    path_ = logs_ / "kestrune-agent.log";
  }

  // The clock reads now_ at each call, so a test that changes now_ after building the writer still
  // moves the writer's time.
  RotatingWriterOptions options(std::uint64_t maxSize) {
    RotatingWriterOptions options;
    options.Path = path_.string();
    options.MaxSize = maxSize;
    options.Clock = [this] { return now_; };
    return options;
  }

  void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // before chmod sets the mode; chmod does not depend on the umask.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
  }

  // The file names in the log directory.
  std::set<std::string> names() const {
    // The iterator throws when the log directory does not exist, so call this only after something
    // has created it.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(logs_)) found.insert(entry.path().filename().string());
    return found;
  }

  // Takes the stamp from RotatedLogName itself, so tests using it check when a rotation happens;
  // the exact format is fixed by the table in the next test.
  std::string rotatedName(system_clock::time_point time) const {
    return fs::path(RotatedLogName(path_.string(), time)).filename().string() + ".gz";
  }

  TempDir dir_;
  fs::path root_, logs_, path_;
  system_clock::time_point now_ = kStart;
};

// The stamp goes before the last dot of the file name: a.b.log turns into a.b, the stamp, then
// .log, while the dot in the directory log.d does not count. Parts below a millisecond are cut,
// not rounded, so 999us gives .000.
TEST(RotatedLogName, InsertsTheUTCTimeBeforeTheExtension) {
  struct Row {
    const char* Path;
    system_clock::time_point Time;
    const char* Name;
  };
  const Row rows[] = {
      {"/etc/kestrune/logs/kestrune-agent.log", kStart,
       "/etc/kestrune/logs/kestrune-agent-2025-03-04T05-06-07.123.log"},
      {"/var/log/agent", kStart + 7h, "/var/log/agent-2025-03-04T12-06-07.123"},
      {"/var/log.d/agent", kStart, "/var/log.d/agent-2025-03-04T05-06-07.123"},
      {"logs/a.b.log", kStart, "logs/a.b-2025-03-04T05-06-07.123.log"},
      {"x.log", sys_days(1999y / December / 31) + 23h + 59min + 59s + 7ms, "x-1999-12-31T23-59-59.007.log"},
      {"x.log", sys_days(2025y / January / 1) + 999us, "x-2025-01-01T00-00-00.000.log"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Path);
    EXPECT_EQ(RotatedLogName(row.Path, row.Time), row.Name);
  }
}

TEST(RotatedLogName, StampReadsBack) {
  EXPECT_EQ(parseRotatedLogTime("2025-03-04T05-06-07.123"), kStart);
  // Each text breaks one rule: month 13, 29 February outside a leap year, hour 24, minute 60, two
  // digits of milliseconds, colons in the time, a space in place of the T, a sign in the year, and
  // no text at all.
  for (const char* bad : {"2025-13-04T05-06-07.123", "2025-02-29T05-06-07.123", "2025-03-04T24-06-07.123",
                          "2025-03-04T05-60-07.123", "2025-03-04T05-06-07.12", "2025-03-04T05:06:07.123",
                          "2025-03-04 05-06-07.123", "+025-03-04T05-06-07.123", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRotatedLogTime(bad).has_value());
  }
}

TEST_F(RotatingWriterTest, CreatesTheFileOnFirstWriteWithFixedModes) {
  // Under this mask a plain mkdir with 0755 would give 0700, so finding 0755 below shows that the
  // directory's mode does not depend on the umask.
  const mode_t oldMask = ::umask(0077);
  {
    RotatingWriter writer(options(kLogMaxSize));
    // Building the writer touches no file; the directory appears with the first Write.
    EXPECT_FALSE(fs::exists(logs_));
    ASSERT_TRUE(writer.Write("first\n").Ok());
    ASSERT_TRUE(writer.Write("second\n").Ok());
  }
  ::umask(oldMask);
  EXPECT_EQ(ReadText(path_), "first\nsecond\n");
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(logs_), 0755u);
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFileAndKeepsItsMode) {
  // 0644 differs from the 0600 a new file gets, so the mode check tells a file that was kept from
  // one made anew.
  writeFile(path_, "old\n", 0644);
  RotatingWriter writer(options(kLogMaxSize));
  ASSERT_TRUE(writer.Write("new\n").Ok());
  EXPECT_EQ(ReadText(path_), "old\nnew\n");
  EXPECT_EQ(ModeOf(path_), 0644u);
  EXPECT_EQ(names(), std::set<std::string>{"kestrune-agent.log"});
}

// For a file found at the first open, reaching the limit is enough to rotate: 60 + 39 = 99 bytes
// append, 60 + 40 = 100 rotate. A file the writer already has open follows the looser rule of the
// next test.
TEST_F(RotatingWriterTest, FirstOpenRotatesWhenTheFirstWriteWouldReachTheLimit) {
  struct Row {
    const char* Name;
    std::size_t Existing;
    std::size_t First;
    bool Rotates;
  };
  const Row rows[] = {
      {"one byte short of the limit appends", 60, 39, false},
      {"reaching the limit rotates", 60, 40, true},
      {"passing the limit rotates", 99, 100, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // now_ stands still, so a rotated file left from the row before would carry the same name as
    // this row's.
    fs::remove_all(logs_);
    const std::string existing(row.Existing, 'o');
    // One byte less than row.First, because the newline added at the write counts toward the
    // entry's length.
    const std::string first(row.First - 1, 'n');
    writeFile(path_, existing);
    RotatingWriter writer(options(100));
    ASSERT_TRUE(writer.Write(first + "\n").Ok());
    if (row.Rotates) {
      EXPECT_EQ(ReadText(path_), first + "\n");
      EXPECT_EQ(gunzip(logs_ / rotatedName(now_)), existing);
    } else {
      EXPECT_EQ(ReadText(path_), existing + first + "\n");
      EXPECT_EQ(names(), std::set<std::string>{"kestrune-agent.log"});
    }
  }
}

TEST_F(RotatingWriterTest, LaterWritesRotateOnlyPastTheLimit) {
  RotatingWriter writer(options(100));
  ASSERT_TRUE(writer.Write(std::string(59, 'a') + "\n").Ok());
  ASSERT_TRUE(writer.Write(std::string(39, 'b') + "\n").Ok());  // exactly 100 bytes: no rotation
  EXPECT_EQ(names(), std::set<std::string>{"kestrune-agent.log"});
  // These 2 bytes would make 102, so the full file is rotated first and the entry lands alone in a
  // new one.
  ASSERT_TRUE(writer.Write("c\n").Ok());
  EXPECT_EQ(names(), (std::set<std::string>{"kestrune-agent.log", rotatedName(now_)}));
  EXPECT_EQ(gunzip(logs_ / rotatedName(now_)), std::string(59, 'a') + "\n" + std::string(39, 'b') + "\n");
  EXPECT_EQ(ReadText(path_), "c\n");
}

TEST_F(RotatingWriterTest, RotatedFileIsCompressedAndKeepsTheReplacedMode) {
  // 0640 is not the mode of a newly created log, so seeing it on both the archive and the new log
  // shows it was carried over from the replaced file.
  writeFile(path_, "old line\n", 0640);
  RotatingWriter writer(options(16));
  ASSERT_TRUE(writer.Write("new line\n").Ok());  // 9 + 9 bytes pass the limit: rotates at open

  // No plain rotated copy and no temporary file stay behind.
  EXPECT_EQ(names(), (std::set<std::string>{"kestrune-agent.log", "kestrune-agent-2025-03-04T05-06-07.123.log.gz"}));
  const fs::path rotated = logs_ / "kestrune-agent-2025-03-04T05-06-07.123.log.gz";
  EXPECT_EQ(gunzip(rotated), "old line\n");
  // These two bytes open every gzip file. The check is needed because gzread passes plain text
  // through unchanged, so gunzip alone would not show that the copy is compressed.
  EXPECT_EQ(ReadText(rotated).substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(ModeOf(rotated), 0640u);
  EXPECT_EQ(ModeOf(path_), 0640u);
  EXPECT_EQ(ReadText(path_), "new line\n");
}

TEST_F(RotatingWriterTest, SixthRotatedFileRemovesTheOldest) {
  RotatingWriter writer(options(10));
  std::vector<system_clock::time_point> rotations;
  for (int i = 0; i < 7; ++i) {
    // The first write only creates the file. Each later one rotates at the current now_, noted
    // here before the clock moves on; the one-second step gives each rotated file its own name.
    if (i > 0) rotations.push_back(now_);
    ASSERT_TRUE(writer.Write("line " + std::to_string(i) + "...\n").Ok());  // 10 bytes each
    now_ += 1s;
  }
  std::set<std::string> expected{"kestrune-agent.log"};
  // Starts at 1 because the file made at rotations[0] is the oldest and must be gone.
  for (std::size_t i = 1; i < rotations.size(); ++i) expected.insert(rotatedName(rotations[i]));
  EXPECT_EQ(names(), expected);
  // The rotation at rotations[i] closed the file holding line i.
  for (std::size_t i = 1; i < rotations.size(); ++i) {
    EXPECT_EQ(gunzip(logs_ / rotatedName(rotations[i])), "line " + std::to_string(i) + "...\n");
  }
  EXPECT_EQ(ReadText(path_), "line 6...\n");
}

TEST_F(RotatingWriterTest, RotatedFilesOlderThan14DaysAreDeleted) {
  // The files cover both sides of the age limit (exactly 14 days stays, one second more goes) and
  // two that cleanup must leave alone: an old one with another stem, and one with the right stem
  // but no time after it.
  const auto plainName = [&](system_clock::time_point time) { return fs::path(RotatedLogName(path_.string(), time)); };
  const fs::path tooOld = plainName(now_ - 14 * 24h - 1s).string() + ".gz";
  const fs::path justInTime = plainName(now_ - 14 * 24h).string() + ".gz";
  const fs::path leftOver = plainName(now_ - 24h);  // a crash before its compression
  const fs::path otherStem = logs_ / "other-2025-01-01T00-00-00.000.log.gz";
  const fs::path notAStamp = logs_ / "kestrune-agent-backup.log";
  for (const auto& file : {tooOld, justInTime, otherStem, notAStamp}) writeFile(file, "x");
  writeFile(leftOver, "left over\n");

  RotatingWriter writer(options(kLogMaxSize));
  ASSERT_TRUE(writer.Write("entry\n").Ok());

  // No file stamped with the current time is expected: the first write cleans up and compresses
  // the leftover copy without a rotation, and has finished both when Write returns.
  EXPECT_EQ(names(), (std::set<std::string>{"kestrune-agent.log", justInTime.filename().string(),
                                            leftOver.filename().string() + ".gz", otherStem.filename().string(),
                                            notAStamp.filename().string()}));
  EXPECT_EQ(gunzip(leftOver.string() + ".gz"), "left over\n");
}

TEST_F(RotatingWriterTest, RefusesAnEntryLongerThanTheLimit) {
  RotatingWriter writer(options(100));
  const Status refused = writer.Write(std::string(101, 'x'));
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Message(), "write length 101 exceeds maximum file size 100");
  // The length is checked before any file work, so a refused entry does not even create the
  // directory. The writer stays usable, and an entry of exactly the limit is accepted.
  EXPECT_FALSE(fs::exists(logs_));
  EXPECT_TRUE(writer.Write(std::string(100, 'x')).Ok());
  EXPECT_EQ(fs::file_size(path_), 100u);
}

TEST_F(RotatingWriterTest, OpenFailureIsReportedAndRetriedOnTheNextWrite) {
  // A regular file takes the directory's name, so creating the directory fails with ENOTDIR.
  writeFile(logs_.string(), "a file where the directory should be");
  RotatingWriter writer(options(kLogMaxSize));
  const Status failed = writer.Write("lost\n");
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Err().Message(), "mkdir " + logs_.string() + ": Not a directory");

  fs::remove(logs_);
  // The same writer recovers once the obstacle is gone; the failed entry is not kept for later, as
  // the file holds only this one.
  ASSERT_TRUE(writer.Write("kept\n").Ok());
  EXPECT_EQ(ReadText(path_), "kept\n");
}

TEST_F(RotatingWriterTest, ConcurrentEntriesStayWholeAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 400;
  std::atomic<int> ticks{0};
  RotatingWriterOptions settings = options(8 * 1024);
  settings.MaxBackups = 0;  // keep every rotated file so all lines can be counted
  // Each reading is one millisecond later than the last, so two rotations cannot get the same
  // stamp.
  settings.Clock = [&] { return kStart + milliseconds(ticks.fetch_add(1)); };

  Logger logger;
  // The logger's own clock stands still, so every line starts with the same time text to compare
  // against.
  logger.SetClock([] { return kStart; });
  logger.SetOutput(std::make_shared<RotatingWriter>(settings));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kEntries; ++i) {
        // The padding runs from 0 to 49 bytes, so entries differ in length and files fill up at
        // varying points.
        logger.Info("Concurrent entry",
                    {{"thread", t}, {"seq", i}, {"pad", std::string(static_cast<std::size_t>(i % 50), 'p')}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  logger.SetOutput(std::make_shared<DiscardWriter>());  // closes the file

  std::string all;
  std::size_t rotatedFiles = 0;
  for (const auto& name : names()) {
    if (EndsWith(name, ".gz")) {
      ++rotatedFiles;
      all += gunzip(logs_ / name);
    } else {
      // Another name here would be a plain rotated copy or a temporary file left behind.
      ASSERT_EQ(name, "kestrune-agent.log");
      all += ReadText(logs_ / name);
    }
  }
  // Makes sure the run did cross many rotations: 3200 lines of more than 75 bytes are about 29
  // files' worth of 8 KiB.
  EXPECT_GT(rotatedFiles, 10u);

  std::set<std::pair<int, int>> seen;
  const auto error = ForEachLine(all, [&](std::string_view line) {
    const auto fields = SplitFields(line);
    int seq = -1, thread = -1;
    // Splitting at white space cuts the quoted message in two, which makes seven fields: time,
    // level, two for the message, then pad, seq and thread, in a different order from the call to
    // Info.
    const bool whole = fields.size() == 7 && fields[0] == "time=\"2025-03-04T05:06:07\"" && fields[1] == "level=info" &&
                       fields[2] == "msg=\"Concurrent" && fields[3] == "entry\"" &&
                       std::sscanf(std::string(fields[5]).c_str(), "seq=%d", &seq) == 1 &&
                       std::sscanf(std::string(fields[6]).c_str(), "thread=%d", &thread) == 1;
    EXPECT_TRUE(whole) << line;
    seen.emplace(thread, seq);
    return true;
  });
  EXPECT_TRUE(error.Ok());
  // One pair for each thread and sequence number, 8 * 400 = 3200, so a lost entry leaves the set
  // short.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEntries));
}

}  // namespace
}  // namespace kestrune::utils
