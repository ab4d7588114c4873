/*
 * Drives the Manager on fixture trees: a fake runner decides which programs exist, a host joins it
 * to a root directory, and a capturing logger keeps what was logged. Together the cases pin the
 * outcomes a caller must tell apart: a filled list, an empty list, an absent list and an error.
 */
#include "internal/repositories/repositories.h"

#include <gtest/gtest.h>

#include "internal/repositories/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::repositories {
namespace {

TEST(Manager, DispatchesOnTheDetectedTool) {
  struct Row {
    const char* name;
    std::vector<std::string> programs;
    const char* root;
    const char* word;
    const char* repoType;  // of the first record
  };
  const Row rows[] = {
      {"apk wins over apt-get", {"apk", "apt-get"}, "alpine", "apk", "apk"},
      {"apt-get without apt", {"apt-get"}, "debian12", "apt", "deb"},
      {"dnf", {"dnf", "yum"}, "rpm", "dnf", "rpm"},
      {"yum only", {"yum"}, "rpm", "yum", "rpm"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    utils::FakeRunner runner;
    for (const auto& program : row.programs) runner.AddProgram(program);
    const utils::Host host(testdataRoot(row.root), runner);
    utils::CaptureLogger logger;
    auto manager = New(logger, host);

    const auto records = manager.GetRepositories();
    ASSERT_TRUE(records.Ok()) << records.Err().Message();
    // Asserted rather than expected, since the lines below dereference the list and its first
    // record.
    ASSERT_TRUE(records.Value().has_value());
    ASSERT_FALSE(records.Value()->empty());
    EXPECT_EQ(records.Value()->front().RepoType, row.repoType);
    EXPECT_EQ(fieldOr(logger.Find("Detected package manager"), "package_manager"), row.word);
    // Detection and collection get by without a recorded call to the runner.
    EXPECT_TRUE(runner.Calls().empty());
  }
}

TEST(Manager, UnsupportedToolGivesAnEmptyListNotAnAbsentOne) {
  utils::FakeRunner runner;
  // The same tree yields records once apt-get exists, so the empty list comes from the missing
  // tool and not from missing files.
  const utils::Host host(testdataRoot("debian12"), runner);
  utils::CaptureLogger logger;
  const auto records = New(logger, host).GetRepositories();
  ASSERT_TRUE(records.Ok());
  ASSERT_TRUE(records.Value().has_value());
  EXPECT_TRUE(records.Value()->empty());
  const auto* warning = logger.Find("Unsupported package manager");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->EntryLevel, utils::Level::Warn);
  EXPECT_EQ(fieldOr(warning, "package_manager"), "unknown");
}

TEST(Manager, NothingFoundIsAnAbsentList) {
  TempRoot root;
  for (const char* tool : {"apk", "apt", "dnf"}) {
    SCOPED_TRACE(tool);
    utils::FakeRunner runner;
    runner.AddProgram(tool);
    const utils::Host host(root.Root(), runner);
    utils::CaptureLogger logger;
    const auto records = New(logger, host).GetRepositories();
    ASSERT_TRUE(records.Ok());
    EXPECT_EQ(records.Value(), std::nullopt);
  }
}

TEST(Manager, PassesTheAPKErrorUp) {
  TempRoot root;
  // With a plain file at /etc/apk, the path below it fails with ENOTDIR instead of ENOENT. A
  // merely missing file would give the absent list of the test above.
  root.Write("/etc/apk", "a file where the directory belongs");
  utils::FakeRunner runner;
  runner.AddProgram("apk");
  const utils::Host host(root.Root(), runner);
  utils::CaptureLogger logger;
  const auto records = New(logger, host).GetRepositories();
  ASSERT_FALSE(records.Ok());
  EXPECT_EQ(records.Err().Message(), "stat /etc/apk/repositories: Not a directory");
}

}  // namespace
}  // namespace kestrune::repositories
