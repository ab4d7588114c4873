/*
 * Runs the agent's self-update step by step against fakes: duration and timestamp text, the ELF
 * check, backup cleanup, the recent-update marker, the restart, the choice of signing key,
 * signature checks, the lock, and the merging of repeated orders. Most tests put a temporary
 * directory behind a `Host` as its root, so absolute paths such as `/bin/kestrune-agent` resolve
 * inside it, and a `FakeRunner` records commands instead of starting them. Log entries caught by
 * `CaptureLogger` often serve as the evidence that a step ran or was skipped. Time is controlled
 * through file mtimes or an injected clock, so no test waits out a real window.
 */
#include "internal/update/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/crypto/base64.h"
#include "internal/system/testing/testing.h"
#include "internal/update/authenticate.h"
#include "internal/update/backup.h"
#include "internal/update/check.h"
#include "internal/update/download.h"
#include "internal/update/elf.h"
#include "internal/update/guard.h"
#include "internal/update/paths.h"
#include "internal/update/triggers.h"
#include "internal/update/verify.h"
#include "internal/utils/duration.h"
#include "internal/utils/testing/testing.h"
#include "internal/version/version.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using utils::CaptureLogger;
using utils::TempDir;

// The rows pin where the unit changes and which zeros are kept. Below one second a single unit is
// used with a trimmed fraction (1500ns gives 1.5µs). From one second up the value splits into
// hours, minutes and seconds, so 83456ms is 60s + 23.456s, or 1m23.456s. Trailing zero units stay,
// as in 4m0s, and a negative value only gains a leading minus.
TEST(FormatDuration, CompactForm) {
  struct Row {
    std::chrono::nanoseconds in;
    const char* out;
  };
  const Row rows[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {300ms, "300ms"},
      {1234567ns, "1.234567ms"},
      {4500ms, "4.5s"},
      {83456ms, "1m23.456s"},
      {240s, "4m0s"},
      {60s + 23456789012ns, "1m23.456789012s"},
      {3661s, "1h1m1s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(utils::formatDuration(row.in), row.out);
  }
}

TEST(BackupTimestamp, LocalDateAndTime) {
  // Filled in by hand, so the expected text does not depend on the machine's time zone. `tm_year`
  // counts from 1900 and `tm_mon` from 0, which makes month 11 December and gives "12" in the
  // result.
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 19;
  local.tm_hour = 5;
  local.tm_min = 15;
  EXPECT_EQ(backupTimestamp(local), "20251219_051500");
}

// Builds just enough of an ELF header for the format check: magic, class, data encoding, version,
// type and machine; the other bytes stay zero. Type and machine are always stored low byte first,
// even when `data` claims big-endian, so a big-endian row differs from an accepted one in the
// encoding byte alone.
std::string elfHeader(int elfClass, int data, int type, int machine) {
  std::string header(64, '\0');
  // The magic is split into two literals because a hex escape takes every hex digit that follows
  // it: written as one, the E of ELF would become part of the escape.
  header.replace(0, 4,
                 "\x7f"
                 "ELF");
  header[4] = static_cast<char>(elfClass);
  header[5] = static_cast<char>(data);
  header[6] = 1;
  header[16] = static_cast<char>(type);
  // The machine is a 16-bit field, low byte first: 183 is stored as 0xb7 at offset 18 and 0 at
  // offset 19.
  header[18] = static_cast<char>(machine & 0xff);
  header[19] = static_cast<char>(machine >> 8);
  return header;
}

// Each refused row spoils one property of an otherwise acceptable header, or is no complete header
// at all, and the exact message shows which check caught it.
TEST(CheckExecutableFormat, OnlyExecutablesForThisProcessor) {
  TempDir dir;
#if defined(__arm__)
  const int ownClass = 1, ownMachine = 40, otherMachine = 62;
#elif defined(__aarch64__)
  const int ownClass = 2, ownMachine = 183, otherMachine = 62;
#else
  // The expected values follow the processor the test is compiled for, because the check compares
  // a file with the running build. `otherMachine` only has to differ from `ownMachine`.
  const int ownClass = 2, ownMachine = 62, otherMachine = 40;
#endif
  struct Row {
    const char* name;
    std::string content;
    std::string error;  // empty: accepted
  };
  // ELF classes are 1 for 32-bit and 2 for 64-bit, so `3 - ownClass` gives the other one: 3 - 2 =
  // 1. The row cut to 12 bytes still has a valid magic, class and encoding, so it is refused for
  // its length.
  const std::vector<Row> rows = {
      {"position-independent executable", elfHeader(ownClass, 1, 3, ownMachine), ""},
      {"fixed-address executable", elfHeader(ownClass, 1, 2, ownMachine), ""},
      {"other processor", elfHeader(ownClass, 1, 2, otherMachine),
       "built for ELF machine " + std::to_string(otherMachine) + ", this build runs on machine " +
           std::to_string(ownMachine)},
      {"other word size", elfHeader(3 - ownClass, 1, 2, ownMachine),
       "ELF class " + std::to_string(3 - ownClass) + " does not match this build's " + std::to_string(ownClass)},
      {"big-endian", elfHeader(ownClass, 2, 2, ownMachine), "not a little-endian ELF file"},
      {"object file", elfHeader(ownClass, 1, 1, ownMachine), "ELF file of type 1 is not an executable"},
      {"script", "#!/bin/sh\necho hello\n", "not an ELF file"},
      {"cut short", elfHeader(ownClass, 1, 2, ownMachine).substr(0, 12), "not an ELF file"},
      {"empty", "", "not an ELF file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dir.Write("candidate", row.content);
    const auto checked = checkExecutableFormat(utils::Host::System(), dir.File("candidate"));
    if (row.error.empty()) {
      EXPECT_TRUE(checked.Ok()) << checked.Err().Message();
    } else {
      ASSERT_FALSE(checked.Ok());
      EXPECT_EQ(checked.Err().Message(), row.error);
    }
  }
  // This test program itself (the check never follows a link, so through its target).
  EXPECT_TRUE(checkExecutableFormat(utils::Host::System(), fs::read_symlink("/proc/self/exe").string()).Ok());
}

// Linux appends " (deleted)" to the target of `/proc/self/exe` once the running file has been
// unlinked. The suffix cannot simply be cut off whenever it appears, since a file may really bear
// that name; the third row keeps it because the full name exists under the root.
TEST(RunningExecutable, NeverCarriesTheDeletedSuffix) {
  struct Row {
    const char* name;
    std::string link;     // what /proc/self/exe points at
    std::string present;  // the file that exists, under the root
    std::string path;
  };
  const Row rows[] = {
      {"in place", "/usr/bin/kestrune-agent", "usr/bin/kestrune-agent", "/usr/bin/kestrune-agent"},
      // Replaced under the running process by a package upgrade or an earlier update.
      {"replaced", "/usr/bin/kestrune-agent (deleted)", "usr/bin/kestrune-agent", "/usr/bin/kestrune-agent"},
      {"a file really named so", "/opt/agent (deleted)", "opt/agent (deleted)", "/opt/agent (deleted)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new root for each row, so a file or link left by the row before cannot decide the result.
    TempDir dir;
    dir.Write(row.present, "agent");
    dir.Mkdir("proc/self");
    dir.Symlink(row.link, "proc/self/exe");
    utils::FakeRunner runner;
    const utils::Host host(dir.Root(), runner);
    const auto found = system::RunningExecutable(host);
    ASSERT_TRUE(found.Ok()) << found.Err().Message();
    EXPECT_EQ(found.Value(), row.path);
  }
}

// Sets access and modification time alike. A failed `ASSERT_EQ` returns from this helper only and
// the calling test runs on, though it is marked as failed.
void setMtime(const std::string& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CleanupOldBackups, KeepsTheThreeNewest) {
  struct Row {
    const char* name;
    int backups;
    std::size_t left;
  };
  for (const Row row : {Row{"three: none removed", 3, 3}, Row{"five: two removed", 5, 3}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    dir.Write("kestrune-agent", "agent");
    // Named against their age, so the order comes from the times alone.
    for (int i = 0; i < row.backups; ++i) {
      // With five backups, i = 0 gets day 09 and the oldest time, and i = 4 gets day 05 and the
      // newest. A cleanup that sorted by name would therefore keep the wrong files.
      const std::string name = "kestrune-agent.backup.2025010" + std::to_string(9 - i) + "_000000";
      dir.Write(name, "old");
      // The times lie one day (86400 s) apart, so no two backups tie.
      setMtime(dir.File(name), 1735689600 + i * 86400);
    }
    // Two near misses that must survive: one lacks the dot after "backup", the other belongs to a
    // different base name.
    dir.Write("kestrune-agent.backupx", "not a backup");
    dir.Write("other.backup.20250101_000000", "another program's");
    CaptureLogger logger;
    utils::FakeRunner runner;
    utils::Host host(dir.Root(), runner);
    cleanupOldBackups(logger, host, "/kestrune-agent");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.Root())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("kestrune-agent.backup.", 0) == 0) left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), row.left);
    // The newest are the ones with the smallest day digit.
    for (std::size_t i = 0; i < left.size(); ++i) {
      // For five backups the first survivor is 9 - 5 + 1 + 0 = 5, so days 05, 06 and 07 remain;
      // for three it is 9 - 3 + 1 = 7, so 07, 08 and 09 remain. The sort above makes the index
      // match the day digit.
      EXPECT_EQ(left[i], "kestrune-agent.backup.2025010" + std::to_string(9 - row.backups + 1 + static_cast<int>(i)) +
                             "_000000");
    }
    EXPECT_TRUE(fs::exists(dir.File("kestrune-agent.backupx")));
    EXPECT_TRUE(fs::exists(dir.File("other.backup.20250101_000000")));
    const auto* summary = logger.Find("Cleaned up old backup files");
    if (row.backups <= 3) {
      // The summary is logged only when something was removed, so a cleanup with nothing to do
      // stays silent.
      EXPECT_EQ(summary, nullptr);
    } else {
      ASSERT_NE(summary, nullptr);
      EXPECT_EQ(CaptureLogger::FieldOf(*summary, "removed"), std::to_string(row.backups - 3));
      EXPECT_EQ(CaptureLogger::FieldOf(*summary, "kept"), "3");
    }
  }
}

