/*
 * Runs the configuration code through its public calls and checks what comes back in memory, on
 * disk and in error messages. The decode cases hand a string straight to decodeConfig, so they
 * need no file. The fixture cases put files in a temporary directory, call a load or save on
 * manager_, then compare getters, file text, modes or the start of a message. Several cases run in
 * stages on one manager, where values set earlier stay in force, so their steps cannot be
 * reordered freely. The last case loads while a second thread reads.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/config/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public TempConfigTest {
 protected:
  // write takes a name relative to the fixture's directory, while read takes a full path, so
  // callers pass path(...) to read.
  void write(const std::string& name, const std::string& text) { dir_.Write(name, text); }
  static std::string read(const std::string& file) { return utils::ReadText(file); }
};

// Needs no fixture: it loads and saves nothing, so the /etc paths are only compared as text.
// Credentials are empty until a load or a save supplies them.
TEST(ConfigDefaults, NewHoldsTheDefaults) {
  const auto manager = Manager::New();
  const models::Config c = manager->GetConfig();
  EXPECT_EQ(c.KestruneServer, "");
  EXPECT_EQ(c.APIVersion, "v1");
  EXPECT_EQ(c.CredentialsFile, "/etc/kestrune/credentials.yml");
  EXPECT_EQ(c.LogFile, "/etc/kestrune/logs/kestrune-agent.log");
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_FALSE(c.SkipSSLVerify);
  EXPECT_TRUE(c.Integrations.empty());
  EXPECT_EQ(manager->GetConfigFile(), "/etc/kestrune/config.yml");
  EXPECT_FALSE(manager->GetCredentials().has_value());
}

// An absent configuration file counts as success, unlike an absent credentials file. Comparing
// with the earlier copy, whose paths lie in the temporary directory, would also catch a load that
// fell back to the defaults.
TEST_F(ConfigTest, MissingFileKeepsTheCurrentValues) {
  const models::Config before = manager_.GetConfig();
  EXPECT_TRUE(manager_.LoadConfig().Ok());
  EXPECT_EQ(manager_.GetConfig(), before);
}

TEST(ConfigDecode, KeysAndConversions) {
  struct Row {
    const char* name;
    const char* yaml;
    // Looks only at the fields its row is about; the loop has already checked that decoding
    // succeeded.
    std::function<void(const models::Config&)> check;
  };
  const Row rows[] = {
      {"only the server", "kestrune_server: https://k.example\n",
       [](const models::Config& c) {
         EXPECT_EQ(c.KestruneServer, "https://k.example");
         EXPECT_EQ(c.APIVersion, "v1");
         EXPECT_EQ(c.LogLevel, "info");
       }},
      {"keys in any case", "KESTRUNE_Server: a\nLog_Level: warn\n",
       [](const models::Config& c) {
         EXPECT_EQ(c.KestruneServer, "a");
         EXPECT_EQ(c.LogLevel, "warn");
       }},
      {"integration names lower-cased", "Integrations:\n  Docker: true\n",
       [](const models::Config& c) {
         // Only the key changes case. IsIntegrationEnabled does not fold the name it is given, so
         // after this load "docker" is found and "Docker" is not.
         EXPECT_EQ(c.Integrations, (std::map<std::string, bool>{{"docker", true}}));
       }},
      {"boolean text true", "skip_ssl_verify: \"true\"\n",
       [](const models::Config& c) { EXPECT_TRUE(c.SkipSSLVerify); }},
      {"boolean number 1", "skip_ssl_verify: 1\n", [](const models::Config& c) { EXPECT_TRUE(c.SkipSSLVerify); }},
      {"boolean T", "skip_ssl_verify: T\n", [](const models::Config& c) { EXPECT_TRUE(c.SkipSSLVerify); }},
      {"boolean empty text", "skip_ssl_verify: \"\"\n", [](const models::Config& c) { EXPECT_FALSE(c.SkipSSLVerify); }},
      {"number as text", "api_version: 2\nlog_level: 1.5\n",
       [](const models::Config& c) {
         // Unquoted, 2 and 1.5 are YAML numbers and are turned back into text, whereas the quoted
         // "007" further down keeps its zeros.
         EXPECT_EQ(c.APIVersion, "2");
         EXPECT_EQ(c.LogLevel, "1.5");
       }},
      {"boolean as text", "kestrune_server: true\napi_version: false\n",
       [](const models::Config& c) {
         // A bare boolean stored in a text member becomes 1 or 0, not the word in the file. Saving
         // must therefore quote a text such as "true".
         EXPECT_EQ(c.KestruneServer, "1");
         EXPECT_EQ(c.APIVersion, "0");
       }},
      {"signing key", "update_signing_key: gYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4=\n",
       [](const models::Config& c) { EXPECT_EQ(c.UpdateSigningKey, "gYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4="); }},
      {"signing key as PEM",
       "update_signing_key: |\n  -----BEGIN PUBLIC KEY-----\n  MCowBQYDK2VwAyEA\n  -----END PUBLIC KEY-----\n",
       [](const models::Config& c) {
         // The | block drops the two-space indent but keeps the line breaks, including the last
         // one, so the stored key ends in a newline.
         EXPECT_EQ(c.UpdateSigningKey, "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n");
       }},
      {"quoted number stays text", "api_version: \"007\"\n",
       [](const models::Config& c) { EXPECT_EQ(c.APIVersion, "007"); }},
      {"null leaves the default", "api_version: ~\n", [](const models::Config& c) { EXPECT_EQ(c.APIVersion, "v1"); }},
      {"unknown keys ignored", "colour: blue\n", [](const models::Config& c) { EXPECT_EQ(c, models::Config{}); }},
      {"empty document", "", [](const models::Config& c) { EXPECT_EQ(c, models::Config{}); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new Config for each row, because decoding merges into what it is given and one row's
    // values would otherwise show up in the next.
    models::Config config;
    const utils::Status decoded = decodeConfig(row.yaml, config);
    EXPECT_TRUE(decoded.Ok()) << decoded.Err().Message();
    row.check(config);
  }
}

TEST(ConfigDecode, FailuresNameTheirStage) {
  struct Row {
    const char* name;
    const char* yaml;
    // The kind decides the message LoadConfig gives: Malformed text is reported as "error reading
    // config file", a value that does not convert (Other) as "error unmarshaling config".
    utils::ErrorKind kind;
  };
  using utils::ErrorKind;
  // The word yes is refused although true, T and 1 are accepted. A top-level list is valid YAML
  // but has no keys to apply, so it counts as Malformed, like text that does not parse.
  const Row rows[] = {
      {"boolean word yes", "skip_ssl_verify: yes\n", ErrorKind::Other},
      {"mapping for a text", "kestrune_server:\n  a: b\n", ErrorKind::Other},
      {"list for a boolean", "skip_ssl_verify: [1]\n", ErrorKind::Other},
      {"integrations not a mapping", "integrations: docker\n", ErrorKind::Other},
      {"integration value not boolean", "integrations:\n  docker: maybe\n", ErrorKind::Other},
      {"not YAML", "kestrune_server: [unclosed\n", ErrorKind::Malformed},
      {"a list document", "- a\n- b\n", ErrorKind::Malformed},
      // Bytes that are not UTF-8 would come back from a save as U+FFFD: refused, not rewritten.
      {"signing key not UTF-8", "update_signing_key: MCowBQYD\xff\xfeK2VwAyEA\n", ErrorKind::Other},
      {"signing key not base64", "update_signing_key: not a key!\n", ErrorKind::Other},
      {"signing key PEM with text", "update_signing_key: |\n  -----BEGIN PUBLIC KEY-----\n  MCow BQ\n",
       ErrorKind::Other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    models::Config config;
    const utils::Status decoded = decodeConfig(row.yaml, config);
    ASSERT_FALSE(decoded.Ok());
    EXPECT_EQ(decoded.Err().Kind(), row.kind);
  }
}

// Starts from a good key so that an overwrite or a reset to empty would show. In the refused text,
// \xc3 opens a two-byte UTF-8 sequence that "(" cannot continue.
TEST(ConfigDecode, SigningKeyThatIsNotAKeyIsRefusedWithoutChangingTheKey) {
  models::Config config;
  config.UpdateSigningKey = "gYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4=";
  const utils::Status decoded = decodeConfig("update_signing_key: \"\xc3(\xa0\"\n", config);
  ASSERT_FALSE(decoded.Ok());
  EXPECT_NE(decoded.Err().Message().find("'update_signing_key' is neither base64 nor a PEM public key"),
            std::string::npos)
      << decoded.Err().Message();
  EXPECT_EQ(config.UpdateSigningKey, "gYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4=");
}

// The refused value stands between two good ones, so a decoder that gave up there would leave
// log_level at info. A caller that wants all or nothing has to decode into a copy.
TEST(ConfigDecode, ConvertedMembersKeepTheirValuesWhenAnotherFails) {
  models::Config config;
  const utils::Status decoded =
      decodeConfig("kestrune_server: https://x\nskip_ssl_verify: yes\nlog_level: debug\n", config);
  ASSERT_FALSE(decoded.Ok());
  EXPECT_EQ(config.KestruneServer, "https://x");
  EXPECT_EQ(config.LogLevel, "debug");
}

TEST_F(ConfigTest, LoadErrorsCarryTheirMessages) {
  write("config.yml", "skip_ssl_verify: yes\n");
  auto status = manager_.LoadConfig();
  ASSERT_FALSE(status.Ok());
  // rfind(prefix, 0) == 0 tests for a prefix. The rest of the message comes from the cause of the
  // failure and is not pinned here.
  EXPECT_EQ(status.Err().Message().rfind("error unmarshaling config: ", 0), 0u) << status.Err().Message();

  write("config.yml", "a: [\n");
  status = manager_.LoadConfig();
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.Err().Message().rfind("error reading config file: ", 0), 0u) << status.Err().Message();

  // A directory where the file should be exists but cannot be read as one.
  fs::remove(path("config.yml"));
  fs::create_directory(path("config.yml"));
  status = manager_.LoadConfig();
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.Err().Message().rfind("error reading config file: ", 0), 0u) << status.Err().Message();
}

TEST_F(ConfigTest, LoadsMergeOverEarlierValues) {
  write("config.yml", "kestrune_server: https://first\nintegrations:\n  docker: true\n");
  ASSERT_TRUE(manager_.LoadConfig().Ok());
  // The second file names neither the server nor docker, yet both survive. Loads merge key by key,
  // also inside integrations, so deleting a line from the file does not undo it in a running
  // manager.
  write("config.yml", "log_level: debug\nintegrations:\n  other: false\n");
  ASSERT_TRUE(manager_.LoadConfig().Ok());
  const models::Config c = manager_.GetConfig();
  EXPECT_EQ(c.KestruneServer, "https://first");
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.Integrations, (std::map<std::string, bool>{{"docker", true}, {"other", false}}));
  EXPECT_TRUE(manager_.IsIntegrationEnabled("docker"));
  EXPECT_FALSE(manager_.IsIntegrationEnabled("Docker"));
  // "other" is in the map with the value false: the lookup answers with the stored value, not with
  // whether the name is present.
  EXPECT_FALSE(manager_.IsIntegrationEnabled("other"));
}

TEST_F(ConfigTest, CredentialsFailures) {
  const std::string file = path("credentials.yml");
  struct Row {
    const char* name;
    const char* content;  // nullptr: no file
    std::string message;  // the whole message, or a prefix ending in ": "
  };
  const Row rows[] = {
      {"missing", nullptr, "credentials file not found at " + file},
      {"no key", "api_id: abc\n", "api_id and api_key must be configured in " + file},
      {"empty id", "api_id: \"\"\napi_key: k\n", "api_id and api_key must be configured in " + file},
      {"not YAML", "api_id: [\n", "error reading credentials file: "},
      {"wrong type", "api_id:\n  - a\napi_key: k\n", "error unmarshaling credentials: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's file, so a row with null content really meets a missing one.
    fs::remove(file);
    if (row.content != nullptr) write("credentials.yml", row.content);
    const auto status = manager_.LoadCredentials();
    ASSERT_FALSE(status.Ok());
    // A trailing space marks a prefix. The whole messages end in the file's path, so they are
    // compared in full.
    if (row.message.back() == ' ') {
      EXPECT_EQ(status.Err().Message().rfind(row.message, 0), 0u) << status.Err().Message();
    } else {
      EXPECT_EQ(status.Err().Message(), row.message);
    }
  }
  // A record with an empty key stays in the manager.
  write("credentials.yml", "api_id: abc\n");
  (void)manager_.LoadCredentials();
  // LoadCredentials failed here, yet the record is present. Having a value does not prove that
  // both fields are filled; only the load's status tells.
  ASSERT_TRUE(manager_.GetCredentials().has_value());
  EXPECT_EQ(manager_.GetCredentials()->APIID, "abc");
}

TEST_F(ConfigTest, CredentialsNumbersBecomeText) {
  write("credentials.yml", "API_ID: 12345\napi_key: 0x1f\n");
  ASSERT_TRUE(manager_.LoadCredentials().Ok());
  // 0x1f is read as a hexadecimal integer, 16 + 15 = 31. An id that must keep such a spelling has
  // to be quoted.
  EXPECT_EQ(manager_.GetCredentials(), (models::Credentials{"12345", "31"}));
  // Past int64 a whole number still keeps every digit; past uint64 it is a float's text.
  write("credentials.yml", "api_id: 18446744073709551615\napi_key: 9223372036854775808\n");
  ASSERT_TRUE(manager_.LoadCredentials().Ok());
  EXPECT_EQ(manager_.GetCredentials(), (models::Credentials{"18446744073709551615", "9223372036854775808"}));
  write("credentials.yml", "api_id: 18446744073709551616\napi_key: -9223372036854775808\n");
  ASSERT_TRUE(manager_.LoadCredentials().Ok());
  // 18446744073709551616 is 2^64, one past uint64, so it passes through a double and prints as
  // 18446744073709552000, which is 384 too high. -9223372036854775808 is the lowest int64 and
  // stays exact.
  EXPECT_EQ(manager_.GetCredentials(), (models::Credentials{"18446744073709552000", "-9223372036854775808"}));
}

TEST_F(ConfigTest, SaveConfigWritesSortedKeysAndOnlySetIntegrations) {
  manager_.UpdateConfig([](models::Config& c) { c.KestruneServer = "https://k.example/base/"; });
  ASSERT_TRUE(manager_.SaveConfig().Ok());
  const std::string dir = dir_.Root();
  // Comparing the whole text pins the key order and also shows that integrations and
  // update_signing_key are absent while unset.
  EXPECT_EQ(read(path("config.yml")),
            "api_version: v1\n"
            "credentials_file: " +
                dir +
                "/credentials.yml\n"
                "kestrune_server: https://k.example/base/\n"
                "log_file: " +
                dir +
                "/logs/agent.log\n"
                "log_level: info\n"
                "skip_ssl_verify: false\n");
  EXPECT_EQ(utils::ModeOf(path("config.yml")), 0644u);

  // Set means present in the map, not enabled: an integration switched off is still written, as
  // false.
  manager_.SetIntegrationEnabled("docker", false);
  ASSERT_TRUE(manager_.SaveConfig().Ok());
  EXPECT_NE(read(path("config.yml")).find("integrations:\n    docker: false\n"), std::string::npos)
      << read(path("config.yml"));

  // The signing key only once one is set, after the key before it in byte order.
  manager_.UpdateConfig([](models::Config& c) { c.UpdateSigningKey = "gYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4="; });
  ASSERT_TRUE(manager_.SaveConfig().Ok());
  const std::string saved = read(path("config.yml"));
  // Taking everything from skip_ssl_verify to the end also proves that nothing follows the signing
  // key.
  EXPECT_EQ(saved.substr(saved.find("skip_ssl_verify")),
            "skip_ssl_verify: false\nupdate_signing_key: gYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4=\n");
}

TEST_F(ConfigTest, SavedTextsReadBackUnchanged) {
  // Values that would change if written bare: true would load as 1, 0123 could pass for a number,
  // ": " starts a mapping value, " #" starts a comment, and null as a key is not text.
  const models::Config tricky = [&] {
    models::Config c = manager_.GetConfig();
    c.KestruneServer = "";
    c.APIVersion = "true";
    c.LogLevel = "0123";
    c.CredentialsFile = path("a: b #c.yml");
    c.Integrations = {{"null", true}, {"x y", false}};
    c.UpdateSigningKey =
        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAgYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4=\n-----END PUBLIC "
        "KEY-----\n";
    return c;
  }();
  manager_.UpdateConfig([&](models::Config& c) { c = tricky; });
  ASSERT_TRUE(manager_.SaveConfig().Ok());
  // The server's default is also empty, so reading back cannot tell a quoted empty text from a
  // missing line. The file itself has to be checked.
  EXPECT_NE(read(path("config.yml")).find("kestrune_server: \"\"\n"), std::string::npos);
  // Needs a second manager: loads merge, so the first would still hold the right values even if
  // the file had lost them.
  Manager reloaded;
  reloaded.SetConfigFile(path("config.yml"));
  ASSERT_TRUE(reloaded.LoadConfig().Ok());
  EXPECT_EQ(reloaded.GetConfig(), tricky);
}

TEST_F(ConfigTest, SaveConfigKeepsAnExistingMode) {
  write("config.yml", "log_level: debug\n# a comment that is lost\n");
  ::chmod(path("config.yml").c_str(), 0640);
  // 0640 differs from the 0644 a new file gets, so the check can tell a kept mode from a fresh
  // one.
  ASSERT_TRUE(manager_.SaveConfig().Ok());
  EXPECT_EQ(utils::ModeOf(path("config.yml")), 0640u);
  EXPECT_EQ(read(path("config.yml")).find("comment"), std::string::npos);
}

// The replacing file takes the old one's owner and group (root saves files others own).
TEST_F(ConfigTest, SavesKeepTheOwner) {
  // Giving a file to another user takes root, so an ordinary run leaves the ownership rule
  // unchecked.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  constexpr uid_t kNobody = 65534;
  write("config.yml", "log_level: debug\n");
  write("credentials.yml", "api_id: a\napi_key: b\n");
  for (const char* name : {"config.yml", "credentials.yml"})
    ASSERT_EQ(::chown(path(name).c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(manager_.SaveConfig().Ok());
  ASSERT_TRUE(manager_.SaveCredentials("id", "key").Ok());
  for (const char* name : {"config.yml", "credentials.yml"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
  }
  EXPECT_EQ(read(path("credentials.yml")), "api_id: id\napi_key: key\n");
}

TEST_F(ConfigTest, SaveCredentialsIsOwnerOnly) {
  write("credentials.yml", "api_id: old\napi_key: old\n");
  ::chmod(path("credentials.yml").c_str(), 0644);
  // Unlike the configuration file, an existing credentials file does not keep its mode: 0644 is
  // tightened to 0600. The spaces around the id are kept, which is why the file has it in quotes.
  ASSERT_TRUE(manager_.SaveCredentials(" id ", "key").Ok());
  EXPECT_EQ(utils::ModeOf(path("credentials.yml")), 0600u);
  EXPECT_EQ(read(path("credentials.yml")), "api_id: \" id \"\napi_key: key\n");
  // Saving also replaces the record in memory, without a load in between.
  EXPECT_EQ(manager_.GetCredentials(), (models::Credentials{" id ", "key"}));
  // No temporary file is left beside it.
  for (const auto& entry : fs::directory_iterator(dir_.Root())) {
    EXPECT_EQ(entry.path().filename().string().find(".credentials.yml."), std::string::npos);
  }

  fs::remove(path("credentials.yml"));
  ASSERT_TRUE(manager_.SaveCredentials("a", "b").Ok());
  EXPECT_EQ(utils::ModeOf(path("credentials.yml")), 0600u);
  ASSERT_TRUE(manager_.LoadCredentials().Ok());
}

TEST_F(ConfigTest, SaveFailures) {
  // A regular file where a directory must be created.
  write("blocker", "");
  // "blocker" is a regular file, so no directory can be made beneath it. SaveCredentials fails on
  // it as well, since it too prepares the log directory before writing.
  manager_.UpdateConfig([&](models::Config& c) { c.LogFile = path("blocker/logs/agent.log"); });
  auto status = manager_.SaveConfig();
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.Err().Message().rfind("error creating directory " + path("blocker/logs") + ": ", 0), 0u)
      << status.Err().Message();
  status = manager_.SaveCredentials("a", "b");
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.Err().Message().rfind("error creating directory ", 0), 0u);

  // Puts a usable log path back so that the next save gets past the directories and fails at the
  // write itself.
  manager_.UpdateConfig([&](models::Config& c) { c.LogFile = path("logs/agent.log"); });
  fs::create_directory(path("config.yml"));
  status = manager_.SaveConfig();
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.Err().Message().rfind("error writing config file: ", 0), 0u) << status.Err().Message();

  manager_.SetConfigFile("");
  status = manager_.SaveConfig();
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.Err().Message().rfind("error writing config file: ", 0), 0u) << status.Err().Message();

  manager_.SetConfigFile(path("c.yml"));
  fs::create_directory(path("credentials.yml"));
  // The inner entry makes the target a non-empty directory, which neither a rename nor a plain
  // remove can clear out of the way.
  fs::create_directory(path("credentials.yml/inner"));
  status = manager_.SaveCredentials("a", "b");
  ASSERT_FALSE(status.Ok());
  EXPECT_EQ(status.Err().Message().rfind("error writing credentials file: ", 0), 0u) << status.Err().Message();
}

TEST_F(ConfigTest, ReadsAreSafeDuringReloads) {
  write("config.yml", "kestrune_server: https://one\nintegrations:\n  docker: true\n");
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const models::Config c = manager_.GetConfig();
      EXPECT_TRUE(c.KestruneServer.empty() || c.KestruneServer == "https://one");
      (void)manager_.IsIntegrationEnabled("docker");
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(manager_.LoadConfig().Ok());
  // Must come before join, as the reader loops until it sees the flag. The join must precede the
  // end of the test, because the thread uses stop and manager_ by reference.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace kestrune::config
