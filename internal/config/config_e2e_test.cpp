// Saving over files that are bind mounts, as containers often mount configuration, in a
// private mount namespace of a child process (root only; skipped otherwise).

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "internal/config/config.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::config {
namespace {

constexpr int kSkip = 77;
constexpr uid_t kNobody = 65534;

struct stat statOf(const std::string& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st;
}

TEST(ConfigE2E, SavesOverBindMountedFilesKeepingOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
  utils::TempDir dir;
  // The files the mounts show: their owner and mode must survive the saves.
  dir.Write("source/config.yml", "log_level: warn\n");
  dir.Write("source/credentials.yml", "api_id: old\napi_key: old\n");
  dir.Write("etc/config.yml", "");
  dir.Write("etc/credentials.yml", "");
  const std::string config = dir.File("source/config.yml");
  const std::string credentials = dir.File("source/credentials.yml");
  ASSERT_EQ(::chown(config.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(config.c_str(), 0640), 0);
  ASSERT_EQ(::chown(credentials.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(credentials.c_str(), 0644), 0);
  const std::string errorFile = dir.File("error.txt");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kSkip);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kSkip);
    for (const char* name : {"config.yml", "credentials.yml"}) {
      const std::string from = dir.File(std::string("source/") + name);
      const std::string onto = dir.File(std::string("etc/") + name);
      if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kSkip);
    }
    Manager manager;
    manager.SetConfigFile(dir.File("etc/config.yml"));
    manager.UpdateConfig([&](models::Config& c) {
      c.CredentialsFile = dir.File("etc/credentials.yml");
      c.LogFile = dir.File("logs/agent.log");
      c.KestruneServer = "https://k.example";
    });
    utils::Status saved = manager.SaveConfig();
    if (saved.Ok()) saved = manager.SaveCredentials("new-id", "new-key");
    if (!saved.Ok()) std::ofstream(errorFile) << saved.Err().Message();
    ::_exit(saved.Ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << utils::ReadText(errorFile);

  EXPECT_NE(utils::ReadText(config).find("kestrune_server: https://k.example\n"), std::string::npos)
      << utils::ReadText(config);
  EXPECT_EQ(utils::ReadText(credentials), "api_id: new-id\napi_key: new-key\n");
  EXPECT_EQ(statOf(config).st_uid, kNobody);
  EXPECT_EQ(statOf(config).st_gid, kNobody);
  EXPECT_EQ(statOf(config).st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(credentials).st_uid, kNobody);
  EXPECT_EQ(statOf(credentials).st_mode & 07777, 0600u);
  // Outside the namespace the mount points were never written, and no temporary is left.
  EXPECT_EQ(utils::ReadText(dir.File("etc/config.yml")), "");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.File("etc"))) ++entries;
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace kestrune::config