// Shared setting for tests that need a whole `Updater`: a machine under a temporary root with an
// agent executable and a default configuration. The named credentials file does not exist, so
// loading the settings fails before a server could be asked, unless a test writes its own.
class UpdateGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("bin/kestrune-agent", "agent");
    dir_.Write(config::kDefaultConfigFile, "credentials_file: /absent/credentials.yml\n");
  }

  // The order of these members matters. They are initialized as declared, `host_` needs `dir_` and
  // `runner_`, and `machine_` needs `host_` and `kernel_`; moving one above what it uses would
  // hand over an object not yet constructed.
  TempDir dir_;
  utils::FakeRunner runner_;
  utils::Host host_{dir_.Root(), runner_};
  system::FakeKernel kernel_;
  system::Machine machine_ = system::TestMachine(host_, kernel_, "/bin/kestrune-agent");
  CaptureLogger logger_;
};

// The marker carries its information in its modification time alone, which is why the file is
// empty and why the test can age it with `setMtime` instead of waiting.
TEST_F(UpdateGuard, MarkerBlocksForFiveMinutes) {
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  EXPECT_TRUE(checkRecentUpdate(host_).Ok());
  markRecentUpdate(logger_, host_);
  const std::string marker = host_.Path(kUpdateMarker);
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask drops the file type bits from `st_mode` and leaves the permissions with the setuid,
  // setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat(host_.Path("/etc/kestrune").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const auto recent = checkRecentUpdate(host_);
  ASSERT_FALSE(recent.Ok());
  const std::string& text = recent.Err().Message();
  EXPECT_EQ(text.rfind("update was performed ", 0), 0u) << text;
  EXPECT_NE(text.find("s ago, waiting to prevent update loop"), std::string::npos) << text;

  // Five minutes are 300 seconds, so 301 is just past the limit.
  setMtime(marker, std::time(nullptr) - 301);
  EXPECT_TRUE(checkRecentUpdate(host_).Ok());
  // Dated in the future: the clock was set back since, which makes no update recent.
  setMtime(marker, std::time(nullptr) + 3600);
  EXPECT_TRUE(checkRecentUpdate(host_).Ok());
}

