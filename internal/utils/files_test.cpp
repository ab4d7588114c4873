/*
 * Checks the path splitting on fixed text and the directory creation on a real scratch tree,
 * including modes under a strict umask and a file standing in the way.
 */
#include "internal/utils/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "internal/utils/testing/testing.h"

namespace kestrune::utils {
namespace {

namespace fs = std::filesystem;

TEST(DirectoryOf, AsDirname) {
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/kestrune/config.yml", "/etc/kestrune"}, {"/config.yml", "/"}, {"config.yml", "."}, {"logs/a.log", "logs"}};
  for (const auto& [path, want] : cases) EXPECT_EQ(DirectoryOf(path), want) << path;
}

TEST(MkdirAll, CreatesMissingParentsWithTheGivenMode) {
  TempDir scratch;
  const fs::path root = scratch.Root();
  ::chmod(root.c_str(), 0700);

  // Under this umask a plain mkdir with 0755 would leave 0700, so the mode check below shows that
  // the umask was overridden. It is process-wide, hence restored before an ASSERT can leave the
  // test.
  const mode_t oldMask = ::umask(0077);
  const Status created = MkdirAll((root / "a/b//c/").string(), 0755);
  // The other mode must change nothing, as c exists by now.
  const Status again = MkdirAll((root / "a/b/c").string(), 0700);
  ::umask(oldMask);
  ASSERT_TRUE(created.Ok()) << created.Err().Message();
  EXPECT_TRUE(again.Ok());
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(ModeOf(root / dir), 0755u);
  }
  EXPECT_EQ(ModeOf(root), 0700u);  // existing directories are left alone

  std::ofstream(root / "file") << "x";
  const Status blocked = MkdirAll((root / "file/sub").string(), 0755);
  ASSERT_FALSE(blocked.Ok());
  EXPECT_EQ(blocked.Err().Message(), "mkdir " + (root / "file").string() + ": Not a directory");
  // Here the file is the last component, not a parent.
  EXPECT_EQ(MkdirAll((root / "file").string(), 0755).Err().Message(),
            "mkdir " + (root / "file").string() + ": Not a directory");
}

}  // namespace
}  // namespace kestrune::utils
