/*
 * Tests the apk package collector in two stages: first the name splitter and the two parsers on
 * fixed text, then the whole of GetPackages with scripted command results. Stored listings serve
 * as command output, and a capturing logger shows which lines were skipped and why. Since a failed
 * command costs a part of the result and not the run, packages and warnings are checked together
 * there. Each case makes a collector of its own, which keeps calls and log entries apart.
 */
#include "internal/packages/apk.h"

#include <gtest/gtest.h>

#include "internal/packages/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::packages {
namespace {

struct APKCollector : CollectorRig<APKManager> {
  // A second name for the base class's member; the base is built before this reference is bound,
  // so the member already exists.
  APKManager& apk = manager;
};

TEST(APKManager, ExtractPackageNameAndVersion) {
  struct Row {
    const char* word;
    std::optional<std::pair<std::string_view, std::string_view>> want;
  };
  // "libfoo-r1" has a letter after its hyphen and "nover-" has nothing there, so neither has a
  // place to split; "-1.0" has one but would leave an empty name.
  const Row rows[] = {
      {"busybox-1.36.1-r29", std::make_pair("busybox", "1.36.1-r29")},
      {"lua5.4-5.4.6-r1", std::make_pair("lua5.4", "5.4.6-r1")},  // a digit after a letter stays in the name
      {"py3-pip-24.0-r2", std::make_pair("py3-pip", "24.0-r2")},
      // A hyphen-digit pair inside the name cuts it there.
      {"virtualbox-guest-modules-virt-4.14.167-r0", std::make_pair("virtualbox-guest-modules-virt", "4.14.167-r0")},
      {"font-noto-cjk-2-20240103", std::make_pair("font-noto-cjk", "2-20240103")},
      {"e2fsprogs-1.47.0-r5", std::make_pair("e2fsprogs", "1.47.0-r5")},
      {"libfoo-r1", std::nullopt},
      {"-1.0", std::nullopt},
      {"nover-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(extractPackageNameAndVersion(row.word), row.want);
  }
}

TEST(APKManager, ParseInstalledPackages) {
  APKCollector c;
  // The added text brings in a carriage return and a line whose first word, "weird", has no
  // hyphen-digit pair; neither may add an entry to the map.
  const std::string listing = readTestdata("apk/list-installed.txt") + "\r\nweird [installed]\n";
  const auto installed = toMap(c.apk.parseInstalledPackages(listing));
  const std::map<std::string, std::string> want = {{"alpine-baselayout", "3.6.5-r0"},
                                                   {"busybox", "1.36.1-r29"},
                                                   {"libcrypto3", "3.3.2-r0"},
                                                   {"py3-pip", "24.0-r2"},
                                                   {"lua5.4", "5.4.6-r1"}};
  EXPECT_EQ(installed, want);
  // "so:libc.musl-x86_64.so.1" has no hyphen-digit pair; "zlib" lacks the marker.
  EXPECT_EQ(c.logger.Field("Failed to extract package name or version", "line"),
            "so:libc.musl-x86_64.so.1 x86_64 {musl} (MIT) [installed]");
  const auto* malformed = c.logger.Find("Skipping malformed installed package line");
  EXPECT_EQ(malformed, nullptr);  // "weird [installed]" has two fields and fails the split instead
}

TEST(APKManager, SharedInstalledFixture) {
  const auto text = readFixture("tool-output/apk/list-installed/inspec-apk-info");
  if (!text) GTEST_SKIP() << "fixtures not found under " << utils::FixturesDir();
  APKCollector c;
  const auto installed = toMap(c.apk.parseInstalledPackages(*text));
  // In the last name the hyphens before "guest", "modules" and "virt" are passed over, as the
  // split waits for a digit, here the 4.
  const std::map<std::string, std::string> want = {
      {"dmidecode", "3.1-r0"}, {"libxmu", "1.1.2-r1"},       {"nginx", "1.14.2-r2"},
      {"pkgconf", "1.5.3-r0"}, {"syslinux", "6.04_pre1-r1"}, {"virtualbox-guest-modules-virt", "4.14.167-r0"}};
  EXPECT_EQ(installed, want);
}

TEST(APKManager, ParseUpgradablePackages) {
  // busybox stands at r28 here while its line says r29, so the first row can tell which of the two
  // sources was used.
  const std::map<std::string, std::string> installed = {{"busybox", "1.36.1-r28"}, {"zlib", "1.3.1-r1"}};
  struct Row {
    const char* name;
    std::string output;
    std::vector<Package> want;
    const char* debug = nullptr;
  };
  // A marker without the space after its colon does not match, so "[upgradable from:]" is skipped
  // like a line with no marker. With the nested bracket the old word is "a-1 [extra]", which
  // splits at its first hyphen-digit pair into "a" and "1 [extra]".
  const Row rows[] = {
      {"the installed map's version wins over the line's",
       "busybox-1.36.1-r30 x86_64 {busybox} (GPL-2.0-only) [upgradable from: busybox-1.36.1-r29]",
       {{"busybox", "1.36.1-r28", "1.36.1-r30", true, false}}},
      {"a name missing from the map takes the line's old version",
       "py3-pip-24.1-r0 noarch {py3-pip} (MIT) [upgradable from: py3-pip-24.0-r2]",
       {{"py3-pip", "24.0-r2", "24.1-r0", true, false}}},
      {"a renamed package is listed under its new name",
       "libssl3-3.3.3-r0 x86_64 {openssl} (Apache-2.0) [upgradable from: libssl1.1-1.1.1w-r1]",
       {{"libssl3", "1.1.1w-r1", "3.3.3-r0", true, false}},
       "Package names don't match in upgradable line, using new package name"},
      {"lines without the marker are skipped",
       "zlib-1.3.1-r2 x86_64 {zlib} (Zlib) [installed]\nzlib-1.3.1-r2 [upgradable from:]\n",
       {}},
      {"the capture runs to the last bracket",
       "a-2 x {a} (MIT) [upgradable from: a-1 [extra]]\n",
       {{"a", "1 [extra]", "2", true, false}}},
      {"words that cannot be split",
       "weird x {w} (MIT) [upgradable from: weird-1]\n",
       {},
       "Failed to extract package name or version from upgradable line"},
      {"CRLF and padding",
       "  zlib-1.3.1-r2 x86_64 {zlib} (Zlib) [upgradable from: zlib-1.3.1-r1]  \r\n",
       {{"zlib", "1.3.1-r1", "1.3.1-r2", true, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    APKCollector c;
    EXPECT_EQ(c.apk.parseUpgradablePackages(row.output, indexOf(installed)), row.want);
    if (row.debug != nullptr) {
      const auto* entry = c.logger.Find(row.debug);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->EntryLevel, utils::Level::Debug);
    }
  }
  // The table shows that the rename message is logged; this repeats the case to check the two
  // names it carries.
  APKCollector c;
  (void)c.apk.parseUpgradablePackages("libssl3-3.3.3-r0 x [upgradable from: libssl1.1-1.1.1w-r1]", indexOf(installed));
  const auto* renamed = c.logger.Find("Package names don't match in upgradable line, using new package name");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*renamed, "newPackage"), "libssl3");
  EXPECT_EQ(CaptureLogger::FieldOf(*renamed, "oldPackage"), "libssl1.1");
}

TEST(APKManager, GetPackagesRunsTheThreeCommandsAndSurvivesEachFailure) {
  const Package busybox{"busybox", "1.36.1-r29", "1.36.1-r30", true, false};
  const Package libcrypto{"libcrypto3", "3.3.2-r0", "3.3.3-r0", true, false};
  const Package pip{"py3-pip", "24.0-r2", "24.1-r0", true, false};
  // The installed listing yields no zlib entry, so in the rows below its current version comes
  // from the upgrade line, and zlib disappears when the upgrade listing fails.
  const Package zlib{"zlib", "1.3.1-r1", "1.3.1-r2", true, false};
  const Package baselayout{"alpine-baselayout", "3.6.5-r0", "", false, false};
  const Package lua{"lua5.4", "5.4.6-r1", "", false, false};
  struct Row {
    const char* name;
    int updateStatus;
    int listStatus;
    int upgradeStatus;
    std::vector<Package> want;
    std::vector<std::string> warnings;
  };
  // Upgradable packages come first, then the others by name. Without the installed listing
  // alpine-baselayout and lua5.4 are gone, as no upgrade covers them, yet the upgrades keep
  // current versions from their own lines. Without the upgrade listing the installed packages
  // remain, with an empty available version and no update due.
  const Row rows[] = {
      {"all succeed", 0, 0, 0, {busybox, libcrypto, pip, zlib, baselayout, lua}, {}},
      {"index refresh fails (no network)",
       1,
       0,
       0,
       {busybox, libcrypto, pip, zlib, baselayout, lua},
       {"Failed to update package index"}},
      {"installed listing fails",
       0,
       1,
       0,
       {busybox, libcrypto, pip, {"zlib", "1.3.1-r1", "1.3.1-r2", true, false}},
       {"Failed to get installed packages"}},
      {"upgrade listing exits non-zero",
       0,
       0,
       99,
       {baselayout,
        {"busybox", "1.36.1-r29", "", false, false},
        {"libcrypto3", "3.3.2-r0", "", false, false},
        lua,
        {"py3-pip", "24.0-r2", "", false, false}},
       {"Failed to get upgradable packages"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    APKCollector c;
    c.runner.Answer({"apk", "update", "-q"}, "", row.updateStatus);
    // The fake gets the full text even when the status is non-zero, so a row with a failed listing
    // also shows that the output of a failed command is not used.
    c.runner.Answer({"apk", "list", "--installed"}, readTestdata("apk/list-installed.txt"), row.listStatus);
    c.runner.Answer({"apk", "-u", "list"}, readTestdata("apk/upgradable.txt"), row.upgradeStatus);

    EXPECT_EQ(c.apk.GetPackages(), row.want);

    const std::vector<Argv> calls = {{"apk", "update", "-q"}, {"apk", "list", "--installed"}, {"apk", "-u", "list"}};
    // The same three calls in the same order are expected whatever the statuses, so a failed step
    // must not cut the run short.
    EXPECT_EQ(c.runner.Calls(), calls);
    std::vector<std::string> warnings;
    for (const auto& entry : c.logger.Entries()) {
      if (entry.EntryLevel == utils::Level::Warn) warnings.push_back(entry.Message);
    }
    // Compares the whole list, so one warning too many fails the row just as a missing one does.
    EXPECT_EQ(warnings, row.warnings);
    EXPECT_EQ(c.logger.Field("Total packages collected", "total"), std::to_string(row.want.size()));
  }
}

}  // namespace
}  // namespace kestrune::packages