// The refusal sits in the update itself, so a direct call, a forced notification, an
// `update_agent` order and the answer to a report all meet it. Each path reports it through its
// own log message or return value.
TEST_F(UpdateGuard, RecentUpdateRefusesEveryTrigger) {
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  markRecentUpdate(logger_, host_);

  const auto direct = updater.updateAgent();
  ASSERT_FALSE(direct.Ok());
  EXPECT_EQ(direct.Err().Message().rfind("update skipped: update was performed ", 0), 0u) << direct.Err().Message();
  EXPECT_NE(logger_.Find("Recent update detected, skipping to prevent update loop"), nullptr);
  // Absence of this entry shows that the marker is consulted before the server is asked.
  EXPECT_EQ(logger_.Find("Checking server for latest version..."), nullptr);

  // Each order on runs of its own: one after the other they would merge.
  UpdateRuns forcedRuns;
  handleUpdateNotification(updater, "1.4.0", true, forcedRuns);
  const auto* forced = logger_.Find("forced update failed");
  ASSERT_NE(forced, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*forced, "error").value_or("").rfind("update skipped: ", 0), 0u);

  UpdateRuns orderedRuns;
  handleUpdateAgent(updater, orderedRuns);
  ASSERT_NE(logger_.Find("update_agent failed"), nullptr);

  models::UpdateResponse ordered;
  ordered.AutoUpdate = models::AutoUpdateInfo{true, "1.4.0", "1.3.6", ""};
  BackgroundChecks checks;
  // A refused update makes this return false, while the log message makes clear that the report
  // itself had arrived.
  EXPECT_FALSE(runAfterReportUpdate(updater, ordered, checks));
  EXPECT_NE(logger_.Find("Kestrune agent update failed, but data was sent successfully"), nullptr);
  // No trigger got as far as running a program, so neither a validation nor a service restart was
  // tried.
  EXPECT_TRUE(runner_.Calls().empty());
}

