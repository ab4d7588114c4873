/*
 * Checks tool dispatch, the refresh window, the merge of installed and upgradable packages, and
 * the sorted index behind it. The manager tests put program names into a fake runner and read back
 * the recorded command lines, so no real package tool is started. Time comes from a lambda passed
 * to RefreshLimit, and stamps live under a temporary root, which lets the window tests step
 * through minutes without waiting. The remaining tests are tables of plain values.
 */
#include "internal/packages/packages.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/packages/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::packages {
namespace {

using models::Package;

// Only the first command line is compared, since it already tells which collector ran and through
// which front end. No limit is set on the manager, so the first call is the refreshing form. The
// runner is given no output for the commands, and the collection must still succeed with an empty
// list.
TEST(Manager, DispatchFollowsTheFirstToolFound) {
  struct Row {
    const char* name;
    std::vector<std::string> programs;
    std::string word;
    std::vector<std::string> firstCall;
  };
  const Row rows[] = {
      {"apk wins over apt-get", {"apk", "apt-get"}, "apk", {"apk", "update", "-q"}},
      {"apt-get without apt", {"apt-get"}, "apt", {"apt-get", "update", "-qq"}},
      {"apt wins over dnf", {"apt", "dnf"}, "apt", {"apt", "update", "-qq"}},
      {"dnf", {"dnf", "yum"}, "dnf", {"dnf", "list", "--installed"}},
      {"yum only", {"yum"}, "yum", {"yum", "list", "--installed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    utils::FakeRunner runner;
    for (const auto& program : row.programs) runner.AddProgram(program);
    utils::Host host("", runner);
    utils::CaptureLogger logger;
    Manager manager = New(logger, host);

    EXPECT_EQ(manager.detectPackageManager(), row.word);
    const auto packages = manager.GetPackages();
    ASSERT_TRUE(packages.Ok());
    EXPECT_TRUE(packages.Value().empty());
    ASSERT_FALSE(runner.Calls().empty());
    EXPECT_EQ(runner.Calls().front(), row.firstCall);
    EXPECT_EQ(logger.Field("Detected package manager", "package_manager"), row.word);
  }
}

// rpm and dpkg are present here, but neither counts as a supported front end, so detection gives
// the word "unknown". The empty call list shows that the error comes before any command.
TEST(Manager, NoSupportedToolIsAnErrorAndRunsNothing) {
  utils::FakeRunner runner;
  runner.AddProgram("rpm");
  runner.AddProgram("dpkg");
  utils::Host host("", runner);
  utils::CaptureLogger logger;

  const auto packages = New(logger, host).GetPackages();

  ASSERT_FALSE(packages.Ok());
  EXPECT_EQ(packages.Err().Message(), "unsupported package manager: unknown");
  EXPECT_TRUE(runner.Calls().empty());
}

// The clock starts at 10 h. Calls at +1 and +4 minutes fall inside the window and skip the
// refresh; the one at +5 minutes runs it, because the window test is a strict less-than. The last
// stamp is therefore 10 h 5 min in milliseconds, 36300000.
TEST(Manager, TheIndexIsRefreshedAtMostOncePerWindowPerHost) {
  struct Row {
    const char* name;
    std::string program;
    std::vector<std::string> refresh;  // the refresh's argv, or the first call that shows it
    std::vector<std::string> withoutRefresh;
  };
  const Row rows[] = {
      {"apt", "apt", {"apt", "update", "-qq"}, {"dpkg-query", "-W", "-f", "${Package} ${Version}\n"}},
      {"apk", "apk", {"apk", "update", "-q"}, {"apk", "list", "--installed"}},
      {"dnf from its cache", "dnf", {"dnf", "list", "--installed"}, {"dnf", "-C", "list", "--installed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    utils::TempDir root;
    utils::FakeRunner runner;
    runner.AddProgram(row.program);
    utils::Host host(root.Root(), runner);
    utils::CaptureLogger logger;
    std::chrono::nanoseconds now = std::chrono::hours(10);
    Manager manager = New(logger, host);
    // The lambda holds now by reference, so advancing the one variable moves the clock of both
    // managers.
    manager.LimitIndexRefresh(RefreshLimit(host, [&] { return now; }));
    // A restarted agent (a second manager) keeps to the window of the first.
    Manager restarted = New(logger, host);
    restarted.LimitIndexRefresh(RefreshLimit(host, [&] { return now; }));

    // The runner's call list grows over the whole row, so the first call of this collection sits
    // at the old size. If nothing ran, an empty argv makes the comparison fail instead of reading
    // past the end.
    const auto firstCall = [&](Manager& m) {
      const std::size_t before = runner.Calls().size();
      EXPECT_TRUE(m.GetPackages().Ok());
      return runner.Calls().size() > before ? runner.Calls()[before] : std::vector<std::string>{};
    };
    EXPECT_EQ(firstCall(manager), row.refresh);
    now += std::chrono::minutes(1);
    EXPECT_EQ(firstCall(manager), row.withoutRefresh);
    now += std::chrono::minutes(3);
    EXPECT_EQ(firstCall(restarted), row.withoutRefresh);
    // Both skips went to the same logger, the second with 240 seconds; the value expected here is
    // that of the first.
    EXPECT_EQ(logger.Field("Package index refresh skipped: refreshed within the last 5 minutes", "seconds_ago"), "60");
    now += std::chrono::minutes(1);  // five minutes after the refresh
    EXPECT_EQ(firstCall(restarted), row.refresh);
    EXPECT_EQ(root.Read(kIndexRefreshStamp), std::to_string((10 * 3600 + 5 * 60) * 1000) + "\n");
  }
}

// Now is fixed at 1 h, or 3600000 ms, far below the 999999999999 of the first row. Each row must
// run the refresh and replace the stamp. The second Claim then reads a difference of 0 and skips,
// which proves that the new stamp is readable and that the state is in the file, not in the
// object.
TEST(RefreshLimit, AStampItCannotTrustStartsTheWindowAgain) {
  struct Row {
    const char* name;
    std::string stamp;
  };
  const Row rows[] = {{"ahead of now (from before a restart of the host)", "999999999999\n"},
                      {"not a number", "soon\n"},
                      {"empty", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    utils::TempDir root;
    root.Write(kIndexRefreshStamp, row.stamp);
    utils::FakeRunner runner;
    utils::Host host(root.Root(), runner);
    utils::CaptureLogger logger;
    const RefreshLimit limit(host, [] { return std::chrono::nanoseconds(std::chrono::hours(1)); });
    EXPECT_EQ(limit.Claim(logger, "apt"), IndexRefresh::Run);
    EXPECT_EQ(root.Read(kIndexRefreshStamp), "3600000\n");
    EXPECT_EQ(limit.Claim(logger, "apt"), IndexRefresh::Skip);
  }
}

// The rows with zlib before curl show that upgradable entries keep the order they came in, while
// the installed-only ones after them follow the index's name order.
TEST(CombinePackageData, UpgradableFirstThenInstalledOnlySortedByName) {
  const Package curl{"curl", "7.1", "7.2", true, true};
  const Package zlib{"zlib", "1.2", "1.3", true, false};
  struct Row {
    const char* name;
    std::map<std::string, std::string> installed;
    std::vector<Package> upgradable;
    std::vector<Package> want;
  };
  const Row rows[] = {
      {"both empty", {}, {}, {}},
      {"installed and upgradable listed once as the upgrade",
       {{"zlib", "1.2"}, {"bash", "5.2"}, {"curl", "7.1"}, {"attr", "2.5"}},
       {zlib, curl},
       {zlib, curl, {"attr", "2.5", "", false, false}, {"bash", "5.2", "", false, false}}},
      {"upgradable missing from the installed map", {}, {curl}, {curl}},
      {"entries sharing a name are all kept", {{"curl", "7.1"}}, {curl, curl}, {curl, curl}},
      {"names compared exactly",
       {{"Curl", "7.0"}, {"curl ", "7.0"}},
       {curl},
       {curl, {"Curl", "7.0", "", false, false}, {"curl ", "7.0", "", false, false}}},
      {"nothing upgradable",
       {{"zlib", "1.2"}, {"attr", "2.5"}},
       {},
       {{"attr", "2.5", "", false, false}, {"zlib", "1.2", "", false, false}}},
      {"a repeated upgradable name hides its installed entry",
       {{"zlib", "1.2"}, {"bash", "5.2"}, {"curl", "7.1"}, {"attr", "2.5"}},
       {curl, curl},
       {curl,
        curl,
        {"attr", "2.5", "", false, false},
        {"bash", "5.2", "", false, false},
        {"zlib", "1.2", "", false, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The merge consumes its argument and the row is const, so it gets a copy. The index views
    // into row.installed, which outlives the call.
    auto upgradable = row.upgradable;
    EXPECT_EQ(CombinePackageData(indexOf(row.installed), std::move(upgradable)), row.want);
  }
}

// In the out-of-order row a stable sort gives a1, a3, b1, b2, b3, c1, and the last of each run
// stays: a3, b3, c1. An unstable sort could keep another version.
TEST(InstalledIndex, SortsAndKeepsTheLaterOfRepeatedNames) {
  struct Row {
    const char* name;
    std::vector<InstalledEntry> entries;
    std::map<std::string, std::string> want;
  };
  const Row rows[] = {
      {"empty", {}, {}},
      {"in order", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
      {"repeats next to each other", {{"a", "1"}, {"a", "2"}, {"a", "3"}, {"b", "1"}}, {{"a", "3"}, {"b", "1"}}},
      {"out of order, repeats apart",
       {{"b", "1"}, {"a", "1"}, {"c", "1"}, {"b", "2"}, {"a", "3"}, {"b", "3"}},
       {{"a", "3"}, {"b", "3"}, {"c", "1"}}},
      {"bytes compared exactly", {{"b", "1"}, {"B", "2"}, {"b ", "3"}}, {{"B", "2"}, {"b", "1"}, {"b ", "3"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const InstalledIndex index(row.entries);
    EXPECT_EQ(toMap(index), row.want);
    // toMap would hide a wrong order, as a map sorts by itself. Find is a binary search, so
    // looking up each name checks the order too.
    for (const auto& [name, version] : row.want) {
      const InstalledEntry* found = index.Find(name);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Version, version);
    }
    // "zz" sorts after the names in these rows, so the search ends at end(), which must not be
    // dereferenced.
    EXPECT_EQ(index.Find("zz"), nullptr);
  }
}

}  // namespace
}  // namespace kestrune::packages
