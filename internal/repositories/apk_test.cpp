/*
 * Tests the apk repository collector from the inside out: the line matcher, the line parser, the
 * URL and name rules, then whole runs over a file. The whole runs use a host with another root
 * directory, one from test data and the others temporary, so the machine's own /etc/apk does not
 * matter. Skipped lines and failures are checked through the captured log as well, which fixes the
 * log messages and field names too.
 */
#include "internal/repositories/apk.h"

#include <gtest/gtest.h>

#include "internal/repositories/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::repositories {
namespace {

using models::Repository;

// The expected record for an accepted line: type "apk" and enabled, as parseRepoLine sets them
// without looking at the line.
Repository apk(std::string name, std::string url, std::string dist, std::string comps) {
  // Worked out before url is moved from. With start 0, rfind tests only the front of the string.
  const bool secure = url.rfind("https://", 0) == 0;
  return Repository{std::move(name), std::move(url), std::move(dist), std::move(comps), "apk", true, secure};
}

TEST(MatchRepoLine, FollowsTheLinePattern) {
  struct Row {
    const char* line;
    bool matches;
    const char* tag;
    const char* url;
  };
  // The near misses matter most. A lone "@" has no tag text, "httpss" has a second s where "://"
  // must follow, the bare scheme has no host, and upper-case HTTP fails because the match is
  // case-sensitive. Words after the URL are cut off, not refused.
  const Row rows[] = {
      {"https://dl-cdn.alpinelinux.org/alpine/v3.20/main", true, "",
       "https://dl-cdn.alpinelinux.org/alpine/v3.20/main"},
      {"http://x.example.org/alpine/edge/main extra words", true, "", "http://x.example.org/alpine/edge/main"},
      {"@testing\t  http://x.example.org/alpine/edge/testing", true, "@testing",
       "http://x.example.org/alpine/edge/testing"},
      {"@ http://x.example.org/alpine/edge/main", false, "", ""},
      {"@testing", false, "", ""},
      {"@testing ftp://x.example.org/alpine/edge/main", false, "", ""},
      {"@a@b https://x", true, "@a@b", "https://x"},
      {"HTTP://x.example.org/alpine/v3.20/main", false, "", ""},
      {"https://", false, "", ""},
      {"httpss://x.example.org/", false, "", ""},
      {"/media/cdrom/apks", false, "", ""},
      {"ftp://x.example.org/alpine/v3.20/main", false, "", ""},
      {"x https://x.example.org/alpine/v3.20/main", false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const auto match = matchRepoLine(row.line);
    ASSERT_EQ(match.has_value(), row.matches);
    // Rows without a match have nothing to compare, and an empty optional must not be
    // dereferenced.
    if (!match) continue;
    EXPECT_EQ(match->Tag, row.tag);
    EXPECT_EQ(match->URL, row.url);
  }
}

TEST(MatchRepoLine, LongLineDoesNotExhaustTheStack) {
  // The line is 65,034 bytes long, just under 64 KiB (65,536), so a file within the line limit
  // could hold it.
  const std::string line = "@tag https://x.example.org/alpine/" + std::string(65000, 'a');
  const auto match = matchRepoLine(line);
  ASSERT_TRUE(match.has_value());
  // The five bytes taken off are "@tag" and one blank.
  EXPECT_EQ(match->URL.size(), line.size() - 5);
}

TEST(ParseRepoLine, Table) {
  struct Row {
    const char* name;
    const char* line;
    std::optional<Repository> want;
    // The message expected for a dropped line; empty for a row that yields a record.
    const char* logged;
  };
  // Two rows fail by different routes with the same message: with "alpine" as the last piece there
  // is no follower, while a closing slash adds an empty piece that is taken as the distribution.
  // Where "alpine" appears twice, the first is the marker and the second becomes the distribution.
  const Row rows[] = {
      {"branch and component", "https://dl-cdn.alpinelinux.org/alpine/v3.20/main",
       apk("v3.20-main", "https://dl-cdn.alpinelinux.org/alpine/v3.20/main", "v3.20", "main"), ""},
      {"tag prefixes the name", "@Community http://dl-cdn.alpinelinux.org/alpine/v3.20/Community",
       apk("community-v3.20-community", "http://dl-cdn.alpinelinux.org/alpine/v3.20/Community", "v3.20", "Community"),
       ""},
      {"trailing slash leaves a trailing blank", "https://dl-cdn.alpinelinux.org/alpine/edge/main/",
       apk("edge-main ", "https://dl-cdn.alpinelinux.org/alpine/edge/main/", "edge", "main "), ""},
      {"branch only", "https://dl-cdn.alpinelinux.org/alpine/Edge",
       apk("edge", "https://dl-cdn.alpinelinux.org/alpine/Edge", "Edge", ""), ""},
      {"extra segments joined by blanks", "https://m.example.org/pub/alpine/v3.19/main/x86_64",
       apk("v3.19-main x86_64", "https://m.example.org/pub/alpine/v3.19/main/x86_64", "v3.19", "main x86_64"), ""},
      {"first alpine segment counts", "https://m.example.org/alpine/alpine/main",
       apk("alpine-main", "https://m.example.org/alpine/alpine/main", "alpine", "main"), ""},
      {"no alpine segment", "https://packages.example.org/custom/main", std::nullopt,
       "Failed to extract distribution from URL"},
      {"alpine last", "https://packages.example.org/alpine", std::nullopt, "Failed to extract distribution from URL"},
      {"nothing after alpine/", "https://packages.example.org/alpine/", std::nullopt,
       "Failed to extract distribution from URL"},
      {"local path", "/media/cdrom/apks", std::nullopt, "Skipping malformed repository line"},
      {"tag without URL", "@edge", std::nullopt, "Skipping malformed repository line"},
  };
  expectLines(rows, APKManager::parseRepoLine);
}

TEST(APKRules, OnlyThreeSchemesAndHTTPSIsSecure) {
  EXPECT_TRUE(APKManager::isValidRepoURL("ftp://x.example.org/"));
  EXPECT_FALSE(APKManager::isValidRepoURL("mirror://x.example.org/"));
  EXPECT_FALSE(APKManager::isValidRepoURL("mirror+https://x.example.org/"));
  EXPECT_TRUE(APKManager::isSecureURL("https://x.example.org/"));
  EXPECT_FALSE(APKManager::isSecureURL("http://x.example.org/"));
  EXPECT_EQ(APKManager::generateRepoName("ignored", "V3.20", "Main Extra", "@@Tag"), "@tag-v3.20-main extra");
  // Lower-casing has to reach beyond ASCII: Ä becomes ä.
  EXPECT_EQ(APKManager::generateRepoName("ignored", "V3.20", "Main", "@ÄPFEL"), "äpfel-v3.20-main");
}

TEST(APKManager, ReadsTheRepositoriesFile) {
  utils::FakeRunner runner;
  const utils::Host host(testdataRoot("alpine"), runner);
  utils::CaptureLogger logger;
  const auto records = NewAPKManager(logger, host).GetRepositories();
  ASSERT_TRUE(records.Ok()) << records.Err().Message();
  ASSERT_TRUE(records.Value().has_value());
  EXPECT_EQ(
      *records.Value(),
      (std::vector<Repository>{
          apk("v3.20-main", "https://dl-cdn.alpinelinux.org/alpine/v3.20/main", "v3.20", "main"),
          apk("v3.20-community ", "https://dl-cdn.alpinelinux.org/alpine/v3.20/community/", "v3.20", "community "),
          apk("testing-edge-testing", "http://dl-cdn.alpinelinux.org/alpine/edge/testing", "edge", "testing"),
          apk("edge", "http://mirror.example.org/alpine/edge", "edge", ""),
          apk("v3.19-main x86_64", "https://mirror.example.org/pub/alpine/v3.19/main/x86_64", "v3.19", "main x86_64"),
      }));
  // Both kinds of skip go into one list in log order. The ftp line is among the malformed ones,
  // since the line pattern takes only http and https.
  std::vector<std::string> skipped;
  for (const auto& entry : logger.Entries()) {
    if (entry.Message == "Skipping malformed repository line") skipped.push_back(fieldOr(&entry, "line"));
    if (entry.Message == "Failed to extract distribution from URL") skipped.push_back(fieldOr(&entry, "url"));
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"/media/cdrom/apks", "https://packages.example.org/custom/main",
                                               "ftp://mirror.example.org/alpine/v3.20/main"}));
  EXPECT_EQ(fieldOr(logger.Find("Extracted repositories from APK repositories file"), "count"), "5");
}

