/*
 * Exercises the apt collector from both ends. The two parsers are called directly with literal
 * text and with captured tool output, while GetPackages runs whole against a scripted runner and a
 * capturing logger. The scripted cases compare the merged packages, the exact command lines in
 * call order and the log messages. Expected argument lists are shared constants, so a changed
 * command line in the collector shows up as a mismatch here.
 */
#include "internal/packages/apt.h"

#include <gtest/gtest.h>

#include "internal/packages/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::packages {
namespace {

// The program is left out of kUpdate and kSimulate because the front end differs per host; argv
// puts it in front. kQuery is complete, since dpkg-query is used with either front end.
const std::vector<std::string> kUpdate = {"update", "-qq"};
const std::vector<std::string> kQuery = {"dpkg-query", "-W", "-f", "${Package} ${Version}\n"};
const std::vector<std::string> kSimulate = {"-s", "-o", "Debug::NoLocking=1", "upgrade"};

// Builds a full command line in the form the runner's answers and recorded calls use: argv("apt",
// kUpdate) gives {"apt", "update", "-qq"}.
std::vector<std::string> argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Each row builds its own rig, so log entries of one row cannot satisfy a check in the next. The
// reference binds to the base's manager, which is constructed first.
struct Parsers : CollectorRig<APTManager> {
  APTManager& apt = manager;
};

TEST(APTManager, FormatArgumentIsTheToolsOwnFieldNamesAndANewline) {
  // Ten characters for each field, one blank and one newline make 22. A backslash and an "n" in
  // place of the newline would make 23. The blank matters as much: the parser cuts each line at
  // its first one.
  EXPECT_EQ(kQuery[3].size(), 22u);
  EXPECT_EQ(kQuery[3].back(), '\n');
}

TEST(APTManager, ParseInstalledPackages) {
  // The limit rows sit on both sides of 65536 bytes. "a " plus 65533 digits is 65535 bytes and is
  // read, as is the line after it; the 65538-byte line stops the reading, so "b 2" is lost while
  // "a 1" stays.
  const InstalledCase rows[] = {
      {"plain lines", "adduser 3.134\nbash 5.2.15-2+b8\n", {{"adduser", "3.134"}, {"bash", "5.2.15-2+b8"}}},
      {"no final newline, CRLF, blank lines and padding",
       "  zlib1g 1:1.2.13\r\n\n\t\nlogin 1:4.13 \r\nsed 4.9-1",
       {{"zlib1g", "1:1.2.13"}, {"login", "1:4.13"}, {"sed", "4.9-1"}}},
      {"everything after the first blank is the version", "odd 1.0 extra  words", {{"odd", "1.0 extra  words"}}},
      {"a repeated name keeps the later version", "libc6 2.36-9\nlibc6 2.36-10\n", {{"libc6", "2.36-10"}}},
      {"a name without a version is skipped", "orphan\nbash 5.2\n", {{"bash", "5.2"}}},
      {"names are data, never run",
       "$(reboot);`id` 1.0\n\xff\xfe 2.0\n",
       {{"$(reboot);`id`", "1.0"}, {"\xff\xfe", "2.0"}}},
      {"a line of 64 KiB ends the reading", "a 1\n" + std::string(64 * 1024, 'x') + " 1\nb 2\n", {{"a", "1"}}},
      {"a line just under 64 KiB is read",
       "a " + std::string(64 * 1024 - 3, '1') + "\nb 2\n",
       {{"a", std::string(64 * 1024 - 3, '1')}, {"b", "2"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Parsers p;
    EXPECT_EQ(toMap(p.apt.parseInstalledPackages(row.output)), row.want);
  }
}

// A line either parser cannot use is logged at debug level with the trimmed line.
TEST(APTManager, MalformedLinesAreLoggedAtDebug) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; it lets one
    // table drive both parsers.
    void (*parse)(const APTManager&, std::string_view);
    const char* text;
    const char* message;
    const char* line;
  };
  const Row rows[] = {
      {"installed line without a version",
       [](const APTManager& apt, std::string_view text) { (void)apt.parseInstalledPackages(text); }, "  orphan  \n",
       "Skipping malformed installed package line", "orphan"},
      {"short Inst line", [](const APTManager& apt, std::string_view text) { (void)apt.parseAPTUpgrade(text); },
       "Inst bash [5.2]  \n", "Skipping 'Inst' line due to insufficient fields", "Inst bash [5.2]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Parsers p;
    row.parse(p.apt, row.text);
    const auto* entry = p.logger.Find(row.message);
    // Stops before the pointer is used below. ASSERT returns from the whole test, so the rows
    // after a failing one are not run.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->EntryLevel, utils::Level::Debug);
    EXPECT_EQ(CaptureLogger::FieldOf(*entry, "line"), row.line);
  }
}

TEST(APTManager, RealDpkgQueryOutputOfAMultiarchHost) {
  // libc6 is installed for amd64 and armhf: ${Package} prints the name twice.
  Parsers p;
  const auto installed = toMap(p.apt.parseInstalledPackages(readTestdata("apt/dpkg-query-debian12-multiarch.txt")));
  // Counts distinct names, not lines: the second libc6 line replaces the first instead of adding
  // an entry.
  EXPECT_EQ(installed.size(), 21u);
  EXPECT_EQ(installed.at("libc6"), "2.36-9+deb12u15");
  EXPECT_EQ(installed.at("login"), "1:4.13+dfsg1-1+deb12u1");
}

TEST(APTManager, ParseAPTUpgrade) {
  struct Row {
    const char* name;
    std::string output;
    std::vector<Package> want;
  };
  // A package is kept when its name and both versions are non-empty, and most rows with an empty
  // result miss one version. For "Inst dpkg (1.19.8 ..." the search for an installed version stops
  // at field 2, the parenthesis, so [amd64] is not mistaken for one. "[1.0 beta  rc]" is rebuilt
  // from fields joined by single blanks, which is why its double blank becomes one. "Install x"
  // fails the prefix test because the prefix includes the blank after "Inst".
  const Row rows[] = {
      {"plain Inst line",
       "Inst bash [5.2.15-2+b8] (5.2.15-2+b13 Debian:12.15/oldstable [amd64])\n",
       {{"bash", "5.2.15-2+b8", "5.2.15-2+b13", true, false}}},
      {"security suite",
       "Inst login [1:4.13] (1:4.13.1 Debian-Security:12/oldstable-security [amd64])\n"
       "Conf login (1:4.13.1 Debian-Security:12/oldstable-security [amd64])\n",
       {{"login", "1:4.13", "1:4.13.1", true, true}}},
      {"Security in any case",
       "Inst a [1] (2 Ubuntu:22.04/jammy-SECURITY [all])\nInst b [1] (2 SeCuRiTy [all])",
       {{"a", "1", "2", true, true}, {"b", "1", "2", true, true}}},
      {"installed group spanning several fields",
       "Inst odd [1.0 beta  rc] (1.1 Debian:12/stable [all])",
       {{"odd", "1.0 beta rc", "1.1", true, false}}},
      {"unclosed installed group takes the remaining fields",
       "Inst odd [1.0 x y",
       {}},  // no parenthesised group, so no available version
      {"brackets trimmed on both sides", "Inst odd [[1.0]] (1.1 r [all])", {{"odd", "1.0", "1.1", true, false}}},
      {"trailing bracket groups ignored",
       "Inst libpam-modules-bin [1.5.2-6] (1.5.2-7 Debian-Security:12/oldstable-security [amd64]) "
       "[libpam-modules:amd64 on libpam-modules-bin:amd64] [libpam-modules:amd64 ]",
       {{"libpam-modules-bin", "1.5.2-6", "1.5.2-7", true, true}}},
      {"three fields", "Inst bash [5.2]\n", {}},
      {"a newly installed package has no installed version", "Inst dpkg (1.19.8 Debian:10.13/oldstable [amd64])", {}},
      {"empty bracket group", "Inst x [] (1.1 r [all])", {}},
      {"other lines ignored",
       "NOTE: This is only a simulation!\nConf bash (5.2 r [amd64])\nRemv old [1.0]\nInstall x [1] (2 r [all])\n"
       "  Inst indented [1] (2 r [all])\r\n",
       {{"indented", "1", "2", true, false}}},
      {"fields split at Unicode white space",
       "Inst nb\xc2\xa0[1]\xe2\x80\x83(2 r [all])",
       {{"nb", "1", "2", true, false}}},
      {"invalid UTF-8 is field text",
       "Inst \xff\xfe [1\xc2] (2\xe2\x80 r [all])",
       {{"\xff\xfe", "1\xc2", "2\xe2\x80", true, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Parsers p;
    // Vectors are compared, so the order of the Inst lines is checked as well as their content.
    EXPECT_EQ(p.apt.parseAPTUpgrade(row.output), row.want);
  }
}

TEST(APTManager, RealSimulationOfADebian12Host) {
  Parsers p;
  const auto upgradable = p.apt.parseAPTUpgrade(readTestdata("apt/upgrade-simulation-debian12.txt"));
  // An ASSERT, because the checks below index up to 11 and must not run on a shorter result.
  ASSERT_EQ(upgradable.size(), 12u);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(upgradable[0], (Package{"base-files", "12.4+deb12u11", "12.4+deb12u15", true, false}));
  EXPECT_EQ(upgradable[2], (Package{"login", "1:4.13+dfsg1-1+deb12u1", "1:4.13.1+dfsg1-0+deb12u1", true, true}));
  EXPECT_EQ(upgradable[6], (Package{"libpam-modules-bin", "1.5.2-6+deb12u1", "1.5.2-6+deb12u3", true, true}));
  EXPECT_EQ(upgradable[9], (Package{"libnss-systemd", "252.38-1~deb12u1", "252.39-1~deb12u2", true, false}));
  // A point-release line that names both the stable and the security suite.
  EXPECT_EQ(upgradable[11], (Package{"libgcrypt20", "1.10.1-3", "1.10.1-3+deb12u1", true, true}));
}

TEST(APTManager, SharedSimulationFixtures) {
  struct Row {
    const char* file;
    std::size_t entries;
    std::size_t security;
  };
  const Row rows[] = {
      {"check_apt-debian1", 0, 0},
      {"check_apt-debian2", 13, 0},
      {"check_apt-debian3", 19, 4},
      {"check_apt-ubuntu1", 5, 0},
      {"check_apt-ubuntu2", 25, 14},
      // "Inst dpkg (1.19.8 ...)" has no installed version and is not an upgrade.
      {"jc-apt_get_sqq--sample.out", 3, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const auto text = readFixture(std::string("tool-output/apt/apt-get-s-upgrade/") + row.file);
    // GTEST_SKIP returns from the test, so the first fixture that is not found also leaves the
    // later rows unread.
    if (!text) GTEST_SKIP() << "fixtures not found under " << utils::FixturesDir();
    Parsers p;
    const auto upgradable = p.apt.parseAPTUpgrade(*text);
    EXPECT_EQ(upgradable.size(), row.entries);
    std::size_t security = 0;
    for (const auto& package : upgradable) {
      // Holds for each parsed entry, whatever the file contains: the parser drops a line that
      // lacks either version.
      EXPECT_FALSE(package.CurrentVersion.empty());
      EXPECT_FALSE(package.AvailableVersion.empty());
      security += package.IsSecurityUpdate ? 1 : 0;
    }
    EXPECT_EQ(security, row.security);
  }
}

TEST(APTManager, SharedDpkgManifestsAreTabSeparatedAndStillParse) {
  // The manifests use the default "${binary:Package}\t${Version}" format: no blank, so
  // every line is skipped. The collector asks for a blank-separated format for that reason.
  const auto text = readFixture("tool-output/dpkg/dpkg-query-W-default-format/debian-bookworm-rootfs.manifest");
  if (!text) GTEST_SKIP() << "fixtures not found under " << utils::FixturesDir();
  Parsers p;
  // A tab is not the blank the parser searches for, so "bash\t5.2" counts as a name without a
  // version.
  EXPECT_TRUE(p.apt.parseInstalledPackages(*text).empty());
}

// One host set-up and its outcome. The first entry of programs is taken as the front end the
// collector must choose, so a row with both lists apt first.
struct RunRow {
  const char* name;
  std::vector<std::string> programs;  // on PATH
  bool updateFails = false;
  bool queryFails = false;
  int simulationStatus = 0;
  std::vector<Package> want;
  // Warning messages in the order they are logged, which is the order of the steps.
  std::vector<const char*> warnings;
};

TEST(APTManager, GetPackagesRunsTheThreeStepsAndSurvivesEachFailure) {
  const std::string query = "bash 5.2\nsed 4.9\nzlib1g 1.2\n";
  const std::string simulation =
      "NOTE: This is only a simulation!\nInst sed [4.9] (4.10 Debian:12/stable-security [amd64])\n"
      "Conf sed (4.10 Debian:12/stable-security [amd64])\n";
  // sed is both installed and upgradable, yet appears once, in its upgrade form and ahead of the
  // packages that are merely installed. When the simulation fails it falls back to its installed
  // entry between bash and zlib1g.
  const Package sed{"sed", "4.9", "4.10", true, true};
  const Package bash{"bash", "5.2", "", false, false};
  const Package zlib{"zlib1g", "1.2", "", false, false};
  // With the query failing, sed is still complete, because its current version is read from the
  // brackets of the Inst line and not from the installed list.
  const RunRow rows[] = {
      {"apt front end", {"apt", "apt-get"}, false, false, 0, {sed, bash, zlib}, {}},
      {"apt-get when apt is missing", {"apt-get"}, false, false, 0, {sed, bash, zlib}, {}},
      {"index refresh fails", {"apt"}, true, false, 0, {sed, bash, zlib}, {"Failed to update package lists"}},
      {"query fails", {"apt"}, false, true, 0, {sed}, {"Failed to get installed packages"}},
      {"simulation exits non-zero: its Inst lines are not used",
       {"apt"},
       false,
       false,
       100,
       {bash, {"sed", "4.9", "", false, false}, zlib},
       {"Failed to get upgrade simulation"}},
      {"everything fails",
       {"apt"},
       true,
       true,
       1,
       {},
       {"Failed to update package lists", "Failed to get installed packages", "Failed to get upgrade simulation"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    utils::FakeRunner runner;
    for (const auto& program : row.programs) runner.AddProgram(program);
    const std::string frontEnd = row.programs.front();
    if (row.updateFails) {
      runner.Answer(argv(frontEnd, kUpdate), "", 100);
    } else {
      runner.Answer(argv(frontEnd, kUpdate), "ignored output");
    }
    if (row.queryFails) {
      // A program that cannot start, unlike the non-zero exits used for the other two steps; both
      // kinds must end in a warning and no data.
      runner.FailToStart(kQuery, "fork/exec dpkg-query: permission denied");
    } else {
      runner.Answer(kQuery, query);
    }
    // The output is the same whatever the status, so a collector that ignored the exit code would
    // still report sed as upgradable and fail the row.
    runner.Answer(argv(frontEnd, kSimulate), simulation, row.simulationStatus);
    utils::Host host("", runner);
    CaptureLogger logger;

    // The manager holds references to the logger and the host, so both are locals that outlive
    // this temporary.
    EXPECT_EQ(NewAPTManager(logger, host).GetPackages(), row.want);

    const std::vector<std::vector<std::string>> calls = {argv(frontEnd, kUpdate), kQuery, argv(frontEnd, kSimulate)};
    // The same three calls are expected in every row: a failed step neither ends the run nor
    // causes a retry.
    EXPECT_EQ(runner.Calls(), calls);
    std::vector<std::string> warnings;
    for (const auto& entry : logger.Entries()) {
      if (entry.EntryLevel == utils::Level::Warn) warnings.push_back(entry.Message);
    }
    EXPECT_EQ(warnings, std::vector<std::string>(row.warnings.begin(), row.warnings.end()));
    EXPECT_EQ(logger.Field("Updating package lists", "manager"), frontEnd);
    if (row.updateFails) {
      const auto* failed = logger.Find("Failed to update package lists");
      EXPECT_EQ(CaptureLogger::FieldOf(*failed, "manager"), frontEnd);
      EXPECT_EQ(CaptureLogger::FieldOf(*failed, "error"), "exit status 100");
    }
  }
}

TEST(APTManager, CountsAreLogged) {
  utils::FakeRunner runner;
  runner.AddProgram("apt");
  runner.Answer(argv("apt", kUpdate), "");
  runner.Answer(kQuery, "a 1\nb 2\nc 3\n");
  runner.Answer(argv("apt", kSimulate), "Inst a [1] (2 r [all])\n");
  utils::Host host("", runner);
  CaptureLogger logger;
  (void)NewAPTManager(logger, host).GetPackages();
  std::vector<std::string> debug;
  // Entries are taken without a level filter, so an unexpected warning would break the comparison
  // too.
  for (const auto& entry : logger.Entries()) {
    std::string line = entry.Message;
    // The count is appended just where the entry has that field, so the list below also fixes
    // which messages carry one.
    if (auto count = CaptureLogger::FieldOf(entry, "count")) line += " count=" + *count;
    debug.push_back(line);
  }
  const std::vector<std::string> want = {"Updating package lists",           "Getting installed packages...",
                                         "Parsing installed packages...",    "Found installed packages count=3",
                                         "Getting upgradable packages...",   "Parsing apt upgrade simulation output...",
                                         "Found upgradable packages count=1"};
  EXPECT_EQ(debug, want);
}

}  // namespace
}  // namespace kestrune::packages
