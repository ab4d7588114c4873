/*
 * Checks the .repo reader from the inside out: parsing rules on short texts, the handling of
 * single entries, then the whole manager. The manager tests give Host a root directory, either
 * stored test data or a temporary tree, so that the system's own /etc is not read. A CaptureLogger
 * records the messages, because skipped sections and unreadable files show up in the log and not
 * in the returned list.
 */
#include "internal/repositories/dnf.h"

#include <gtest/gtest.h>

#include "internal/repositories/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::repositories {
namespace {

using models::Repository;

Repository rpm(std::string id, std::string url, std::string name) {
  const bool secure = url.rfind("https://", 0) == 0;
  return Repository{std::move(id), std::move(url), std::move(name), "", "rpm", true, secure};
}

TEST(ParseRepoFile, SectionRules) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<Repository> want;
  };
  // The rows on enabled show that a present key with a value other than "1" or "true" disables,
  // even an empty one, while an absent key enables. In the row on URL order the text names
  // mirrorlist first and baseurl last, yet the records come out the other way round.
  const Row rows[] = {
      {"no enabled key means enabled",
       "[base]\nname=Base\nbaseurl=http://mirror.example.org/base/\n",
       {rpm("base", "http://mirror.example.org/base/", "Base")}},
      {"enabled=True in any case",
       "[a]\nbaseurl=http://x.example.org/a\nenabled=TrUe\n",
       {rpm("a", "http://x.example.org/a", "")}},
      {"enabled=yes disables", "[a]\nbaseurl=http://x.example.org/a\nenabled=yes\n", {}},
      {"enabled=0 disables", "[a]\nbaseurl=http://x.example.org/a\nenabled=0\n", {}},
      {"empty enabled disables", "[a]\nbaseurl=http://x.example.org/a\nenabled=\n", {}},
      {"last enabled wins",
       "[a]\nenabled=0\nbaseurl=http://x.example.org/a\nenabled=1\n",
       {rpm("a", "http://x.example.org/a", "")}},
      {"baseurls, then metalink, then mirrorlist",
       "[m]\nmirrorlist=http://mirrors.example.org/list\nmetalink=https://mirrors.example.org/metalink\n"
       "baseurl=https://one.example.org/ http://two.example.org/\nbaseurl = ftp://three.example.org/\n",
       {rpm("m", "https://one.example.org/", ""), rpm("m", "http://two.example.org/", ""),
        rpm("m", "ftp://three.example.org/", ""), rpm("m", "https://mirrors.example.org/metalink", ""),
        rpm("m", "http://mirrors.example.org/list", "")}},
      {"file: and other schemes dropped",
       "[mixed]\nbaseurl=file:///srv/repo/ https://ok.example.org/ /srv/plain\n",
       {rpm("mixed", "https://ok.example.org/", "")}},
      {"doubled brackets removed from the id",
       "[[local]]\nbaseurl=http://x.example.org/\n",
       {rpm("local", "http://x.example.org/", "")}},
      {"keys before the first header ignored",
       "name=orphan\nbaseurl=http://orphan.example.org/\n[a]\nbaseurl=http://x.example.org/\n",
       {rpm("a", "http://x.example.org/", "")}},
      {"keys matched case-sensitively",
       "[a]\nBaseURL=http://x.example.org/\nbaseurl=http://y.example.org/\n",
       {rpm("a", "http://y.example.org/", "")}},
      {"section at end of file without a line feed",
       "[a]\nname=A\n\n[b]\nname=B\nbaseurl=http://b.example.org/",
       {rpm("b", "http://b.example.org/", "B")}},
      {"placeholders kept, spaces around = trimmed",
       "[fedora]\nname = Fedora $releasever\nmetalink = "
       "https://m.example.org/?repo=fedora-$releasever&arch=$basearch\n",
       {rpm("fedora", "https://m.example.org/?repo=fedora-$releasever&arch=$basearch", "Fedora $releasever")}},
      {"comments and lines without =",
       "# c\n[a]\n  # c\nnot a key line\nbaseurl=http://x.example.org/\n",
       {rpm("a", "http://x.example.org/", "")}},
  };
  expectRecords(rows, DNFManager::parseRepoFile);
}

TEST(ProcessRepoEntry, LogsSkippedSections) {
  utils::CaptureLogger logger;
  // The initializers are id, name, base URLs, mirrorlist, metalink and enabled. The URL would pass
  // the filter, so the empty result comes from the false flag alone.
  RepoEntry disabled{"off", "Off", {"http://x.example.org/"}, "", "", false};
  EXPECT_TRUE(DNFManager::processRepoEntry(disabled, logger).empty());
  EXPECT_EQ(fieldOr(logger.Find("Skipping disabled repository"), "repoId"), "off");

  // With enabled unset the entry gets past the first check and fails at the URL filter, which
  // drops the file: scheme.
  RepoEntry local{"media", "Media", {"file:///media/cdrom/"}, "", "", std::nullopt};
  EXPECT_TRUE(DNFManager::processRepoEntry(local, logger).empty());
  EXPECT_EQ(fieldOr(logger.Find("No valid remote URLs found for repository"), "repoId"), "media");
}

TEST(ParseRepoFile, LineOf64KiBFailsTheFile) {
  utils::CaptureLogger logger;
  // The long line belongs to a key that applyKey ignores, and a valid baseurl stands before it.
  // The file fails all the same, as the limit applies to lines before keys are looked at.
  const auto records =
      DNFManager::parseRepoFile("[a]\nbaseurl=http://x.example.org/\ngpgkey=" + longLine() + "\n", logger);
  ASSERT_FALSE(records.Ok());
  EXPECT_EQ(records.Err().Message(), "token too long");
}

