// Runs real programs (sh, printf, sleep); labelled e2e.
#include <gtest/gtest.h>

#include <csignal>

#include "internal/utils/host.h"

namespace kestrune::utils {
namespace {

using std::chrono::milliseconds;

TEST(SystemRunner, CapturesStandardOutputAndExitStatus) {
  SystemRunner runner;
  const auto result = runner.Exec("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(result.Ok()) << result.Err().Message();
  EXPECT_EQ(result.Value().Stdout, "out\n");
  EXPECT_EQ(result.Value().ExitStatus, 3);

  const auto output = runner.Output("sh", {"-c", "exit 3"});
  ASSERT_FALSE(output.Ok());
  EXPECT_EQ(output.Err().Message(), "exit status 3");
  EXPECT_TRUE(runner.Run("true", {}).Ok());
}

TEST(SystemRunner, PassesArgumentsWithoutAShell) {
  SystemRunner runner;
  const auto output = runner.Output("printf", {"[%s]\n", "a b", "$HOME; echo x", "*", "`id`"});
  ASSERT_TRUE(output.Ok()) << output.Err().Message();
  EXPECT_EQ(output.Value(), "[a b]\n[$HOME; echo x]\n[*]\n[`id`]\n");
}

TEST(SystemRunner, MissingProgramIsNotFound) {
  SystemRunner runner;
  EXPECT_TRUE(runner.LookPath("sh"));
  EXPECT_FALSE(runner.LookPath("kestrune-no-such-program"));
  const auto result = runner.Exec("kestrune-no-such-program", {});
  ASSERT_FALSE(result.Ok());
  EXPECT_TRUE(result.Err().IsNotFound());
  EXPECT_EQ(result.Err().Message(), "exec: \"kestrune-no-such-program\": executable file not found in $PATH");
}

TEST(SystemRunner, TimeoutKillsTheChild) {
  SystemRunner runner;
  struct Row {
    const char* Name;
    std::vector<std::string> Args;
  };
  const Row rows[] = {
      {"while writing nothing", {"-c", "sleep 30"}},
      {"after closing its output", {"-c", "exec >/dev/null; sleep 30"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const auto result = runner.Exec("sh", row.Args, milliseconds(200));
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Err().Message(), "exec: sh: timed out after 200ms");
  }
  const auto quick = runner.Output("sh", {"-c", "exec >&-; echo done >&2"}, milliseconds(5000));
  EXPECT_TRUE(quick.Ok());
}

// The program ran: Exec reports the signal as data, Output as the error "signal: <name>".
TEST(SystemRunner, DeathBySignalIsAnError) {
  SystemRunner runner;
  const auto result = runner.Exec("sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(result.Value().Signal, SIGKILL);
  EXPECT_NE(result.Value().ExitStatus, 0);
  const auto output = runner.Output("sh", {"-c", "kill -KILL $$"});
  ASSERT_FALSE(output.Ok());
  EXPECT_EQ(output.Err().Message(), "signal: Killed");
}

}  // namespace
}  // namespace kestrune::utils
