// The parsers over real files collected from distributions and projects.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/repositories/apk.h"
#include "internal/repositories/apt.h"
#include "internal/repositories/dnf.h"
#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"
#include "internal/utils/unicode.h"

namespace kestrune::repositories {
namespace {

using models::Repository;

// Runs parse over each fixture in folder and keys the records by bare file name. A file that fails
// to parse is reported and left out of the map, so the remaining files are still checked, but a
// later at() for the failed one throws.
std::map<std::string, std::vector<Repository>> parseAll(
    const std::string& folder,
    const std::function<utils::Result<std::vector<Repository>>(std::string_view, utils::Logger&)>& parse) {
  std::map<std::string, std::vector<Repository>> parsed;
  for (const auto& file : utils::FixtureFiles(folder)) {
    SCOPED_TRACE(file.string());
    utils::CaptureLogger logger;
    auto records = parse(utils::ReadText(file), logger.Get());
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value. Execution goes on after a failure, hence the second Ok() test before the
    // records are moved out.
    EXPECT_TRUE(records.Ok()) << records.Err().Message();
    if (records.Ok()) parsed[file.filename().string()] = std::move(records.Value());
  }
  return parsed;
}

// The rules an APT record keeps whichever file format it came from; the one-line and the deb822
// tests both apply them to all their records.
void expectSoundAPTRecord(const Repository& r) {
  EXPECT_TRUE(isValidRepoURL(r.URL)) << r;
  EXPECT_TRUE(isValidSuiteComponents(r.Distribution, r.Components)) << r;
  EXPECT_EQ(r.IsSecure, utils::StartsWith(r.URL, "https://")) << r;
  EXPECT_TRUE(r.RepoType == "deb" || r.RepoType == "deb-src") << r;
  // Lowering a name that is already lower case changes nothing, so this holds only when no capital
  // is left in it.
  EXPECT_EQ(r.Name, utils::UnicodeLower(r.Name)) << r;
  EXPECT_FALSE(r.Name.empty()) << r;
}

TEST(Fixtures, APTOneLineLists) {
  const auto parsed = parseAll("apt-sources/list", APTManager::parseSourcesList);
  // Skipping here also keeps the at() calls below from throwing on a checkout without fixtures.
  if (parsed.empty()) GTEST_SKIP() << "no fixtures under " << utils::FixturesDir() << "/apt-sources/list";
  for (const auto& [file, records] : parsed) {
    SCOPED_TRACE(file);
    for (const auto& r : records) expectSoundAPTRecord(r);
  }
  // The names can be traced through generateRepoName: "deb.debian.org" loses ".org", "-bullseye"
  // is added, the component "main" adds nothing, and the dot becomes "-", giving
  // "deb-debian-bullseye".
  EXPECT_EQ(parsed.at("debian-bullseye-sources.list"),
            (std::vector<Repository>{
                {"deb-debian-bullseye", "http://deb.debian.org/debian", "bullseye", "main", "deb", true, false},
                {"deb-debian-bullseye-security", "http://deb.debian.org/debian-security", "bullseye-security", "main",
                 "deb", true, false},
                {"deb-debian-bullseye-updates", "http://deb.debian.org/debian", "bullseye-updates", "main", "deb", true,
                 false}}));
  // The spaced options form "[ arch=armhf ]".
  EXPECT_EQ(parsed.at("pi-gen-bookworm-sources.list"),
            (std::vector<Repository>{{"raspbian-raspberrypi-release", "http://raspbian.raspberrypi.com/raspbian/",
                                      "RELEASE", "main contrib non-free rpi", "deb", true, false}}));
  // Quoted URIs and cdrom: entries are refused; the bracketed options are not.
  const auto& inspec = parsed.at("inspec-etc-apt.list");
  // Fatal, because the lines below index the fourth record.
  ASSERT_EQ(inspec.size(), 4u);
  EXPECT_EQ(inspec[3].RepoType, "deb-src");
  EXPECT_EQ(inspec[3].URL, "http://archive.ubuntu.com/ubuntu/");
  // The file must parse without an error and still give no records; had it failed, it would be
  // absent from the map and at() would throw.
  EXPECT_TRUE(parsed.at("ubuntu-release-upgrader-sources.list.nothing").empty());
}

TEST(Fixtures, APTDeb822Sources) {
  const auto parsed = parseAll("apt-sources/deb822", APTManager::parseDEB822Sources);
  if (parsed.empty()) GTEST_SKIP() << "no fixtures under " << utils::FixturesDir() << "/apt-sources/deb822";
  for (const auto& [file, records] : parsed) {
    SCOPED_TRACE(file);
    // Stricter than for the one-line lists, where a file may hold no usable source: each deb822
    // fixture has to yield a record.
    EXPECT_FALSE(records.empty());
    for (const auto& r : records) expectSoundAPTRecord(r);
  }
  std::vector<std::string> suites;
  // URL and suite are joined into one string, so the comparison below checks the pairs and their
  // order but leaves the other fields to expectSoundAPTRecord.
  for (const auto& r : parsed.at("debian-bookworm-debian.sources")) suites.push_back(r.URL + " " + r.Distribution);
  EXPECT_EQ(suites, (std::vector<std::string>{"http://deb.debian.org/debian bookworm",
                                              "http://deb.debian.org/debian bookworm-updates",
                                              "http://deb.debian.org/debian-security bookworm-security"}));
}

TEST(Fixtures, YumRepoFiles) {
  const auto parsed = parseAll("yum-repos", DNFManager::parseRepoFile);
  if (parsed.empty()) GTEST_SKIP() << "no fixtures under " << utils::FixturesDir() << "/yum-repos";
  // A single file may give no records without failing, so whether anything was read at all is
  // judged on the sum over all files.
  std::size_t total = 0;
  for (const auto& [file, records] : parsed) {
    SCOPED_TRACE(file);
    total += records.size();
    for (const auto& r : records) {
      EXPECT_TRUE(DNFManager::isValidRepoURL(r.URL)) << r;
      EXPECT_FALSE(r.Name.empty()) << r;
      // The name is taken from the section header, as "my-local-repo-b" below shows, and its
      // brackets must not come along.
      EXPECT_EQ(r.Name.find_first_of("[]"), std::string::npos) << r;
      EXPECT_EQ(r.RepoType, "rpm");
      EXPECT_TRUE(r.Components.empty());
    }
  }
  EXPECT_GT(total, 0u);
  // Blanks around "=", and "enabled = 0" on the first section.
  EXPECT_EQ(parsed.at("linux_admin-first.repo"),
            (std::vector<Repository>{{"my-local-repo-b", "https://mirror.example.com/b/content/os_ver",
                                      "My Local Repo B", "", "rpm", true, true}}));
  // Only the enabled section, by its metalink; the commented-out baseurl is not read.
  EXPECT_EQ(
      parsed.at("epel-8-epel.repo"),
      (std::vector<Repository>{
          {"epel",
           "https://mirrors.fedoraproject.org/metalink?repo=epel-8&arch=$basearch&infra=$infra&content=$contentdir",
           "Extra Packages for Enterprise Linux 8 - $basearch", "", "rpm", true, true}}));
}

TEST(Fixtures, APKRepositoryLists) {
  const auto parsed = parseAll("apk-repositories", APKManager::parseRepoFile);
  if (parsed.empty()) GTEST_SKIP() << "no fixtures under " << utils::FixturesDir() << "/apk-repositories";
  for (const auto& [file, records] : parsed) {
    SCOPED_TRACE(file);
    // alpine-3.20.3 names branch v3.20; a dated snapshot is edge.
    std::string branch = "edge";
    // The last dot cuts off the patch number: in "alpine-3.20.3" it is at 11, so the 11 - 7 = 4
    // characters after "alpine-" give "3.20" and the branch "v3.20". A fixture name needs all
    // three version parts, since "alpine-3.20" would give "v3". Without a dot the branch stays
    // "edge".
    const auto dot = file.rfind('.');
    if (dot != std::string::npos) branch = "v" + file.substr(7, dot - 7);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
      EXPECT_EQ(r.Distribution, branch) << r;
      EXPECT_EQ(r.Name, r.Distribution + "-" + r.Components) << r;
      EXPECT_TRUE(r.Components == "main" || r.Components == "community") << r;
    }
  }
}

}  // namespace
}  // namespace kestrune::repositories
