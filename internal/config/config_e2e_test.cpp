// Saving over files that are bind mounts, as containers often mount configuration, in a
// private mount namespace of a child process (root only; skipped otherwise).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::config {
namespace {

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
  std::vector<std::pair<std::string, std::string>> mounts;
  for (const char* name : {"config.yml", "credentials.yml"}) {
    mounts.emplace_back(dir.File(std::string("source/") + name), dir.File(std::string("etc/") + name));
  }
  const utils::NamespaceRun run = utils::InPrivateMountNamespace(mounts, [&] {
    Manager manager;
    manager.SetConfigFile(dir.File("etc/config.yml"));
    manager.UpdateConfig([&](models::Config& c) {
      c.CredentialsFile = dir.File("etc/credentials.yml");
      c.LogFile = dir.File("logs/agent.log");
      c.KestruneServer = "https://k.example";
    });
    const utils::Status saved = manager.SaveConfig();
    return saved.Ok() ? manager.SaveCredentials("new-id", "new-key") : saved;
  });
  if (run.Skipped) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_TRUE(run.Body.Ok()) << run.Body.Err().Message();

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
