// Replacing a file that is a bind mount, as containers mount configuration, in a private
// mount namespace of a child process (root only; skipped otherwise).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/utils/host.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::utils {
namespace {

TEST(HostE2E, WriteFileRewritesAMountPointInPlace) {
  TempDir dir;
  // Longer than the new content, so a missing truncation would leave its tail behind.
  dir.Write("source/agent.yml", "a much longer old content\n");
  ::chmod(dir.File("source/agent.yml").c_str(), 0644);
  dir.Write("root/etc/agent.yml", "");

  const NamespaceRun run =
      InPrivateMountNamespace({{dir.File("source/agent.yml"), dir.File("root/etc/agent.yml")}}, [&] {
        SystemRunner runner;
        return Host(dir.File("root"), runner).WriteFile("/etc/agent.yml", "new\n", 0600);
      });
  if (run.Skipped) GTEST_SKIP() << "needs root and a private mount namespace";
  ASSERT_TRUE(run.Body.Ok()) << run.Body.Err().Message();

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
