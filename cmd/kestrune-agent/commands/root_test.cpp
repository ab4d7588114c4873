/*
 * Runs the agent's command tree on argument lists, with both output streams captured, and checks
 * the printed text, the status and how far a run got. Each run starts from a new Agent, whose
 * config manager stays null until the start-up hook makes it, so a null pointer shows that the
 * hook did not run. Runs that do reach the hook name a config file in the temporary directory,
 * which keeps their log there too. No action from the command table is run, so the tests need no
 * root.
 */
#include "cmd/kestrune-agent/commands/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/kestrune-agent/commands/command.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::commands {
namespace {

namespace fs = std::filesystem;

// GoogleTest makes a new fixture for each test, so the directory is not shared between tests.
class RootTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.File(name); }
  // Replaces the file on each call. The temporary stream is closed at the end of the statement,
  // before a tree reads the file. The extra text goes last and has to be whole lines of YAML.
  void writeConfig(const std::string& extra) {
    std::ofstream(path("config.yml")) << "log_file: " << path("logs/agent.log")
                                      << "\ncredentials_file: " << path("credentials.yml") << "\n"
                                      << extra;
  }
  static std::string read(const std::string& file) { return utils::ReadText(file); }

  struct Run {
    utils::Status status;
    std::string out;
    std::string err;
  };
  // Takes the agent from the caller so that a test can look at it after the tree is gone; the
  // result holds copies of the texts for the same reason.
  Run execute(Agent& agent, const std::vector<std::string>& args) {
    auto root = newRootCommand(agent);
    std::ostringstream out;
    std::ostringstream err;
    auto status = root->Execute(args, out, err);
    return Run{status, out.str(), err.str()};
  }

  utils::TempDir dir_;
};

TEST_F(RootTest, ArgumentCountFailsBeforeTheStartUpHook) {
  writeConfig("");
  Agent agent;
  // Two values where three are needed; the --config pair is a flag and does not count as an
  // argument. It names the temporary directory's file, so the check for the logs directory below
  // would notice a hook that ran.
  const auto run = execute(agent, {"config", "set-api", "a", "b", "--config", path("config.yml")});
  ASSERT_FALSE(run.status.Ok());
  EXPECT_EQ(run.status.Err().Message(), "accepts 3 arg(s), received 2");
  EXPECT_EQ(run.err,
            "Error: accepts 3 arg(s), received 2\nUsage:\n"
            "  kestrune-agent config set-api <API_ID> <API_KEY> <SERVER_URL> [flags]\n\n"
            "Flags:\n  -h, --help   help for set-api\n\n"
            "Global Flags:\n      --config string      config file path (default \"/etc/kestrune/config.yml\")\n"
            "      --log-level string   log level (debug, info, warn, error) (default \"info\")\n\n");
  EXPECT_EQ(run.out, "");
  // Neither the start-up hook (which makes the manager and the log directory) nor the root check ran.
  EXPECT_EQ(agent.Config, nullptr);
  EXPECT_FALSE(fs::exists(path("logs")));
}

