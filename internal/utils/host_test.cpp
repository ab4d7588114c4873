#include "internal/utils/host.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/utils/testing.h"

namespace kestrune::utils {
namespace {

class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Mkdir("/etc/dir");
    root_.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  }

  TempDir root_;
  FakeRunner runner_;
};

TEST_F(HostFiles, ReadFileTellsMissingFilesFromOtherErrors) {
  // A trailing slash on the root must not double the separator.
  Host host(root_.Root() + "/", runner_);
  EXPECT_EQ(host.Path("/etc/os-release"), root_.File("/etc/os-release"));

  const auto content = host.ReadFile("/etc/os-release");
  ASSERT_TRUE(content.Ok()) << content.Err().Message();
  EXPECT_EQ(content.Value(), "ID=debian\nVERSION_ID=\"12\"\n");

  root_.Symlink("missing-target", "/etc/dangling");
  // Opening a FIFO for reading waits for a writer: the report would hang for ever.
  root_.Fifo("/etc/fifo");
  struct Row {
    const char* Name;
    const char* Path;
    const char* Message;
    bool NotFound;
  };
  const Row rows[] = {
      {"missing file", "/etc/missing", "open /etc/missing: No such file or directory", true},
      {"missing directory", "/nowhere/file", "open /nowhere/file: No such file or directory", true},
      {"dangling link", "/etc/dangling", "open /etc/dangling: No such file or directory", true},
      {"directory", "/etc/dir", "read /etc/dir: Is a directory", false},
      {"FIFO", "/etc/fifo", "read /etc/fifo: not a regular file", false},
      {"character device", "/dev/null", "read /dev/null: not a regular file", false},
      {"file used as a directory", "/etc/os-release/x", "open /etc/os-release/x: Not a directory", false},
  };
  Host system("/", runner_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const auto result = std::string_view(row.Path) == "/dev/null" ? system.ReadFile(row.Path) : host.ReadFile(row.Path);
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Err().Message(), row.Message);
    EXPECT_EQ(result.Err().IsNotFound(), row.NotFound);
  }
}

TEST_F(HostFiles, ReadFileRefusesWhatPassesTheLimit) {
  Host host(root_.Root(), runner_);
  const std::string text = "ID=debian\nVERSION_ID=\"12\"\n";
  EXPECT_EQ(host.ReadFile("/etc/os-release", text.size()).Value(), text);
  const auto over = host.ReadFile("/etc/os-release", text.size() - 1);
  ASSERT_FALSE(over.Ok());
  EXPECT_EQ(over.Err().Message(), "read /etc/os-release: larger than 25 bytes");
  // /proc files announce a size of 0, so the limit must hold while reading too.
  Host system("/", runner_);
  const auto proc = system.ReadFile("/proc/self/status", 10);
  ASSERT_FALSE(proc.Ok());
  EXPECT_EQ(proc.Err().Message(), "read /proc/self/status: larger than 10 bytes");
  EXPECT_TRUE(system.ReadFile("/proc/self/status").Ok());
}

TEST_F(HostFiles, ReadFileHeadStopsAtTheLimit) {
  Host host(root_.Root(), runner_);
  EXPECT_EQ(host.ReadFileHead("/etc/os-release", 9).Value(), "ID=debian");
  EXPECT_EQ(host.ReadFileHead("/etc/os-release", 0).Value(), "");
  EXPECT_EQ(host.ReadFileHead("/etc/os-release", 1000).Value(), "ID=debian\nVERSION_ID=\"12\"\n");
  EXPECT_TRUE(host.ReadFileHead("/etc/missing", 10).Err().IsNotFound());
  root_.Fifo("/etc/fifo");
  EXPECT_EQ(host.ReadFileHead("/etc/fifo", 10).Err().Message(), "read /etc/fifo: not a regular file");
}

TEST_F(HostFiles, StatFollowsLinksAndTellsMissingFiles) {
  Host host(root_.Root(), runner_);
  ::chmod(root_.File("/etc/os-release").c_str(), 0640);
  root_.Symlink("os-release", "/etc/link");
  root_.Fifo("/etc/fifo");
  const auto file = host.Stat("/etc/link");
  ASSERT_TRUE(file.Ok()) << file.Err().Message();
  EXPECT_EQ(file.Value().Type, FileType::Regular);
  EXPECT_EQ(file.Value().Size, 26u);
  EXPECT_EQ(file.Value().Mode, 0640u);
  EXPECT_EQ(host.Stat("/etc/dir").Value().Type, FileType::Directory);
  EXPECT_EQ(host.Stat("/etc/fifo").Value().Type, FileType::Other);
  EXPECT_TRUE(host.Stat("/etc/missing").Err().IsNotFound());
  const auto through = host.Stat("/etc/os-release/x");
  ASSERT_FALSE(through.Ok());
  EXPECT_FALSE(through.Err().IsNotFound());
  EXPECT_EQ(through.Err().Message(), "stat /etc/os-release/x: Not a directory");
}

TEST_F(HostFiles, ListDirectorySortsByByteOrderAndReportsFailures) {
  Host host(root_.Root(), runner_);
  root_.Write("/d/b.list", "");
  root_.Write("/d/B.list", "");
  root_.Write("/d/a.list", "");
  root_.Mkdir("/d/c.list");
  root_.Symlink("c.list", "/d/link");
  root_.Fifo("/d/fifo");
  root_.Write("/file", "");

  auto entries = host.ListDirectory("/d");
  ASSERT_TRUE(entries.Ok()) << entries.Err().Message();
  std::vector<std::string> names;
  for (const auto& e : entries.Value()) names.push_back(e.Name + (e.IsDirectory ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"B.list", "a.list", "b.list", "c.list/", "fifo", "link/"}));

  EXPECT_TRUE(host.ListDirectory("/missing").Err().IsNotFound());
  EXPECT_EQ(host.ListDirectory("/file").Err().Message(), "open /file: Not a directory");
}

TEST_F(HostFiles, MkdirAllUsesTheExactModeUnderTheRoot) {
  Host host(root_.Root(), runner_);
  const mode_t oldMask = ::umask(0077);
  const Status made = host.MkdirAll("/var/lib/agent", 0755);
  ::umask(oldMask);
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  const auto info = host.Stat("/var/lib/agent");
  ASSERT_TRUE(info.Ok());
  EXPECT_EQ(info.Value().Type, FileType::Directory);
  EXPECT_EQ(info.Value().Mode, 0755u);
  EXPECT_EQ(host.MkdirAll("/etc/os-release/x", 0755).Err().Message(),
            "mkdir " + root_.File("/etc/os-release") + ": Not a directory");
}

}  // namespace
}  // namespace kestrune::utils