TEST_F(UpdateGuard, NotificationWithoutForceOnlyLogs) {
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  handleUpdateNotification(updater, "1.4.0", false);
  // The exact count matters: a third entry would mean that an update had been attempted without
  // force.
  ASSERT_EQ(logger_.Entries().size(), 2u);
  EXPECT_EQ(logger_.Entries()[0].Message, "Update notification received from server");
  EXPECT_EQ(CaptureLogger::FieldOf(logger_.Entries()[0], "version"), "1.4.0");
  EXPECT_EQ(logger_.Entries()[1].Message, "Update available, run 'kestrune-agent update-agent' to update");
}

TEST_F(UpdateGuard, ServerRequestsNeedTheDefaultConfiguration) {
  // The default file and the credentials it names, both under the machine's root.
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  const auto info = updater.getServerVersionInfo(utils::Context::Background());
  ASSERT_FALSE(info.Ok());
  // The message names the path as the configuration gives it, without the temporary root in front.
  EXPECT_EQ(info.Err().Message(), "failed to load credentials: credentials file not found at /absent/credentials.yml");
}

TEST_F(UpdateGuard, AServerURLWithoutAHostIsNeverRequested) {
  dir_.Write("/etc/kestrune/credentials.yml", "api_id: id\napi_key: key\n");
  dir_.Write(config::kDefaultConfigFile,
             "kestrune_server: \"http:/\"\ncredentials_file: /etc/kestrune/credentials.yml\n");
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  const auto info = updater.getServerVersionInfo(utils::Context::Background());
  ASSERT_FALSE(info.Ok());
  EXPECT_EQ(info.Err().Message(), "GET \"http://api/v1/hosts/agent/version?arch=" + std::string(version::Architecture) +
                                      "&type=kestrune&currentVersion=" + std::string(version::Version) +
                                      "\": no host in request URL");
  Context ctx(logger_, machine_, {}, config::kDefaultConfigFile);
  // The settings must be loaded before `download`, which works from this context; a failure to
  // load is kept in `SettingsFailure` and not returned, so it is checked here.
  loadSettings(ctx);
  ASSERT_FALSE(ctx.SettingsFailure) << ctx.SettingsFailure->Message();
  ctx.Executable = "/bin/kestrune-agent";
  const auto download = update::download(ctx);
  ASSERT_FALSE(download.Ok());
  EXPECT_EQ(download.Err().Message().rfind(
                "failed to get latest binary information: GET \"http://api/v1/hosts/agent/download?arch=", 0),
            0u)
      << download.Err().Message();
  EXPECT_NE(download.Err().Message().find("no host in request URL"), std::string::npos);
  // The failed download leaves no ".new" file beside the executable.
  EXPECT_FALSE(fs::exists(dir_.File("bin/kestrune-agent.new")));
}

