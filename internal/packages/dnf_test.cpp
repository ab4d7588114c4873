/*
 * Tests the dnf/yum package collector at two levels: the parsing and lookup helpers are fed
 * literal or stored text, and GetPackages is run as a whole against a fake command runner. The
 * whole-run tests first register programs and canned answers keyed by the full argument list, then
 * call the collector, then check the returned packages, the recorded commands and the log entries.
 * An argument list without an answer acts as a command that cannot start, and several tests depend
 * on that. Two further tests compare the indexed lookup with a plain walk over a std::map, which
 * serves as the reference.
 */
#include "internal/packages/dnf.h"

#include <gtest/gtest.h>

#include "internal/packages/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::packages {
namespace {

// The base is constructed before dnf is bound, so the reference is valid from the start. It points
// at manager inside the same object, and a copy would go on referring to the original's manager,
// so tests build a Collector in place. Building one per table row also keeps the calls and log
// entries of one row out of the next.
struct Collector : CollectorRig<DNFManager> {
  DNFManager& dnf = manager;
};

TEST(DNFManager, ExtractBasePackageName) {
  // In "kernel-core-5.14.0-362.el9.aarch64" the suffix ".aarch64" goes first, then the cut falls
  // at "-5", since the "-" before "core" has no digit after it. "python3.11" keeps its digits
  // because no "-" stands before them, and "foo-" stays whole because nothing follows its "-".
  const std::pair<const char*, const char*> rows[] = {
      {"bash.x86_64", "bash"},
      {"bash-5.1.8-6.el9.x86_64", "bash"},
      {"kernel-core-5.14.0-362.el9.aarch64", "kernel-core"},
      {"java-1.8.0-openjdk.x86_64", "java"},  // a name with "-<digit>" is cut there, on both sides
      {"glibc.i686", "glibc"},
      {"tzdata-2024a-1.el9.noarch", "tzdata"},
      {"foo.arm64", "foo"},
      {"foo.ppc64le", "foo.ppc64le"},  // not a recognised architecture
      {"foo.src", "foo.src"},
      {".x86_64", ".x86_64"},  // the "." is the first character
      {"python3.11-3.11.5-1.el9.x86_64", "python3.11"},
      {"foo-", "foo-"},
      {"", ""},
  };
  for (const auto& [name, want] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(extractBasePackageName(name), want);
  }
}

TEST(DNFManager, ParseInstalledPackages) {
  // In the wrapped row the first line has a name but no version, and the indented line below
  // supplies "0.4.1-2.el7". The final "c.noarch" has no line after it and is dropped. The
  // 70000-character line is over the limit of 65536, so a.noarch before it is kept and b.noarch
  // after it is not read.
  const InstalledCase rows[] = {
      {"headers skipped",
       "Loaded plugins: fastestmirror\nInstalled Packages\nbash.x86_64  5.1.8-6.el9  @baseos\n\n"
       "curl.x86_64 7.76.1-26.el9 @anaconda\r\n",
       {{"bash.x86_64", "5.1.8-6.el9"}, {"curl.x86_64", "7.76.1-26.el9"}}},
      {"an entry wrapped after a long name is joined",
       "device-mapper-persistent-data.x86_64\n                   0.4.1-2.el7   @base\nb.noarch 2 @x\n",
       {{"device-mapper-persistent-data.x86_64", "0.4.1-2.el7"}, {"b.noarch", "2"}}},
      {"a lone name without an indented continuation is skipped",
       "lonely.x86_64\nb.noarch 2 @x\nc.noarch\n",
       {{"b.noarch", "2"}}},
      {"yum 3 mirror chatter skipped",
       "Loading mirror speeds from cached hostfile\n * base: mirror.example.org\nb.noarch 2 @x\n",
       {{"b.noarch", "2"}}},
      {"a repeated key keeps the later value", "a.noarch 1 @x\na.noarch 2 @x\n", {{"a.noarch", "2"}}},
      {"a line of 64 KiB ends the reading",
       "a.noarch 1 @x\n" + std::string(70000, 'y') + "\nb.noarch 2 @x\n",
       {{"a.noarch", "1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Collector c;
    EXPECT_EQ(toMap(c.dnf.parseInstalledPackages(row.output)), row.want);
  }
  // GTEST_SKIP returns from the test, so the fixture part stands after the inline rows, which are
  // then checked even where the fixtures are not installed.
  const auto fixture = readFixture("tool-output/yum/list-installed/inspec-yum-list-installed-curl-centos7");
  if (!fixture) GTEST_SKIP() << "fixtures not found under " << utils::FixturesDir();
  Collector c;
  const std::map<std::string, std::string> want = {{"curl.x86_64", "7.29.0-59.el7_9.1"}};
  EXPECT_EQ(toMap(c.dnf.parseInstalledPackages(*fixture)), want);
}

TEST(DNFManager, ParseSecurityPackages) {
  struct Row {
    const char* name;
    std::string output;
    std::set<std::string> want;
  };
  // Prefixes are matched by case, so "rhsa-" counts as another prefix. In the last row
  // "RHSA-2024:1 Important/Sec." has two fields and no package, while "RHSA-1 x y expiration" has
  // enough fields and a known prefix but is dropped for the word "expiration". The indented line
  // with "\r\n" shows that outer whitespace does not matter.
  const Row rows[] = {
      {"the four recognised prefixes",
       "Last metadata expiration check: 0:01:02 ago on Mon 01 Jan 2024.\n"
       "RHSA-2024:0001 Important/Sec. openssl-libs-3.0.7-25.el9_3.x86_64\n"
       "ALSA-2024:0002 Moderate/Sec.  curl-7.76.1-26.el9_3.2.x86_64\n"
       "ELSA-2024-0003 Low/Sec.       glibc-2.34-83.0.1.el9_3.7.i686\n"
       "CESA-2019:0004 Critical/Sec.  kernel-3.10.0-957.el7.x86_64\n",
       {"openssl-libs", "curl", "glibc", "kernel"}},
      {"other prefixes ignored, whatever their type",
       "FEDORA-2024-1a2b3c Important/Sec. bash-5.2.26-3.fc40.x86_64\nRLSA-2024:1 Important/Sec. vim-9.0-1.el9.x86_64\n"
       "rhsa-2024:1 Important/Sec. zsh-5.8-1.el9.x86_64\n",
       {}},
      {"type and severity are not examined", "RHSA-2024:9 bugfix sudo-1.9.5p2-9.el9.x86_64\n", {"sudo"}},
      {"short, loading and expiration lines skipped",
       "Loading mirror speeds from cached hostfile\nRHSA-2024:1 Important/Sec.\nRHSA-1 x y expiration\n"
       "  RHSA-2024:2   Important/Sec.   tar-1.34-6.el9.x86_64  \r\n",
       {"tar"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Collector c;
    EXPECT_EQ(c.dnf.parseSecurityPackages(row.output), row.want);
  }
  // A new collector holds the log of this one call, so the entry found can come from no other
  // input. The parsed set is discarded because the rows above already cover it.
  Collector c;
  (void)c.dnf.parseSecurityPackages("RHSA-2024:0001 Important/Sec. openssl-libs-3.0.7-25.el9_3.x86_64\n");
  const auto* detected = c.logger.Find("Detected security package");
  ASSERT_NE(detected, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*detected, "advisory"), "RHSA-2024:0001");
  EXPECT_EQ(CaptureLogger::FieldOf(*detected, "package"), "openssl-libs");
}

TEST(DNFManager, FindInstalledFindsTheCurrentVersion) {
  const std::map<std::string, std::string> installed = {
      {"bash", "5.0"},
      {"curl.x86_64", "7.76"},
      {"glibc.x86_64", "2.34-x86"},
      {"glibc.aarch64", "2.34-arm"},
      {"openssl.i686", "3.0-i686"},
      {"tzdata.noarch", "2024a"},
      {"odd.x86_64.i686", "9"},
      {"plain.ppc64le", "1.0"},
  };
  struct Row {
    const char* name;
    const char* want;  // nullptr: not found
  };
  // For "glibc.i686" neither the name nor "glibc" is a key, so keys that reduce to "glibc" are
  // considered, and "glibc.aarch64" sorts before "glibc.x86_64". For "odd.x86_64" the base form
  // "odd" matches nothing, but "odd.x86_64.i686" loses one suffix and equals the whole name.
  const Row rows[] = {
      {"curl.x86_64", "7.76"},     // exact
      {"bash.x86_64", "5.0"},      // the base form is a key
      {"curl.i686", "7.76"},       // the i686 update of an x86_64-only install
      {"glibc.i686", "2.34-arm"},  // several keys share the base: the first in key order
      {"openssl.x86_64", "3.0-i686"},
      {"openssl", "3.0-i686"},  // no suffix: the base form is the whole name
      {"odd.x86_64", "9"},      // a key that is the whole name once its own suffix is cut
      {"plain.ppc64le", "1.0"},
      {"plain.x86_64", nullptr},  // ".ppc64le" is no recognised suffix, so "plain" matches nothing
      {"missing.noarch", nullptr},
  };
  // The index holds views into the map's strings, so installed must stay alive and unchanged for
  // as long as index is used.
  const InstalledIndex index = indexOf(installed);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const InstalledEntry* found = findInstalled(index, row.name);
    if (row.want == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Version, row.want);
    }
  }
}

// Every stem with every suffix, known architectures and others.
std::vector<std::string> lookupNames(const std::vector<std::string>& stems) {
  // Names come out stem by stem, nine to a stem, so name i has suffix i % 9. The empty suffix
  // yields the stem itself, and ".ppc64le" and ".src" are there as endings that must not be cut.
  static const char* const kSuffixes[] = {"",         ".x86_64", ".i686",    ".i386", ".noarch",
                                          ".aarch64", ".arm64",  ".ppc64le", ".src"};
  std::vector<std::string> names;
  for (const auto& stem : stems) {
    for (const auto* suffix : kSuffixes) names.push_back(stem + suffix);
  }
  return names;
}

// A second, independent statement of the suffix rule, so that the reference does not share a
// mistake with the code under test. The list has to match the architectures the collector
// recognises; adding one there means adding it here.
std::string stripArch(const std::string& n) {
  const auto dot = n.rfind('.');
  // A dot in first place is no separator, so ".x86_64" stays whole. At most one suffix is cut:
  // "c.noarch.i386" becomes "c.noarch", not "c".
  if (dot == std::string::npos || dot == 0) return n;
  const std::string arch = n.substr(dot + 1);
  for (const char* known : {"x86_64", "i686", "i386", "noarch", "aarch64", "arm64"}) {
    if (arch == known) return n.substr(0, dot);
  }
  return n;
}

// The plain lookup the index must agree with: the name, its base form, then the first key in
// map order whose stripped form is the base form or the whole name.
const std::string* walkLookup(const std::map<std::string, std::string>& installed, const std::string& name) {
  // The pointer returned leads into installed itself, which lets a caller check that the very same
  // entry was found and not just an equal version.
  const std::string base = stripArch(name);
  if (installed.count(name) > 0) return &installed.at(name);
  if (base != name && installed.count(base) > 0) return &installed.at(base);
  // Both conditions are tested on the same key before moving on, so key order alone decides. For
  // "a.x86_64" with keys "a.i686" and "a.x86_64.i686", the first wins through the base form "a",
  // although the second matches the whole name.
  for (const auto& [key, value] : installed) {
    if (stripArch(key) == base || stripArch(key) == name) return &value;
  }
  return nullptr;
}

// The lookup must give what the plain walk gives: map, base form, then the first key in map
// order whose stripped form is the base form or the whole name.
TEST(DNFManager, FindInstalledAgreesWithAWalkOverTheMap) {
  // Stems that already end in an architecture give names with two suffixes, such as
  // "a.x86_64.i686", which can match a whole name. "b" is not a stem, so a search for "b.i686"
  // cannot end at its base form. The empty stem and "." put the dot in first or second place.
  const std::vector<std::string> stems = {"a", "a.x86_64", "a-1", "b.i686", "", ".", "c.noarch.i386"};
  const std::vector<std::string> names = lookupNames(stems);
  // Maps made of every third, fifth and seventh name, so keys share stems in many ways.
  for (std::size_t step : {3u, 5u, 7u}) {
    std::map<std::string, std::string> installed;
    for (std::size_t i = 0; i < names.size(); i += step) installed[names[i]] = "v" + std::to_string(i);
    const InstalledIndex index = indexOf(installed);
    for (const auto& name : names) {
      SCOPED_TRACE("step " + std::to_string(step) + " name '" + name + "'");
      const std::string* want = walkLookup(installed, name);
      // The index holds views into the map, so the same entry means the same string.
      const InstalledEntry* found = findInstalled(index, name);
      // Both sides are const char*, which EXPECT_EQ compares by address and not by text. Two null
      // pointers count as agreement that nothing was found.
      EXPECT_EQ(found == nullptr ? nullptr : found->Version.data(), want == nullptr ? nullptr : want->data());
    }
  }
}

// The collector's own path runs the same steps over its sorted index: the update listing must
// find what the walk over the map finds, or nothing (then the single-package query, which
// fails to start here, leaves the line out).
TEST(DNFManager, UpdateLinesOverTheIndexAgreeWithAWalkOverTheMap) {
  // The empty stem is left out because a listing line for it would have no name field. "a.x86_64-"
  // is added because "-" sorts just before ".": its keys fall between "a.x86_64" and
  // "a.x86_64.i686", so a search that stopped at the first key without the dot would miss the
  // latter.
  const std::vector<std::string> stems = {"a", "a.x86_64", "a-1", "b.i686", ".", "c.noarch.i386", "a.x86_64-"};
  const std::vector<std::string> names = lookupNames(stems);
  for (std::size_t step : {2u, 3u, 5u}) {
    std::map<std::string, std::string> installed;
    // Odd lines first, so the listing is out of name order and the index has to sort it.
    std::string listing;
    for (std::size_t i = step; i < names.size(); i += step) listing += names[i] + " v" + std::to_string(i) + " @x\n";
    listing += names[0] + " v0 @x\n";
    for (std::size_t i = 0; i < names.size(); i += step) installed[names[i]] = "v" + std::to_string(i);
    std::string updates;
    for (const auto& name : names) updates += name + " 99 repo\n";
    Collector c;
    const InstalledIndex index = c.dnf.parseInstalledPackages(listing);
    // Stops here if the parser lost or changed an entry, since the comparison below would
    // otherwise put that down to the lookup. The index views listing, which therefore lives in the
    // same loop body.
    ASSERT_EQ(toMap(index), installed);
    const auto found = c.dnf.parseUpgradablePackages(updates, "dnf", index, {});
    // Results keep the order of the update lines, so one iterator can follow them and moves on
    // just when a name should be found. "a.x86_64" occurs twice in names, as "a" plus a suffix and
    // as a stem, and is expected twice in the results.
    auto next = found.begin();
    for (const auto& name : names) {
      SCOPED_TRACE("step " + std::to_string(step) + " name '" + name + "'");
      const std::string* want = walkLookup(installed, name);
      if (want == nullptr) {
        EXPECT_TRUE(next == found.end() || next->Name != name);
        continue;
      }
      ASSERT_NE(next, found.end());
      EXPECT_EQ(next->Name, name);
      EXPECT_EQ(next->CurrentVersion, *want);
      ++next;
    }
    // A surplus entry in the middle makes the next expected name fail to match; one after the last
    // match is caught here.
    EXPECT_EQ(next, found.end());
  }
}

TEST(DNFManager, ParseSinglePackageVersion) {
  struct Row {
    const char* name;
    std::string output;
    std::string want;
  };
  // Without the header rule the second row would answer "Packages" or "beta.noarch", the second
  // fields of its first two lines. The last row's long line has exactly 65536 characters, so a
  // line at the limit already ends the reading.
  const Row rows[] = {
      {"header then the package", "Installed Packages\nbeta.noarch   2.0-1   @@commandline\n", "2.0-1"},
      {"headers holding the name are passed over",
       "Installed Packages beta.noarch\nAvailable beta.noarch 9\nbeta.noarch 2.0-1 @x\n", "2.0-1"},
      {"a one-field line holding the name is passed over", "beta.noarch\n   beta.noarch 2.0-1 @x", "2.0-1"},
      {"lines are not trimmed but fields are split", "  beta.noarch\t2.0-1\r\n", "2.0-1"},
      {"no line holds the name", "Installed Packages\nalpha.noarch 1.0 @x\n", ""},
      {"empty output", "", ""},
      {"a line of 64 KiB ends the reading", std::string(64 * 1024, 'y') + "\nbeta.noarch 2.0-1 @x\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseSinglePackageVersion(row.output, "beta.noarch"), row.want);
  }
}

TEST(DNFManager, ParseUpgradablePackagesFallsBackToTheSinglePackageQuery) {
  Collector c;
  // The three answers cover a query that succeeds, one that exits with status 1, and one that
  // exits normally with no output. The last two both leave the current version empty, and the
  // update is dropped.
  c.runner.Answer({"dnf", "list", "--installed", "late.noarch"}, "Installed Packages\nlate.noarch 0.9-1 @x\n");
  c.runner.Answer({"dnf", "list", "--installed", "gone.noarch"}, "", 1);
  c.runner.Answer({"dnf", "list", "--installed", "$(reboot);`id`.noarch"}, "");
  const std::map<std::string, std::string> installed = {{"curl.x86_64", "7.76.1-26.el9"},
                                                        {"device-mapper-persistent-data.x86_64", "0.3.2-1.el7"}};
  const std::set<std::string> security = {"curl"};
  const std::string output =
      "Last metadata expiration check: 0:00:05 ago on Sun Dec 20 03:25:14 2026.\n\n"
      "curl.i686            7.76.1-29.el9   baseos\n"
      "late.noarch          1.0-1           appstream\n"
      "gone.noarch          1.0-1           appstream\n"
      "--installroot=/tmp   1.0-1           evil\n"
      "$(reboot);`id`.noarch 1.0-1          evil\n"
      "Obsoleting Packages\n"
      "short.noarch 1.0\n"
      "device-mapper-persistent-data.x86_64\n"
      "                         0.4.1-2.el7                            base\n";

  // curl.i686 takes its version from curl.x86_64 and is marked as a security update because its
  // base name "curl" is in the set. The line with two fields and the "Obsoleting Packages" heading
  // yield nothing and cause no query, and reading goes on to the wrapped entry after them.
  const auto upgradable = c.dnf.parseUpgradablePackages(output, "dnf", indexOf(installed), security);

  const std::vector<Package> want = {
      {"curl.i686", "7.76.1-26.el9", "7.76.1-29.el9", true, true},
      {"late.noarch", "0.9-1", "1.0-1", true, false},
      {"device-mapper-persistent-data.x86_64", "0.3.2-1.el7", "0.4.1-2.el7", true, false}};
  EXPECT_EQ(upgradable, want);
  // A name that would read as an option is never passed; metacharacters are one argument.
  const std::vector<Argv> calls = {{"dnf", "list", "--installed", "late.noarch"},
                                   {"dnf", "list", "--installed", "gone.noarch"},
                                   {"dnf", "list", "--installed", "$(reboot);`id`.noarch"}};
  // Comparing the whole list also shows that curl.i686 and the wrapped entry, both resolved from
  // the index, ran no command.
  EXPECT_EQ(c.runner.Calls(), calls);
  // gone.noarch is the first update line here for which neither the index nor the query gives a
  // version.
  const auto* skipped = c.logger.Find("Skipping package due to missing version information");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*skipped, "package"), "gone.noarch");
  EXPECT_EQ(CaptureLogger::FieldOf(*skipped, "currentVersion"), "");
  EXPECT_EQ(CaptureLogger::FieldOf(*skipped, "availableVersion"), "1.0-1");
}

TEST(DNFManager, SharedYumCheckUpdateFixture) {
  const auto text = readFixture("tool-output/yum/check-update/puppet-yum-check-update-simple.txt");
  if (!text) GTEST_SKIP() << "fixtures not found under " << utils::FixturesDir();
  Collector c;
  // The i686 updates of curl and gawk have just an x86_64 build in this map, so they borrow its
  // version. The "1:" in front of the java version is kept as part of the text.
  const std::map<std::string, std::string> installed = {{"curl.x86_64", "7.32.0-9.fc20"},
                                                        {"gawk.x86_64", "4.1.0-2.fc20"},
                                                        {"java-1.8.0-openjdk.x86_64", "1:1.8.0.121-0.b13.el7_3"},
                                                        {"selinux-policy.noarch", "3.12.1-160.fc20"}};
  // "java-1.8.0-openjdk.x86_64" is cut at "-1", so the set must hold "java" for the update to be
  // marked.
  const std::set<std::string> security = {"java"};

  const auto upgradable = c.dnf.parseUpgradablePackages(*text, "yum", indexOf(installed), security);

  const std::vector<Package> want = {
      {"curl.i686", "7.32.0-9.fc20", "7.32.0-10.fc20", true, false},
      {"curl.x86_64", "7.32.0-9.fc20", "7.32.0-10.fc20", true, false},
      {"gawk.i686", "4.1.0-2.fc20", "4.1.0-3.fc20", true, false},
      {"java-1.8.0-openjdk.x86_64", "1:1.8.0.121-0.b13.el7_3", "1:1.8.0.131-2.b11.el7_3", true, true},
      {"selinux-policy.noarch", "3.12.1-160.fc20", "3.12.1-163.fc20", true, false}};
  EXPECT_EQ(upgradable, want);
  // The mirror list is skipped (a "*" argument would list every package); the other
  // three-field chatter line costs a query that finds nothing, as does dhclient.i686, which
  // has no installed build at all.
  const std::vector<Argv> calls = {{"yum", "list", "--installed", "Determining"},
                                   {"yum", "list", "--installed", "dhclient.i686"}};
  EXPECT_EQ(c.runner.Calls(), calls);
}

// Replays the outputs of dnf 4 captured from a local repository (see the e2e test).
void answerCaptured(utils::FakeRunner& runner, const std::string& tool) {
  // Tests that need another outcome call this first and then give a new answer for the same
  // arguments, which has to replace the one set here.
  runner.Answer({tool, "list", "--installed"}, readTestdata("dnf/list-installed-dnf4.txt"));
  runner.Answer({tool, "updateinfo", "list", "security"}, readTestdata("dnf/updateinfo-list-security-dnf4.txt"));
  // check-update exits with 100 when updates are available, so the collector has to read this
  // status as success and still use the output.
  runner.Answer({tool, "check-update"}, readTestdata("dnf/check-update-dnf4.txt"), 100);
}

// gamma.noarch has no pending update: its available version is empty and both flags are false. The
// last flag marks a security update, which beta.noarch alone has.
const std::vector<Package> kCaptured = {{"alpha.noarch", "1.0-1", "1.1-1", true, false},
                                        {"beta.noarch", "2.0-1", "2.0-2", true, true},
                                        {"gamma.noarch", "3.0-1", "", false, false}};

TEST(DNFManager, GetPackagesFromCapturedDnfOutput) {
  struct Row {
    const char* name;
    std::vector<std::string> programs;
    std::string tool;
  };
  // Answers are registered under the expected tool's name, so choosing the wrong one with both on
  // PATH would find no answers and return no packages.
  const Row rows[] = {{"dnf and yum", {"dnf", "yum"}, "dnf"}, {"yum only", {"yum"}, "yum"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Collector c;
    for (const auto& program : row.programs) c.runner.AddProgram(program);
    answerCaptured(c.runner, row.tool);

    EXPECT_EQ(c.dnf.GetPackages(), kCaptured);

    // The installed listing runs before check-update because the update lines take their current
    // versions from it. No single-package query follows, since alpha and beta are both in the
    // listing.
    const std::vector<Argv> calls = {
        {row.tool, "list", "--installed"}, {row.tool, "updateinfo", "list", "security"}, {row.tool, "check-update"}};
    EXPECT_EQ(c.runner.Calls(), calls);
    EXPECT_EQ(c.logger.Field("Using package manager", "manager"), row.tool);
    const auto* done = c.logger.Find("Package collection completed");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->EntryLevel, utils::Level::Info);
    // "installed" counts the packages with pending updates as well, so it is 3 and not 1, and the
    // counts do not add up to the total.
    EXPECT_EQ(CaptureLogger::FieldOf(*done, "total"), "3");
    EXPECT_EQ(CaptureLogger::FieldOf(*done, "installed"), "3");
    EXPECT_EQ(CaptureLogger::FieldOf(*done, "upgradable"), "2");
    EXPECT_EQ(CaptureLogger::FieldOf(*done, "securityAvailable"), "1");
    const auto* size = c.logger.Find("Received output from list installed command");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(CaptureLogger::FieldOf(*size, "outputSize"),
              std::to_string(readTestdata("dnf/list-installed-dnf4.txt").size()));
  }
}

TEST(DNFManager, SecondAdvisoryFormIsTriedWhenTheFirstFails) {
  Collector c;
  c.runner.AddProgram("dnf");
  answerCaptured(c.runner, "dnf");
  // The failing form still prints an advisory for alpha. If that output were used despite status
  // 1, alpha would be marked as a security update and the comparison with kCaptured would fail.
  c.runner.Answer({"dnf", "updateinfo", "list", "security"}, "RHSA-1 Important/Sec. alpha-1.1-1.noarch\n", 1);
  c.runner.Answer({"dnf", "updateinfo", "list", "sec"}, readTestdata("dnf/updateinfo-list-security-dnf4.txt"));

  EXPECT_EQ(c.dnf.GetPackages(), kCaptured);
  EXPECT_EQ(c.runner.Calls()[2], (Argv{"dnf", "updateinfo", "list", "sec"}));
}

TEST(DNFManager, BothAdvisoryFormsFailing) {
  Collector c;
  c.runner.AddProgram("dnf");
  answerCaptured(c.runner, "dnf");
  c.runner.Answer({"dnf", "updateinfo", "list", "security"}, "", 1);
  // The two forms fail with different statuses so that the logged error, "exit status 2", shows
  // which failure is reported: that of the last attempt.
  c.runner.Answer({"dnf", "updateinfo", "list", "sec"}, "", 2);

  const auto packages = c.dnf.GetPackages();

  ASSERT_EQ(packages.size(), 3u);
  // Index 1 is beta.noarch, the package that carries the security mark when the advisories can be
  // read. Its update is still listed, just without the mark.
  EXPECT_FALSE(packages[1].IsSecurityUpdate);
  const auto* failed = c.logger.Find("Failed to get security updates, will not mark packages as security updates");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->EntryLevel, utils::Level::Debug);
  EXPECT_EQ(CaptureLogger::FieldOf(*failed, "error"), "exit status 2");
  EXPECT_EQ(c.logger.Find("Security packages identified"), nullptr);
}

TEST(DNFManager, InstalledListingFailingLeavesOnlyUpdatesTheQueryFinds) {
  Collector c;
  c.runner.AddProgram("dnf");
  answerCaptured(c.runner, "dnf");
  c.runner.Answer({"dnf", "list", "--installed"}, "alpha.noarch 1.0-1 @x\n", 1);
  // alpha has an answer to its single-package query and beta has none, so beta's update is left
  // out for want of a current version. gamma has no update line and so no other way into the
  // result.
  c.runner.Answer({"dnf", "list", "--installed", "alpha.noarch"}, "Installed Packages\nalpha.noarch 1.0-1 @x\n");

  const std::vector<Package> want = {{"alpha.noarch", "1.0-1", "1.1-1", true, false}};
  EXPECT_EQ(c.dnf.GetPackages(), want);
  const auto* failed =
      c.logger.Find("Failed to get installed packages - this will result in 0 packages being reported");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->EntryLevel, utils::Level::Error);
  EXPECT_EQ(c.runner.Calls().back(), (Argv{"dnf", "list", "--installed", "beta.noarch"}));
}