TEST(DNFManager, ReadsBothDirectoriesInOrder) {
  utils::FakeRunner runner;
  const utils::Host host(testdataRoot("rpm"), runner);
  utils::CaptureLogger logger;
  auto manager = NewDNFManager(logger, host);

  // Names are in order within each directory, but the YUM directory comes first although "dnf"
  // sorts before "yum". local.repo is found here even though it gives no record later.
  EXPECT_EQ(manager.findRepoFiles(),
            (std::vector<std::string>{"/etc/yum.repos.d/epel.repo", "/etc/yum.repos.d/fedora.repo",
                                      "/etc/yum.repos.d/local.repo", "/etc/dnf/repos.d/epel.repo"}));

  const std::string epelName = "Extra Packages for Enterprise Linux $releasever - $basearch";
  const std::string epelURL = "https://mirrors.fedoraproject.org/metalink?repo=epel-$releasever&arch=$basearch";
  const std::string testing = "Fedora $releasever - $basearch - Test Updates";
  // Seven records: one from each of the two epel files, one for fedora and four for
  // updates-testing, whose three base URLs come before its mirrorlist. The epel records are equal
  // and both stay, since duplicates are not removed.
  const std::vector<Repository> want{
      rpm("epel", epelURL, epelName),
      rpm("fedora", "https://mirrors.fedoraproject.org/metalink?repo=fedora-$releasever&arch=$basearch",
          "Fedora $releasever - $basearch"),
      rpm("updates-testing", "https://a.example.org/one/", testing),
      rpm("updates-testing", "http://b.example.org/two/", testing),
      rpm("updates-testing", "ftp://c.example.org/three/", testing),
      rpm("updates-testing", "http://mirrors.example.org/mirrorlist?repo=testing", testing),
      rpm("epel", epelURL, epelName),
  };
  const auto records = manager.GetRepositories();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(*records, want);

  EXPECT_EQ(fieldOr(logger.Find("Skipping disabled repository"), "repoId"), "fedora-debuginfo");
  EXPECT_EQ(fieldOr(logger.Find("No valid remote URLs found for repository"), "repoId"), "local-media");
  EXPECT_EQ(fieldOr(logger.Find("Found repo files"), "count"), "4");
  EXPECT_EQ(fieldOr(logger.Find("Total repositories collected"), "total"), "7");
  // Disabled sections and those with local URLs are normal, so nothing above Debug may be logged
  // for them.
  for (const auto& entry : logger.Entries()) EXPECT_EQ(entry.EntryLevel, utils::Level::Debug) << entry.Message;
}

TEST(DNFManager, MissingDirectoriesAreQuietAndGiveNoList) {
  TempRoot root;
  utils::FakeRunner runner;
  const utils::Host host(root.Root(), runner);
  utils::CaptureLogger logger;
  EXPECT_EQ(NewDNFManager(logger, host).GetRepositories(), std::nullopt);
  for (const auto& entry : logger.Entries()) EXPECT_EQ(entry.EntryLevel, utils::Level::Debug) << entry.Message;
  std::vector<std::string> counts;
  // A missing directory still logs its count, so two entries are expected, in search order and
  // both with 0.
  for (const auto& entry : logger.Entries()) {
    if (entry.Message == "Found repo files in path") {
      counts.push_back(fieldOr(&entry, "path") + "=" + fieldOr(&entry, "count"));
    }
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"/etc/yum.repos.d=0", "/etc/dnf/repos.d=0"}));
}

TEST(DNFManager, UnreadableFilesAreLoggedAsErrors) {
  TempRoot root;
  // The files in this directory are unusable in different ways. The finder goes by name alone, so
  // the directory, the dangling link and the FIFO all reach the reader.
  root.Mkdir("/etc/yum.repos.d/a-dir.repo");
  root.Symlink("missing-target", "/etc/yum.repos.d/b-dangling.repo");
  root.Fifo("/etc/yum.repos.d/c-fifo.repo");
  // Adds neither a record nor an error, which is why it has no row in wants.
  root.Write("/etc/yum.repos.d/d-binary.repo", binaryText());
  root.Write("/etc/yum.repos.d/e-long.repo", "[long]\nbaseurl=http://long.example.org/\nx=" + longLine());
  root.Write("/etc/dnf/repos.d/good.repo", "[good]\nbaseurl=https://good.example.org/\n");
  utils::FakeRunner runner;
  const utils::Host host(root.Root(), runner);
  utils::CaptureLogger logger;

  const auto records = NewDNFManager(logger, host).GetRepositories();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(*records, (std::vector<Repository>{rpm("good", "https://good.example.org/", "")}));

  // The length error comes from the parser, which sees text and no path, so the "file" field is
  // what ties it to e-long.repo.
  const std::vector<std::pair<std::string, std::string>> wants{
      {"/etc/yum.repos.d/a-dir.repo", "read /etc/yum.repos.d/a-dir.repo: Is a directory"},
      {"/etc/yum.repos.d/b-dangling.repo", "open /etc/yum.repos.d/b-dangling.repo: No such file or directory"},
      {"/etc/yum.repos.d/c-fifo.repo", "read /etc/yum.repos.d/c-fifo.repo: not a regular file"},
      {"/etc/yum.repos.d/e-long.repo", "token too long"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& entry : logger.Entries()) {
    if (entry.EntryLevel != utils::Level::Error) continue;
    EXPECT_EQ(entry.Message, "Failed to parse repository file");
    got.emplace_back(fieldOr(&entry, "file"), fieldOr(&entry, "error"));
  }
  EXPECT_EQ(got, wants);
}

}  // namespace
}  // namespace kestrune::repositories