// Stopping the unit from inside it would end the updating process before it could issue the start.
// When the cgroup shows the process in the agent's own unit, the restart is therefore handed to
// systemd as a single job, and `--no-block` keeps the call from waiting for it. The second row
// gives the same answer in the cgroup v1 layout, with one line per hierarchy.
TEST_F(UpdateGuard, InsideItsOwnUnitTheRestartIsOneQueuedJob) {
  struct Row {
    const char* cgroup;
    std::vector<utils::FakeRunner::Argv> calls;
  };
  const Row rows[] = {
      {"0::/system.slice/kestrune-agent.service\n", {{"systemctl", "restart", "--no-block", "kestrune-agent"}}},
      {"12:pids:/\n1:name=systemd:/system.slice/kestrune-agent.service\n",
       {{"systemctl", "restart", "--no-block", "kestrune-agent"}}},
      // Started by hand from a login shell: stop, start and the checks, as always.
      {"0::/user.slice/user-0.slice/session-3.scope\n",
       {{"systemctl", "stop", "kestrune-agent"},
        {"systemctl", "start", "kestrune-agent"},
        {"systemctl", "is-active", "kestrune-agent"},
        {"systemctl", "show", "-p", "MainPID", "--value", "kestrune-agent"}}},
  };
  // This directory exists when systemd is the running init system; it is the customary sign to
  // test for.
  dir_.Mkdir("/run/systemd/system");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cgroup);
    // A runner for each row keeps the recorded calls apart, as the comparison below covers the
    // whole list and its order.
    utils::FakeRunner runner;
    runner.AddProgram("systemctl");
    for (const char* verb : {"stop", "start"}) runner.Answer({"systemctl", verb, "kestrune-agent"}, "");
    runner.Answer({"systemctl", "restart", "--no-block", "kestrune-agent"}, "");
    runner.Answer({"systemctl", "is-active", "kestrune-agent"}, "active\n");
    utils::Host host(dir_.Root(), runner);
    dir_.Write("proc/self/cgroup", row.cgroup);
    const system::Machine machine = system::TestMachine(host, kernel_, "/bin/kestrune-agent");
    Updater updater(logger_, machine, config::kDefaultConfigFile);
    (void)updater.restarter().restartService(dir_.File("bin/kestrune-agent"));
    EXPECT_EQ(runner.Calls(), row.calls);
  }
}