TEST(DNFManager, NothingFoundIsAnEmptyListAndAnErrorEntry) {
  struct Row {
    const char* name;
    bool toolRuns;
  };
  // In the second row dnf is on PATH but has no answers, so the commands fail to start.
  // GetPackages must still return an empty list.
  const Row rows[] = {{"tool prints nothing", true}, {"tool cannot start", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Collector c;
    c.runner.AddProgram("dnf");
    if (row.toolRuns) {
      c.runner.Answer({"dnf", "list", "--installed"}, "Installed Packages\n");
      c.runner.Answer({"dnf", "updateinfo", "list", "security"}, "");
      c.runner.Answer({"dnf", "check-update"}, "");
    }
    EXPECT_TRUE(c.dnf.GetPackages().empty());
    EXPECT_NE(c.logger.Find("No updates available"), nullptr);
    EXPECT_NE(c.logger.Find("WARNING: Returning 0 packages - this will show as empty in Kestrune UI"), nullptr);
    // This entry is expected just when the listing ran and held no packages. A listing that could
    // not run is a different failure and must not be logged as a parsing issue too.
    EXPECT_EQ(c.logger.Find("No installed packages found - this may indicate a parsing issue") != nullptr,
              row.toolRuns);
  }
}

}  // namespace
}  // namespace kestrune::packages
