/*
 * Checks the configuration commands without a server: what showConfig prints, what configureCreds
 * refuses before it writes anything, and which URLs parseServerURL accepts. The fixture's tests
 * change settings through the inherited manager_ and put files under path(), and the commands see
 * both through globals_. Most errors are compared as whole text, so a changed wording fails here.
 * The URL syntax test needs no fixture, because its function depends on the string alone.
 */
#include "cmd/kestrune-agent/commands/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/kestrune-agent/commands/connectivity.h"
#include "internal/config/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::commands {
namespace {

namespace fs = std::filesystem;

// The base class is constructed first, so its manager_ is ready when globals_ is built; logger_
// and checks_ have to stay above globals_ for the same reason.
class ConfigCommands : public config::TempConfigTest {
 protected:
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a command reads it.
  void writeCredentials(const std::string& text) { std::ofstream(path("credentials.yml")) << text; }

  utils::CaptureLogger logger_;
  update::BackgroundChecks checks_;
  Globals globals_{logger_.Get(), manager_, system::SystemMachine(), checks_};
};

// The credentials file is written by hand, so the test does not depend on the saving code.
TEST_F(ConfigCommands, ShowPrintsSettingsButNeverTheKey) {
  writeCredentials("api_id: kestrune_0a1b2c3d\napi_key: s3cr3t-key\n");
  struct Case {
    const char* name;
    std::string server;
    std::string serverLine;
  };
  for (const Case& c : {Case{"configured", "https://kestrune.example.com", "  Server: https://kestrune.example.com\n"},
                        Case{"no server", "", "  Server: Not configured\n"}}) {
    SCOPED_TRACE(c.name);
    manager_.UpdateConfig([&](models::Config& config) {
      config.KestruneServer = c.server;
      // An arbitrary level is printed as it stands, not checked or replaced.
      config.LogLevel = "verbose";
    });
    std::ostringstream out;
    const utils::Status shown = showConfig(globals_, out);
    ASSERT_TRUE(shown.Ok()) << shown.Err().Message();
    // The comparison covers the complete output, so the order of the lines, the indentation and
    // the last newline are fixed as well.
    EXPECT_EQ(out.str(), "Configuration:\n" + c.serverLine +
                             "  Agent Version: 1.3.6\n"
                             "  Config File: " +
                             path("config.yml") +
                             "\n"
                             "  Credentials File: " +
                             path("credentials.yml") +
                             "\n"
                             "  Log File: " +
                             path("logs/agent.log") +
                             "\n"
                             "  Log Level: verbose\n"
                             "\nCredentials:\n"
                             "  API ID: kestrune_0a1b2c3d\n"
                             "  API Key: Set ✅\n");
    // Already implied by the comparison above, but kept apart so that the key stays guarded when
    // the expected text is edited.
    EXPECT_EQ(out.str().find("s3cr3t-key"), std::string::npos);
  }
}

// No credentials file is written here, so both commands stop at loading it and return the same
// message.
TEST_F(ConfigCommands, ShowAndPingNeedCredentials) {
  std::ostringstream out;
  const utils::Status shown = showConfig(globals_, out);
  ASSERT_FALSE(shown.Ok());
  EXPECT_EQ(shown.Err().Message(),
            "failed to load credentials: credentials file not found at " + path("credentials.yml"));
  // The credentials have to be loaded before the first line is printed, or a failure would leave
  // half a report.
  EXPECT_EQ(out.str(), "");

  const utils::Status pinged = runPing(globals_, out);
  ASSERT_FALSE(pinged.Ok());
  EXPECT_EQ(pinged.Err().Message(),
            "failed to load credentials: credentials file not found at " + path("credentials.yml"));
  EXPECT_EQ(out.str(), "");
}

// Each input must be refused with its own message before a file or the configuration in memory is
// touched.
TEST_F(ConfigCommands, SetAPIRejectsBadInputBeforeSaving) {
  struct Case {
    const char* name;
    std::string id, key, url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blank id", " \t", "key", "http://h", "API ID and API Key must be set"},
      {"blank key", "id", "", "http://h", "API ID and API Key must be set"},
      {"scheme in capitals", "id", "key", "HTTPS://kestrune.example.com",
       "invalid server URL format. Must start with http:// or https://"},
      {"other scheme", "id", "key", "ftp://kestrune.example.com",
       "invalid server URL format. Must start with http:// or https://"},
      {"no scheme", "id", "key", "kestrune.example.com",
       "invalid server URL format. Must start with http:// or https://"},
      {"space in host", "id", "key", "http://kestrune example.com",
       R"(invalid server URL format: parse "http://kestrune example.com": invalid character " " in host name)"},
      {"bad port", "id", "key", "http://h:80a",
       R"(invalid server URL format: parse "http://h:80a": invalid port ":80a" after host)"},
      {"control character", "id", "key", "http://h/\n",
       "invalid server URL format: parse \"http://h/\n\": invalid control character in URL"},
      {"http without host", "id", "key", "http://", "invalid server URL format. Must include a host"},
      {"https without host", "id", "key", "https://", "invalid server URL format. Must include a host"},
      {"only a port", "id", "key", "https://:8443/x", "invalid server URL format. Must include a host"},
      {"one slash", "id", "key", "http:/", "invalid server URL format. Must start with http:// or https://"},
      {"id not UTF-8", "id\xff", "key", "http://h", "API ID must be valid UTF-8"},
      {"key with a surrogate", "id", "k\xed\xa0\x80", "http://h", "API Key must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const utils::Status set = configureCreds(globals_, c.id, c.key, c.url);
    ASSERT_FALSE(set.Ok());
    EXPECT_EQ(set.Err().Message(), c.want);
  }
  // Checked once after the loop, which is enough: a file left by any of the cases would still be
  // there.
  EXPECT_FALSE(fs::exists(path("config.yml")));
  EXPECT_FALSE(fs::exists(path("credentials.yml")));
  EXPECT_EQ(manager_.GetConfig().KestruneServer, "");
}

TEST_F(ConfigCommands, SetAPIStopsWhenConfigCannotBeSaved) {
  // A regular file in the place of the parent directory makes creating it fail even for root,
  // which missing permissions would not do.
  std::ofstream(path("blocker")) << "a file, not a directory";
  manager_.SetConfigFile(path("blocker/config.yml"));
  const utils::Status set = configureCreds(globals_, "id", "key", "http://127.0.0.1:1");
  ASSERT_FALSE(set.Ok());
  EXPECT_TRUE(set.Err().Message().starts_with("failed to save config: error creating directory " + path("blocker")))
      << set.Err().Message();
  // The configuration is saved first, so when that fails no credentials may have been written.
  EXPECT_FALSE(fs::exists(path("credentials.yml")));
}

// A case without a problem text must pass; the others must fail with exactly that reason.
TEST(ParseServerURL, LenientSyntaxCheck) {
  struct Case {
    const char* url;
    std::optional<std::string> problem;
  };
  // A bad escape is let through in the query ("q=%zz") but not in the path or the fragment. In
  // "a/b:c" the colon comes after a slash and is plain path text, while "1a:b" cannot begin with a
  // scheme, since a scheme starts with a letter, so its colon sits in the first path segment.
  const std::vector<Case> cases = {
      {"https://kestrune.example.com:8443/base/", std::nullopt},
      {"http://", std::nullopt},  // no host is fine
      {"http://user:pa%20ss@h/p?q=%zz#frag", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"HTTPS://h", std::nullopt},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
      {":nothing", "missing protocol scheme"},
      {"a/b:c", std::nullopt},
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://[::1", "missing ']' in host"},
      {"http://[::1]x", R"(invalid port "x" after host)"},
      {"http://h/%zz", R"(invalid URL escape "%zz")"},
      {"http://h/%4", R"(invalid URL escape "%4")"},
      {"http://h/a#%g0", R"(invalid URL escape "%g0")"},
      {"http://us er@h", "invalid userinfo"},
      {"http://h\x7f", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const utils::Status parsed = parseServerURL(c.url);
    if (!c.problem) {
      EXPECT_TRUE(parsed.Ok()) << parsed.Err().Message();
    } else {
      ASSERT_FALSE(parsed.Ok());
      // The URL is quoted as given, without escaping, so for the last case the message contains
      // the raw 7F byte.
      EXPECT_EQ(parsed.Err().Message(), "parse \"" + std::string(c.url) + "\": " + *c.problem);
    }
  }
}

}  // namespace
}  // namespace kestrune::commands
