// Replacing a file that is a bind mount, as containers mount configuration, in a private
// mount namespace of a child process (root only; skipped otherwise).

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/utils/host.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::utils {
namespace {

constexpr int kSkip = 77;

TEST(HostE2E, WriteFileRewritesAMountPointInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
  TempDir dir;
  // Longer than the new content, so a missing truncation would leave its tail behind.
  dir.Write("source/agent.yml", "a much longer old content\n");
  ::chmod(dir.File("source/agent.yml").c_str(), 0644);
  dir.Write("root/etc/agent.yml", "");
  const std::string errorFile = dir.File("error.txt");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kSkip);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kSkip);
    if (::mount(dir.File("source/agent.yml").c_str(), dir.File("root/etc/agent.yml").c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      ::_exit(kSkip);
    }
    SystemRunner runner;
    const Status written = Host(dir.File("root"), runner).WriteFile("/etc/agent.yml", "new\n", 0600);
    if (!written.Ok()) std::ofstream(errorFile) << written.Err().Message();
    ::_exit(written.Ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << ReadText(errorFile);

  EXPECT_EQ(dir.Read("source/agent.yml"), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("source/agent.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.File("root/etc"))) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left beside it
}

}  // namespace
}  // namespace kestrune::utils