// Without a signing key, only https with certificate verification is accepted. With a key, any
// transport will do, but the signature is then required, even over verified https.
TEST(UpdateSigningKey, OnlyVerifiedTLSOrASignatureVouchesForADownload) {
  const std::string key = "gYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4=";
  const std::string refused =
      ", so nothing vouches for the downloaded executable; set update_signing_key in "
      "/etc/kestrune/config.yml to the public key that signs the agent's builds, or use an "
      "https:// server with certificate verification";
  struct Row {
    const char* name;
    std::string server;
    bool skipVerify;
    std::string signingKey;
    bool needsSignature;
    std::string error;  // empty: allowed
  };
  // The scheme is compared without regard to case, and a URL without a scheme counts as not https.
  // A key that cannot be read is an error even over verified https: it does not fall back to
  // relying on TLS.
  const std::vector<Row> rows = {
      {"verified https", "https://k.example", false, "", false, ""},
      {"https in capitals", "HTTPS://k.example", false, "", false, ""},
      {"plain http", "http://k.example", false, "", false, "update refused: the server URL is not https://" + refused},
      {"https without certificate checks", "https://k.example", true, "", false,
       "update refused: skip_ssl_verify is true" + refused},
      {"no scheme", "k.example", false, "", false, "update refused: the server URL is not https://" + refused},
      {"a key over http", "http://k.example", false, key, true, ""},
      {"a key over verified https still wants the signature", "https://k.example", false, key, true, ""},
      {"an unreadable key", "https://k.example", false, "not a key!", false,
       "invalid update_signing_key in /etc/kestrune/config.yml: the update signing key is not base64"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    models::Config config;
    config.KestruneServer = row.server;
    config.SkipSSLVerify = row.skipVerify;
    config.UpdateSigningKey = row.signingKey;
    const auto decided = updateSigningKey(config, "/etc/kestrune/config.yml");
    // Rows with an error end here, because there is no decided value to look at; their
    // `needsSignature` is not used.
    if (!row.error.empty()) {
      ASSERT_FALSE(decided.Ok());
      EXPECT_EQ(decided.Err().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(decided.Ok()) << decided.Err().Message();
    EXPECT_EQ(decided.Value().has_value(), row.needsSignature);
  }
}

// One signature is tried against three contents of the same file: the signed text, that text with
// bytes appended, and nothing. The second would pass if only a leading part of the file were
// covered.
TEST(VerifySignature, TheWholeFileAsWritten) {
  // Made with openssl pkeyutl -sign -rawin over "a stand-in executable\n".
  const auto key = crypto::SigningKey::Parse("gYab/F22UKrVOGCfp51rEe/kfP/AAO5CZryE01eRdM4=");
  ASSERT_TRUE(key.Ok());
  const std::string signature =
      *crypto::DecodeBase64("ykizStCAhXmIv9U5vNIoqI692kqfHlIQ3e6VzA9qgQ1ETLOrmcYl6cQs15hu56emlG/LVg5XiAQkTM71FievBA==");
  TempDir dir;
  utils::FakeRunner runner;
  const utils::Host host(dir.Root(), runner);
  dir.Write("bin/kestrune-agent.new", "a stand-in executable\n");
  EXPECT_TRUE(verifySignature(host, "/bin/kestrune-agent.new", key.Value(), signature).Ok());
  dir.Write("bin/kestrune-agent.new",
            "a stand-in executable\n\x7f"
            "ELF");
  EXPECT_EQ(verifySignature(host, "/bin/kestrune-agent.new", key.Value(), signature).Err().Message(),
            "the signature does not match the update signing key");
  dir.Write("bin/kestrune-agent.new", "");
  // Only the refusal is asserted, so it stays open whether the mapping or the signature check
  // turns an empty file down.
  EXPECT_FALSE(verifySignature(host, "/bin/kestrune-agent.new", key.Value(), signature).Ok());
}

TEST(UpdateLock, HeldInTheRunDirectoryAcrossProcesses) {
  TempDir dir;
  utils::FakeRunner runner;
  const utils::Host host(dir.Root(), runner);
  {
    auto lock = UpdateLock::Take(host);
    ASSERT_TRUE(lock.Ok()) << lock.Err().Message();
    EXPECT_EQ(host.Stat(kRunDirectory).Value().Mode, 0755u);
    EXPECT_EQ(host.Stat(runFile("update.lock")).Value().Mode, 0600u);
    // A descriptor of its own stands for another process.
    const int other = ::open(host.Path(runFile("update.lock")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // An flock belongs to the open file description, not to the process, so a second `open`
    // conflicts with the lock even from within this process. `LOCK_NB` makes the attempt fail at
    // once where it would otherwise block.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    // Another task of this process waits for it too.
    auto second = std::async(std::launch::async, [&] { return UpdateLock::Take(host).Ok(); });
    // A timeout means that the second `Take` is waiting, and has neither failed nor succeeded.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    // The release must come before `second.get()`, which would otherwise wait forever on a lock
    // this thread holds.
    lock.Value().reset();
    EXPECT_TRUE(second.get());
    // The second task returns only `Ok()`, so the lock it took is a temporary that is gone when
    // the task ends. That leaves the file free for this descriptor.
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
  // Nothing beside any executable.
  std::vector<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(dir.Root())) {
    made.push_back(entry.path().string().substr(dir.Root().size()));
  }
  // Directory iteration has no defined order, so the paths are sorted before they are compared.
  // The lock file stays in place after its release.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"/run", "/run/kestrune-agent", "/run/kestrune-agent/update.lock"}));
}

TEST(BackgroundChecks, FinishEndsACheckStillWaiting) {
  CaptureLogger logger;
  TempDir dir;
  utils::FakeRunner runner;
  utils::Host host(dir.Root(), runner);
  system::FakeKernel kernel;
  const system::Machine machine = system::TestMachine(host, kernel, "/bin/kestrune-agent");
  BackgroundChecks checks;
  // The delay of an hour ensures that the check is still waiting when `Finish` is called; if
  // `Finish` did not wake it, the test would hang here.
  checks.Start(Updater(logger, machine, config::kDefaultConfigFile), std::chrono::hours(1));
  checks.Start(Updater(logger, machine, config::kDefaultConfigFile), std::chrono::hours(1));
  // The second report's check is the first one, still waiting.
  EXPECT_EQ(checks.Running(), 1u);
  checks.Finish();
  // An empty log shows that the waiting check was dropped and not hurried through.
  EXPECT_TRUE(logger.Entries().empty());
  // After the end nothing new starts.
  checks.Start(Updater(logger, machine, config::kDefaultConfigFile), 0ms);
  // With no delay, a check wrongly accepted after `Finish` would run at once. Joining first lets
  // it finish, so the empty log below is not a matter of timing.
  checks.Join();
  EXPECT_TRUE(logger.Entries().empty());
}

// Orders that come while a check or an update runs, or within the window after one was
// answered, merge into it; the clock is the test's.
TEST(UpdateRuns, OrdersMergeIntoARunUnderWayOrJustAnswered) {
  std::chrono::steady_clock::time_point now{};
  // The clock reads `now` by reference, so the test moves time simply by adding to it. It starts
  // at the clock's zero, and the first order must run all the same: nothing answered yet is not
  // the same as answered at zero.
  UpdateRuns runs([&] { return now; });
  int made = 0;
  const auto order = [&] { return runs.Run(60s, [&] { ++made; }); };
  EXPECT_TRUE(order());
  now += 59s;
  EXPECT_FALSE(order());
  // At exactly 60s the window is over. The order merged at 59s did not extend it, since the window
  // counts from the run that was answered.
  now += 1s;
  EXPECT_TRUE(order());
  // A check of its own always runs, and counts: an order while it runs, or just after, merges.
  now += 10min;
  runs.RunAlways([&] {
    now += 5s;
    // This order comes from inside the run, on the same thread, so it has to return false at once;
    // waiting for the run to end would deadlock.
    EXPECT_FALSE(order());
  });
  now += 30s;
  EXPECT_FALSE(order());
  // Only the orders at 0s and 60s ran their function; the check made through `RunAlways` does not
  // add to `made`.
  EXPECT_EQ(made, 2);
}

TEST_F(UpdateGuard, ARepeatedOrderMakesOneUpdate) {
  std::chrono::steady_clock::time_point now{};
  UpdateRuns runs([&] { return now; });
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  // The marker makes the update fail early, without a server. A failed attempt still counts as
  // answered, so the orders after it merge.
  markRecentUpdate(logger_, host_);
  handleUpdateAgent(updater, runs);
  handleUpdateNotification(updater, "1.4.0", true, runs);
  handleUpdateAgent(updater, runs);
  std::size_t tried = 0, merged = 0;
  for (const auto& entry : logger_.Entries()) {
    // Each comparison adds 0 or 1, so the sums count the matching entries.
    tried += entry.Message == "Updating agent...";
    merged += entry.Message == "An update check or update is under way or was just answered, this order merges into it";
  }
  EXPECT_EQ(tried, 1u);
  EXPECT_EQ(merged, 2u);
  // The forced notification merged too, so it never reached the update whose refusal it would have
  // logged.
  EXPECT_EQ(logger_.Find("forced update failed"), nullptr);
  // Past the window the next order is an update of its own.
  now += 61s;
  handleUpdateAgent(updater, runs);
  // The logger keeps the earlier entries, so the count restarts from zero over the whole log: one
  // attempt from before and one new make 2.
  tried = 0;
  for (const auto& entry : logger_.Entries()) tried += entry.Message == "Updating agent...";
  EXPECT_EQ(tried, 2u);
}

}  // namespace
}  // namespace kestrune::update