TEST_F(RootTest, HelpListsCommandsAlphabetically) {
  Agent agent;
  const auto run = execute(agent, {});
  EXPECT_TRUE(run.status.Ok());
  // The table starts with report, yet the list is sorted. The hidden watch-update must not show
  // up, and the version here is a literal that has to follow version::Version.
  EXPECT_EQ(run.out,
            "Kestrune Agent v1.3.6\n\nA monitoring agent that sends package information to Kestrune.\n\n"
            "Usage:\n  kestrune-agent [command]\n\n"
            "Available Commands:\n"
            "  check-version Check for agent updates\n"
            "  completion    Generate the autocompletion script for the specified shell\n"
            "  config        Configuration management commands\n"
            "  diagnostics   Show detailed system diagnostics\n"
            "  help          Help about any command\n"
            "  ping          Test connectivity and credentials\n"
            "  report        Report system and package information to server\n"
            "  serve         Run the agent as a service with async updates\n"
            "  update-agent  Update agent to latest version\n\n"
            "Flags:\n"
            "      --config string      config file path (default \"/etc/kestrune/config.yml\")\n"
            "  -h, --help               help for kestrune-agent\n"
            "      --log-level string   log level (debug, info, warn, error) (default \"info\")\n\n"
            "Use \"kestrune-agent [command] --help\" for more information about a command.\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(RootTest, ParserErrorsAndHelpPaths) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    // Compared at the start of the text only. An empty prefix matches anything, so it leaves that
    // stream unchecked.
    std::string outPrefix;
    std::string errPrefix;
  };
  // Asking for help does not hide an unknown command, while on a known one it wins over running
  // the action, and so over the root check too.
  const Row rows[] = {
      {"unknown command", {"bogus"}, false, "", "Error: unknown command \"bogus\" for \"kestrune-agent\"\n"},
      {"unknown command with help",
       {"nosuchcommand", "--help"},
       false,
       "",
       "Error: unknown command \"nosuchcommand\" for \"kestrune-agent\"\n"},
      {"unknown flag", {"report", "--verbose"}, false, "", "Error: unknown flag: --verbose\nUsage:\n"},
      {"flag without value", {"report", "--config"}, false, "", "Error: flag needs an argument: --config\n"},
      {"group alone shows help",
       {"config"},
       true,
       "Manage configuration settings for the Kestrune agent.\n\nUsage:\n  kestrune-agent config [command]\n",
       ""},
      {"help flag skips the action",
       {"report", "--help"},
       true,
       "Collect and report system, package, and repository information to the Kestrune server.\n\nUsage:\n  "
       "kestrune-agent report [flags]\n",
       ""},
      {"set-api help",
       {"config", "set-api", "-h"},
       true,
       "Configure API credentials for the Kestrune server.\n\nExample:\n  kestrune-agent config set-api kestrune_",
       ""},
      {"serve has only a short help",
       {"serve", "--help"},
       true,
       "Run the agent as a service with async updates\n\nUsage:",
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new agent for each row, or a hook run by an earlier row would show up in the null check of
    // a later one.
    Agent agent;
    const auto run = execute(agent, row.args);
    EXPECT_EQ(run.status.Ok(), row.ok);
    EXPECT_EQ(run.out.rfind(row.outPrefix, 0), 0u) << run.out;
    EXPECT_EQ(run.err.rfind(row.errPrefix, 0), 0u) << run.err;
    // None of these runs an action, so the start-up hook has not run either.
    EXPECT_EQ(agent.Config, nullptr);
  }
}

TEST_F(RootTest, CompletionScriptsForEachShell) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    writeConfig("");
    Agent agent;
    const auto run = execute(agent, {"completion", shell, "--config", path("config.yml")});
    ASSERT_TRUE(run.status.Ok());
    EXPECT_NE(run.out.find("kestrune-agent"), std::string::npos);
    // The set-api command sits below config, so finding it shows that the script covers nested
    // commands.
    EXPECT_NE(run.out.find("set-api"), std::string::npos);
  }
}

TEST_F(RootTest, UpdateLogLevelBranches) {
  struct Row {
    const char* name;
    std::string configExtra;
    std::vector<std::string> flag;
    utils::Level level;
    std::string configLevel;
  };
  // With warn in the file, the flag DEBUG still wins: its case does not matter to the logger, and
  // the config keeps the capitals. The words verbose and loud are no levels, so the logger falls
  // back to info while the config keeps them.
  const Row rows[] = {
      {"flag in capitals", "log_level: warn\n", {"--log-level", "DEBUG"}, utils::Level::Debug, "DEBUG"},
      {"flag that is no level", "", {"--log-level=verbose"}, utils::Level::Info, "verbose"},
      {"file level", "log_level: warn\n", {}, utils::Level::Warn, "warn"},
      {"file without a level", "", {}, utils::Level::Info, "info"},
      {"file with an empty level", "log_level: \"\"\n", {}, utils::Level::Info, "info"},
      {"file level that is no level", "log_level: loud\n", {}, utils::Level::Info, "loud"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeConfig(row.configExtra);
    Agent agent;
    // The help command runs the hook but needs no root, so the level can be checked without a real
    // action.
    std::vector<std::string> args = {"help", "--config", path("config.yml")};
    args.insert(args.end(), row.flag.begin(), row.flag.end());
    const auto run = execute(agent, args);
    ASSERT_TRUE(run.status.Ok()) << run.err;
    ASSERT_NE(agent.Config, nullptr);
    EXPECT_EQ(agent.Logger.GetLevel(), row.level);
    EXPECT_EQ(agent.Config->GetConfig().LogLevel, row.configLevel);
  }
}

TEST_F(RootTest, StartUpHookCreatesTheLogDirectoryAndReportsBadConfig) {
  writeConfig("skip_ssl_verify: nonsense\n");
  Agent agent;
  // A config that cannot be fully read is only warned about, so the command still succeeds.
  const auto run = execute(agent, {"help", "--config", path("config.yml")});
  ASSERT_TRUE(run.status.Ok());
  struct stat st {};
  ASSERT_EQ(::stat(path("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string log = read(path("logs/agent.log"));
  // The match ends at the fixed prefix of the error, so the test does not depend on the wording of
  // the detail after it.
  EXPECT_NE(log.find("level=warning msg=\"Failed to load config\" error=\"error unmarshaling config: "),
            std::string::npos)
      << log;
  // The members that did convert are in use: the log went to the configured file.
  EXPECT_EQ(agent.Config->GetConfig().LogFile, path("logs/agent.log"));
}

}  // namespace
}  // namespace kestrune::commands