TEST(APKManager, FailureTable) {
  struct Row {
    const char* name;
    // Prepares the temporary root before the collector runs; leaving it untouched is the
    // missing-file case.
    std::function<void(const TempRoot&)> build;
    bool ok;
    bool hasList;
    const char* error;
    const char* logged;
  };
  // The message shows which stage failed. Errors from examining the path begin with "stat" and are
  // logged as a failure to find the file; a directory or a FIFO can be examined, so those rows
  // fail later, in reading. The expected paths leave out the temporary root.
  const Row rows[] = {
      {"missing file: no list, no error", [](const TempRoot&) {}, true, false, "",
       "APK repositories file does not exist"},
      {"only comments: no list, no error",
       [](const TempRoot& r) { r.Write("/etc/apk/repositories", "# http://x.example.org/alpine/v3.20/main\n"); }, true,
       false, "", "Extracted repositories from APK repositories file"},
      {"/etc/apk is a file: cannot be examined", [](const TempRoot& r) { r.Write("/etc/apk", "x"); }, false, false,
       "stat /etc/apk/repositories: Not a directory", "Failed to find APK repositories file"},
      {"symbolic link loop: cannot be examined",
       [](const TempRoot& r) { r.Symlink("repositories", "/etc/apk/repositories"); }, false, false,
       "stat /etc/apk/repositories: Too many levels of symbolic links", "Failed to find APK repositories file"},
      {"a directory: cannot be read", [](const TempRoot& r) { r.Mkdir("/etc/apk/repositories"); }, false, false,
       "read /etc/apk/repositories: Is a directory", "Failed to parse repositories file"},
      {"a FIFO: refused instead of blocking", [](const TempRoot& r) { r.Fifo("/etc/apk/repositories"); }, false, false,
       "read /etc/apk/repositories: not a regular file", "Failed to parse repositories file"},
      {"a 64 KiB line: records dropped",
       [](const TempRoot& r) {
         // A good record comes first and the long line is a comment, yet the result is an error:
         // the length limit holds for comments too, and the earlier record is not returned.
         r.Write("/etc/apk/repositories", "https://x.example.org/alpine/v3.20/main\n#" + longLine() + "\n");
       },
       false, false, "token too long", "Failed to parse repositories file"},
      {"binary file: read without records", [](const TempRoot& r) { r.Write("/etc/apk/repositories", binaryText()); },
       true, false, "", "Extracted repositories from APK repositories file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempRoot root;
    row.build(root);
    utils::FakeRunner runner;
    const utils::Host host(root.Root(), runner);
    utils::CaptureLogger logger;
    const auto records = NewAPKManager(logger, host).GetRepositories();
    ASSERT_EQ(records.Ok(), row.ok);
    if (records.Ok()) {
      EXPECT_EQ(records.Value().has_value(), row.hasList);
    } else {
      EXPECT_EQ(records.Err().Message(), row.error);
      // The caller and the log must get the same error text.
      EXPECT_EQ(fieldOr(logger.Find(row.logged), "error"), row.error);
    }
    // Outside the branch, because rows that succeed must log their message too.
    EXPECT_NE(logger.Find(row.logged), nullptr);
  }
}

}  // namespace
}  // namespace kestrune::repositories
