// Runs real programs (sh, printf, sleep); labelled e2e.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/utils/process.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::utils {

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// ExitWatch and not in the unnamed one. Failure messages then show a name in place of the raw
// value. The definition comes last because it uses nameOf.
void PrintTo(ExitWatch watch, std::ostream* out);

namespace {

using std::chrono::milliseconds;

// The cases that depend on how the end of a program is seen run both ways: the timer is what
// kernels without pidfds get.
class SystemRunnerTest : public ::testing::TestWithParam<ExitWatch> {};

std::string nameOf(ExitWatch watch) { return watch == ExitWatch::Pidfd ? "Pidfd" : "Timer"; }

// The generator turns the parameter into the test name's suffix, such as
// CapturesStandardOutputAndExitStatus/Pidfd. GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Watch, SystemRunnerTest, ::testing::Values(ExitWatch::Pidfd, ExitWatch::Timer),
                         [](const ::testing::TestParamInfo<ExitWatch>& watch) { return nameOf(watch.param); });

TEST_P(SystemRunnerTest, CapturesStandardOutputAndExitStatus) {
  SystemRunner runner(GetParam());
  // Exit status 3 is an ordinary result for Exec, whereas Output, further down, turns it into an
  // error. The line sent to standard error must not appear in Stdout.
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
  // printf applies its format again to each further argument, so each one comes out in its own
  // brackets. Splitting or expansion by a shell would change what stands between them.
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

// Whether the process is gone or a zombie waiting for its reaper, polled for a few seconds.
bool ends(pid_t pid) {
  // 500 rounds of 10 ms make about five seconds.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the reliable mark. The state letter follows after one space: in "42 (sleep) Z 1" it is
    // the Z.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Gives 0 if the file is missing or empty. Callers must test for that before using kill, because
// pid 0 addresses the caller's own process group.
pid_t pidIn(const std::string& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Sets PATH (unset for nullopt) for one scope.
class ScopedPath {
 public:
  explicit ScopedPath(const std::optional<std::string>& value) {
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable. old_ stays empty if PATH was unset, and the destructor then unsets it again.
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value) {
      ::setenv("PATH", value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST_P(SystemRunnerTest, LimitEndsTheWholeProcessGroup) {
  SystemRunner runner(GetParam());
  TempDir dir;
  const std::string pidFile = dir.File("grandchild.pid");
  // The shell starts sleep in the background, writes down its pid and waits. Killing only the
  // shell at 300 ms would leave the sleep running, and that is what the pid file lets the test
  // check.
  const auto result = runner.Exec("sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; wait"}, milliseconds(300));
  ASSERT_FALSE(result.Ok());
  EXPECT_EQ(result.Err().Message(), "exec: sh: timed out after 300ms");
  const pid_t grandchild = pidIn(pidFile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ends(grandchild)) << "the timed-out program's child lives on";
  // Clears up after a failed check, so that the sleep does not outlive the test.
  if (!ends(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST_P(SystemRunnerTest, OutputPastTheLimitEndsTheProgram) {
  SystemRunner runner(GetParam());
  const std::string limit = std::to_string(kMaxProgramOutput);
  // Output of exactly the limit must still come back whole; only more than that is an error.
  const auto whole = runner.Output("head", {"-c", limit, "/dev/zero"});
  ASSERT_TRUE(whole.Ok()) << whole.Err().Message();
  EXPECT_EQ(whole.Value().size(), kMaxProgramOutput);
  // yes never stops on its own: only the limit ends it.
  const auto endless = runner.Exec("yes", {});
  ASSERT_FALSE(endless.Ok());
  EXPECT_EQ(endless.Err().Message(), "exec: yes: output longer than " + limit + " bytes");
}

// A background child that keeps standard output open must not hold up a caller that only
// wants the exit status.
TEST_P(SystemRunnerTest, DiscardedOutputDoesNotWaitForBackgroundChildren) {
  SystemRunner runner(GetParam());
  TempDir dir;
  const std::string pidFile = dir.File("background.pid");
  // The sleep outlasts the 10 second limit, so a runner that waited for it would report a timeout
  // instead of exit status 1.
  const auto result = runner.Exec("sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; exit 1"},
                                  ExecOptions(milliseconds(10000), StdoutMode::Discard));
  const pid_t background = pidIn(pidFile);
  // Killed before the assertion, which would otherwise leave the test early with the sleep still
  // running.
  if (background > 0) ::kill(background, SIGKILL);
  ASSERT_TRUE(result.Ok()) << result.Err().Message();
  EXPECT_EQ(result.Value().ExitStatus, 1);
  EXPECT_TRUE(runner.Run("sh", {"-c", "echo ignored"}).Ok());
}

// The call ends with the program: a background child that keeps standard output open is not
// waited for, and all the program wrote before it ended is there, more than a pipe holds too.
TEST_P(SystemRunnerTest, EndsWithTheProgramThoughABackgroundChildKeepsItsOutput) {
  SystemRunner runner(GetParam());
  TempDir dir;
  const std::string pidFile = dir.File("background.pid");
  const std::string background = "sleep 30 & echo $! > " + pidFile + "; ";
  struct Row {
    const char* Name;
    std::string Script;
    ExecOptions Options;
    std::string Want;
  };
  // The second row repeats the first with a time limit, as the result must not depend on one being
  // set. The third writes 300000 bytes, more than the 64 KiB a Linux pipe holds by default, so the
  // runner has to read while the program runs and still collect the rest after it ends.
  const Row rows[] = {
      {"no limit", background + "echo hi", {}, "hi\n"},
      {"a limit", background + "echo hi", milliseconds(20000), "hi\n"},
      {"more than a pipe holds", background + "head -c 300000 /dev/zero | tr '\\0' x", {}, std::string(300000, 'x')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const auto result = runner.Exec("sh", {"-c", row.Script}, row.Options);
    const pid_t sleeper = pidIn(pidFile);
    // Signal 0 only asks whether the process exists. The sleep must still be alive at this point,
    // or the call returned only after it had ended.
    const bool lives = sleeper > 0 && ::kill(sleeper, 0) == 0;
    if (sleeper > 0) ::kill(sleeper, SIGKILL);
    ASSERT_TRUE(result.Ok()) << result.Err().Message();
    EXPECT_EQ(result.Value().Stdout, row.Want);
    EXPECT_EQ(result.Value().ExitStatus, 0);
    EXPECT_TRUE(lives) << "the call waited for the background child";
  }
}

// The agent runs as root: a program in the working directory must never be what runs.
TEST(SystemRunner, NeverRunsAProgramFromTheWorkingDirectory) {
  SystemRunner runner;
  TempDir dir;
  dir.Write("bin/kestrune-probe", "#!/bin/sh\necho ran\n");
  ::chmod(dir.File("bin/kestrune-probe").c_str(), 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process, so the test changes back at its end.
  ASSERT_EQ(::chdir(dir.File("bin").c_str()), 0);
  struct Row {
    const char* Name;
    std::optional<std::string> Path;
  };
  // An empty PATH element traditionally means the working directory. "../bin" leads from bin back
  // into bin, so a relative element would find the program as well.
  const Row rows[] = {
      {"empty element", std::string(":/usr/bin:/bin")},
      {"empty PATH", std::string("")},
      {"dot", std::string("/usr/bin:.")},
      {"relative element", std::string("../bin")},
      {"unset", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    ScopedPath path(row.Path);
    EXPECT_FALSE(runner.LookPath("kestrune-probe"));
    const auto result = runner.Exec("kestrune-probe", {});
    ASSERT_FALSE(result.Ok()) << result.Value().Stdout;
    EXPECT_TRUE(result.Err().IsNotFound());
  }
  {
    // The counter-check: through an absolute element the same program is found and runs, so the
    // refusals above come from the PATH entries and not from the file. The trailing slash must not
    // give a double one in the path found.
    ScopedPath path("/nonexistent:" + dir.File("bin") + "/");
    const auto found = runner.Output("kestrune-probe", {});
    EXPECT_EQ(found.Ok() ? found.Value() : found.Err().Message(), "ran\n");
    EXPECT_EQ(FindProgram("kestrune-probe", std::getenv("PATH")), dir.File("bin") + "/kestrune-probe");
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_P(SystemRunnerTest, TimeoutKillsTheChild) {
  SystemRunner runner(GetParam());
  struct Row {
    const char* Name;
    std::vector<std::string> Args;
  };
  // In the second row the output pipe closes at once while the program lives on, so the end of
  // output must not be taken for the end of the program, and the time limit still has to apply.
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
  // Here the shell closes its output too but ends by itself, which must count as success well
  // before the limit.
  const auto quick = runner.Output("sh", {"-c", "exec >&-; echo done >&2"}, milliseconds(5000));
  EXPECT_TRUE(quick.Ok());
}

// The program ran: Exec reports the signal as data, Output as the error "signal: <name>".
TEST_P(SystemRunnerTest, DeathBySignalIsAnError) {
  SystemRunner runner(GetParam());
  // $$ is the shell's own pid, so the started program itself dies by the signal.
  const auto result = runner.Exec("sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(result.Value().Signal, SIGKILL);
  // The status is not 0 either, so a caller that looks only at ExitStatus does not take the death
  // for success.
  EXPECT_NE(result.Value().ExitStatus, 0);
  const auto output = runner.Output("sh", {"-c", "kill -KILL $$"});
  ASSERT_FALSE(output.Ok());
  EXPECT_EQ(output.Err().Message(), "signal: Killed");
}

}  // namespace

void PrintTo(ExitWatch watch, std::ostream* out) { *out << nameOf(watch); }

}  // namespace kestrune::utils
