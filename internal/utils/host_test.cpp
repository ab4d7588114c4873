#include "internal/utils/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/utils/testing.h"

namespace kestrune::utils {
namespace {

namespace fs = std::filesystem;

class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrune-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "etc/dir");
    std::ofstream(root_ / "etc/os-release") << "ID=debian\nVERSION_ID=\"12\"\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  FakeRunner runner_;
};

TEST_F(HostFiles, ReadFileTellsMissingFilesFromOtherErrors) {
  // A trailing slash on the root must not double the separator.
  Host host(root_.string() + "/", runner_);
  EXPECT_EQ(host.Path("/etc/os-release"), (root_ / "etc/os-release").string());

  const auto content = host.ReadFile("/etc/os-release");
  ASSERT_TRUE(content.Ok()) << content.Err().Message();
  EXPECT_EQ(content.Value(), "ID=debian\nVERSION_ID=\"12\"\n");

  struct Row {
    const char* Name;
    const char* Path;
    const char* Message;
    bool NotFound;
  };
  const Row rows[] = {
      {"missing file", "/etc/missing", "open /etc/missing: No such file or directory", true},
      {"missing directory", "/nowhere/file", "open /nowhere/file: No such file or directory", true},
      {"directory", "/etc/dir", "read /etc/dir: Is a directory", false},
      {"file used as a directory", "/etc/os-release/x", "open /etc/os-release/x: Not a directory", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const auto result = host.ReadFile(row.Path);
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Err().Message(), row.Message);
    EXPECT_EQ(result.Err().IsNotFound(), row.NotFound);
  }
}

TEST_F(HostFiles, ReadFileLimitedStopsAtTheLimit) {
  Host host(root_.string(), runner_);
  EXPECT_EQ(host.ReadFileLimited("/etc/os-release", 9).Value(), "ID=debian");
  EXPECT_EQ(host.ReadFileLimited("/etc/os-release", 0).Value(), "");
  EXPECT_EQ(host.ReadFileLimited("/etc/os-release", 1000).Value(), "ID=debian\nVERSION_ID=\"12\"\n");
  EXPECT_TRUE(host.ReadFileLimited("/etc/missing", 10).Err().IsNotFound());
}

}  // namespace
}  // namespace kestrune::utils
