/*
 * Checks the two helpers of the diagnostics command that can run without a server: the URL split
 * and the log tail. Both use tables of rows, each traced by name or URL so that a failure shows
 * its row. The log tests write real files under a temporary directory that serves as the host's
 * root, so "/recent.log" for the host is the file at dir.At("/recent.log").
 */
#include "cmd/kestrune-agent/commands/diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/utils/testing/testing.h"

namespace kestrune::commands {
namespace {

namespace fs = std::filesystem;

TEST(Diagnostics, ExtractUrlHostAndPort) {
  struct Row {
    const char* url;
    const char* host;
    const char* port;
  };
  const Row rows[] = {
      {"https://k.example", "k.example", "443"},
      {"http://k.example", "k.example", "80"},
      {"k.example:8080", "k.example", "8080"},
      {"https://k.example:8443/base/path", "k.example", "8443"},
      {"", "", "80"},
      {"http://k.example/prefix", "k.example", "80"},
      {"HTTPS://k.example", "k.example", "443"},
      {"https://[2001:db8::1]:8443/x", "2001:db8::1", "8443"},
      {"http://user:pw@k.example", "k.example", "80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const auto [host, port] = extractUrlHostAndPort(row.url);
    EXPECT_EQ(host, row.host);
    EXPECT_EQ(port, row.port);
  }
}

std::string numberedLines(int first, int last, const std::string& ending, std::size_t width = 0) {
  std::string text;
  for (int i = first; i <= last; ++i) {
    std::string line = "line " + std::to_string(i);
    if (line.size() < width) line.append(width - line.size(), 'x');
    text += line;
    if (i < last || !ending.empty()) text += ending.empty() ? "\n" : ending;
  }
  return text;
}

TEST(Diagnostics, GetRecentLogs) {
  struct Row {
    const char* name;
    std::string content;  // no file when it is "<none>"
    int first;            // the lines expected, by number; none when first > last
    int last;
    std::size_t width = 0;
  };
  const std::string wide(600, 'x');
  // In the 600-wide row each line takes 601 bytes, so the last 4096-byte block holds only 7 line
  // feeds and the scan must carry its count into the block before it to reach the 11th.
  const Row rows[] = {
      {"exactly ten lines", numberedLines(1, 10, "\n"), 1, 10},
      {"25 lines without a final line feed", numberedLines(1, 25, ""), 16, 25},
      {"crlf lines", numberedLines(1, 12, "\r\n"), 3, 12},
      {"last ten lines exceed one block", numberedLines(1, 30, "\n", 600), 21, 30, 600},
      {"fewer than ten", numberedLines(1, 3, "\n"), 1, 3},
      {"empty file", "", 1, 0},
      {"no file", "<none>", 1, 0},
      {"a FIFO in its place is not waited on", "<fifo>", 1, 0},
  };
  const utils::TempDir dir;
  const fs::path file = dir.At("/recent.log");
  utils::FakeRunner runner;
  const utils::Host host(dir.Root(), runner);
  utils::CaptureLogger logger;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(file);
    if (row.content == "<fifo>") {
      dir.Fifo("/recent.log");
    } else if (row.content != "<none>") {
      std::ofstream(file, std::ios::binary) << row.content;
    }
    std::vector<std::string> expected;
    for (int i = row.first; i <= row.last; ++i) {
      std::string line = "line " + std::to_string(i);
      if (line.size() < row.width) line.append(row.width - line.size(), 'x');
      expected.push_back(line);
    }
    EXPECT_EQ(getRecentLogs(logger, host, "/recent.log"), expected);
  }
  fs::remove(file);
}

// The file has 4 line feeds, fewer than 11, so reading starts at offset 0. The line of 70000 bytes
// is too long for ForEachLine and ends the reading: the two lines before it are kept, and "after"
// is not reached.
TEST(Diagnostics, GetRecentLogsStopsAtAnOverlongLine) {
  const utils::TempDir dir;
  const fs::path file = dir.At("/long.log");
  std::ofstream(file, std::ios::binary) << "first\nsecond\n" << std::string(70000, 'y') << "\nafter\n";
  utils::FakeRunner runner;
  utils::CaptureLogger logger;
  EXPECT_EQ(getRecentLogs(logger, utils::Host(dir.Root(), runner), "/long.log"),
            (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace kestrune::commands
