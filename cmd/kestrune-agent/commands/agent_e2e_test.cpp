// Runs the real executable, as root and as an unprivileged user.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/utils/testing/testing.h"

namespace {

namespace fs = std::filesystem;

// Checks the agent from the outside, through its exit status and its two output streams. Each test
// gets a temporary directory with a configuration that keeps the log and the credentials there.
// runAgent builds a shell line, optionally drops to an unprivileged user, waits for the process
// and reads both streams back from files. The tests then compare the start of the error text or
// look for a part of it.
class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.Root().c_str(), 0755);  // reachable by the unprivileged user
    // Only the configuration is written: the log directory and the credentials file do not exist
    // yet, and the tests below depend on that.
    std::ofstream(path("config.yml")) << "log_file: " << path("logs/agent.log")
                                      << "\ncredentials_file: " << path("credentials.yml") << "\n";
  }
  std::string path(const std::string& name) const { return dir_.File(name); }
  static std::string read(const std::string& file) { return kestrune::utils::ReadText(file); }

  struct Run {
    int exitStatus;
    std::string out;
    std::string err;
  };
  enum class As { Root, Nobody };
  // The test's own shell line: the agent with its arguments and both outputs kept.
  Run runAgent(const std::string& args, As as = As::Root) {
    const std::string prefix = as == As::Nobody ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    // The arguments are pasted in unquoted, so the shell splits them into words. The shell opens
    // both output files before setpriv changes the user, so the unprivileged run can still write
    // to them.
    const std::string command = prefix + KESTRUNE_AGENT_BINARY + " " + args + " --config " + path("config.yml") + " >" +
                                path("stdout") + " 2>" + path("stderr");
    const int status = std::system(command.c_str());
    // Real exit statuses are 0 to 255, so -1 marks an abnormal end without matching an expected
    // status.
    return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(path("stdout")), read(path("stderr"))};
  }

  kestrune::utils::TempDir dir_;
};

TEST_F(AgentProcessTest, ExitStatusFollowsTheCommandsError) {
  const auto help = runAgent("");
  EXPECT_EQ(help.exitStatus, 0);
  // A result of 0 from rfind with start position 0 means that the output begins with the text.
  EXPECT_EQ(help.out.rfind("Kestrune Agent v1.3.6\n", 0), 0u);

  const auto bad = runAgent("config set-api a b");
  EXPECT_EQ(bad.exitStatus, 1);
  // The appended --config and its path are taken as a flag, so only a and b count as arguments.
  EXPECT_EQ(bad.err.rfind("Error: accepts 3 arg(s), received 2\nUsage:\n", 0), 0u) << bad.err;
}

TEST_F(AgentProcessTest, RootCommandsRefuseUnprivilegedUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // The last command carries its full three arguments, because a wrong count would be reported
  // before the privilege check is reached.
  for (const char* command : {"report", "ping", "serve", "check-version", "update-agent", "config set-api a b c"}) {
    SCOPED_TRACE(command);
    const auto run = runAgent(command, As::Nobody);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err.rfind(
                  "Error: this command requires root privileges, please run with sudo or as root user\nUsage:\n", 0),
              0u)
        << run.err;
  }
  // Showing the configuration is not refused for lack of privileges; it gets as far as the
  // credentials, which were never written.
  const auto show = runAgent("config show", As::Nobody);
  EXPECT_EQ(show.err.rfind("Error: failed to load credentials: ", 0), 0u) << show.err;
  // The unprivileged user cannot create the log directory: the command still runs, and each
  // log entry is reported on standard error instead.
  const auto diagnostics = runAgent("diagnostics --log-level debug", As::Nobody);
  EXPECT_EQ(diagnostics.exitStatus, 0);
  EXPECT_NE(diagnostics.err.find("Failed to write to log, "), std::string::npos) << diagnostics.err;
  EXPECT_NE(diagnostics.out.find("Kestrune Agent Diagnostics v1.3.6\n"), std::string::npos);
}

}  // namespace
