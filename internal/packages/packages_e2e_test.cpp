// Real apt, apt-get, dpkg-query and dnf, run by the collectors through PATH against private
// trees that scripts in testdata/e2e build in a temporary directory. The host's own package
// state is never touched: the wrappers point every tool at the private tree.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <optional>

#include "internal/packages/packages.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::packages {
namespace {

using models::Package;

// A temporary directory built by one of the scripts, and PATH set to one of its wrapper
// folders for the test's duration. Both are undone afterwards.
class PrivateTree : public ::testing::Test {
 protected:
  void Build(const std::string& script, const std::vector<std::string>& tools) {
    for (const auto& tool : tools) {
      if (!runner_.LookPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
    }
    tree_.emplace();
    dir_ = tree_->Root();
    const auto built = runner_.Exec("sh", {std::string(KESTRUNE_TESTDATA_DIR) + "/e2e/" + script, dir_});
    ASSERT_TRUE(built.Ok()) << built.Err().Message();
    ASSERT_EQ(built.Value().ExitStatus, 0) << built.Value().Stdout;
  }

  void UsePath(const std::string& folder) {
    const char* old = std::getenv("PATH");
    savedPath_ = old != nullptr ? old : "";
    pathChanged_ = true;
    ::setenv("PATH", (dir_ + "/" + folder).c_str(), 1);
  }

  void TearDown() override {
    if (pathChanged_) ::setenv("PATH", savedPath_.c_str(), 1);
  }

  utils::SystemRunner runner_;
  std::optional<utils::TempDir> tree_;
  std::string dir_;
  std::string savedPath_;
  bool pathChanged_ = false;
};

using APTEndToEnd = PrivateTree;
using DNFEndToEnd = PrivateTree;

const std::vector<Package> kAPTWant = {
    {"alpha", "1.0-1", "1.1-1", true, false},
    {"beta", "2.0-1", "2.0-1+deb12u1", true, true},
    {"delta", "4.0", "", false, false},  // held: the newer 4.1 is not offered
    {"gamma", "3.0", "", false, false},  // the archive holds the installed version
};

TEST_F(APTEndToEnd, ManagerCollectsFromRealAptAndDpkg) {
  Build("make-apt-tree.sh", {"apt", "apt-get", "dpkg", "dpkg-query", "dpkg-deb", "apt-ftparchive"});
  const std::string hostStatus = utils::ReadText("/var/lib/dpkg/status");
  UsePath("bin");
  utils::CaptureLogger logger;

  const auto packages = New(logger).GetPackages();

  ASSERT_TRUE(packages.Ok()) << packages.Err().Message();
  EXPECT_EQ(packages.Value(), kAPTWant);
  EXPECT_EQ(logger.Field("Detected package manager", "package_manager"), "apt");
  EXPECT_EQ(logger.Field("Updating package lists", "manager"), "apt");
  for (const auto& entry : logger.Entries()) EXPECT_NE(entry.EntryLevel, utils::Level::Warn) << entry.Message;
  EXPECT_EQ(utils::ReadText("/var/lib/dpkg/status"), hostStatus);
}

TEST_F(APTEndToEnd, AptGetFrontEndWhenAptIsMissing) {
  Build("make-apt-tree.sh", {"apt", "apt-get", "dpkg", "dpkg-query", "dpkg-deb", "apt-ftparchive"});
  UsePath("bin-apt-get");
  utils::CaptureLogger logger;

  EXPECT_EQ(NewAPTManager(logger).GetPackages(), kAPTWant);
  EXPECT_EQ(logger.Field("Updating package lists", "manager"), "apt-get");
}

TEST_F(DNFEndToEnd, ManagerCollectsFromRealDnf) {
  // dnf installs the old versions into the install root, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "dnf --installroot needs root";
  Build("make-dnf-tree.sh", {"dnf", "rpmbuild", "createrepo_c", "modifyrepo_c"});
  UsePath("bin");
  utils::CaptureLogger logger;

  const auto packages = New(logger).GetPackages();

  ASSERT_TRUE(packages.Ok()) << packages.Err().Message();
  const std::vector<Package> want = {
      {"alpha.noarch", "1.0-1", "1.1-1", true, false},
      {"beta.noarch", "2.0-1", "2.0-2", true, true},  // RHSA-2024:0001
      {"gamma.noarch", "3.0-1", "", false, false},
  };
  EXPECT_EQ(packages.Value(), want);
  EXPECT_EQ(logger.Field("Package collection completed", "securityAvailable"), "1");
  EXPECT_EQ(logger.Field("Detected package manager", "package_manager"), "dnf");
}

}  // namespace
}  // namespace kestrune::packages
