// The self-update, the restarts and the integration toggle with real executables against the
// development server, as root, with /etc on a private overlay so that the marker, the helper,
// the trust store and the default configuration file are the real paths without touching the
// host's /etc, /etc/kestrune empty so that nothing of the host's shows through, and /run
// private too (the update lock lives there). Only the init systems are
// faked: the marks they leave under /run at boot, and systemctl, rc-service, pgrep and kill as
// recording scripts first on PATH.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/client/testing/devserver_process.h"
#include "internal/client/testing/devserver_suite.h"
#include "internal/config/config.h"
#include "internal/update/guard.h"
#include "internal/update/lock.h"
#include "internal/update/paths.h"
#include "internal/update/triggers.h"
#include "internal/utils/testing/testing.h"
#include "internal/version/version.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;
using client::testing::kDevAPIID;
using client::testing::kDevAPIKey;
using utils::CaptureLogger;
using utils::TempDir;

// Mounts an overlay over /etc, an empty /etc/kestrune and an empty /run in a mount namespace of this process alone,
// before any thread starts (ctest runs every test in a process of its own).
class PrivateEtc : public ::testing::Environment {
 public:
  static inline std::string Unavailable = "not set up";

  void SetUp() override {
    if (::geteuid() != 0) {
      Unavailable = "needs root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      Unavailable = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      Unavailable = std::string("private mounts: ") + std::strerror(errno);
      return;
    }
    layers_ = std::make_unique<TempDir>();
    layers_->Mkdir("upper");
    layers_->Mkdir("work");
    const std::string options =
        "lowerdir=/etc,upperdir=" + layers_->File("upper") + ",workdir=" + layers_->File("work");
    if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
      Unavailable = std::string("overlay on /etc: ") + std::strerror(errno);
      return;
    }
    // The agent's own directory starts empty: what this host keeps there (a refused version,
    // a marker, its configuration) is none of the tests' business.
    std::error_code made;
    fs::create_directories("/etc/kestrune", made);
    if (made || ::mount("tmpfs", "/etc/kestrune", "tmpfs", 0, "mode=0755") != 0) {
      Unavailable = std::string("tmpfs on /etc/kestrune: ") + (made ? made.message() : std::strerror(errno));
      ::umount2("/etc", MNT_DETACH);
      return;
    }
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      Unavailable = std::string("tmpfs on /run: ") + std::strerror(errno);
      ::umount2("/etc/kestrune", MNT_DETACH);
      ::umount2("/etc", MNT_DETACH);
      return;
    }
    Unavailable.clear();
  }
  void TearDown() override {
    if (Unavailable.empty()) {
      ::umount2("/run", MNT_DETACH);
      ::umount2("/etc/kestrune", MNT_DETACH);
      ::umount2("/etc", MNT_DETACH);
    }
    layers_.reset();
  }

 private:
  std::unique_ptr<TempDir> layers_;
};

const auto* const kPrivateEtc = ::testing::AddGlobalTestEnvironment(new PrivateEtc);

std::string readFile(const std::string& path) { return utils::ReadText(path); }

// Executables are compared whole, without printing megabytes on a failure.
::testing::AssertionResult sameFile(const std::string& path, const std::string& expected) {
  const std::string content = readFile(path);
  if (content == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " differs (" << content.size() << " bytes, expected "
                                       << expected.size() << ")";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> backupsOf(const std::string& executable) {
  std::vector<std::string> found;
  const fs::path path(executable);
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(path.filename().string() + ".backup.", 0) == 0) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// An HTTP and an HTTPS development server, both signing the builds they offer with one key;
// the HTTPS server's certificate is in the (private) system trust store.
class SelfUpdateE2E : public client::testing::DevServerPairSuite {
 protected:
  static void SetUpTestSuite() {
    if (!PrivateEtc::Unavailable.empty() || !client::testing::DevServer::Unavailable().empty() || http_ != nullptr) {
      return;
    }
    keys_ = new TempDir();
    std::string signingKey;
    ASSERT_TRUE(client::testing::MakeSigningKey(keys_->Root(), signingKey, publicKey_).Ok());
    client::testing::DevServerOptions plain;
    plain.ExtraArgs = {"--signing-key", signingKey};
    StartPair(plain);
    if (http_ == nullptr) return;
    fs::create_directories("/etc/ssl/certs");
    std::ofstream("/etc/ssl/certs/ca-certificates.crt", std::ios::app) << readFile(certFile_);
  }
  static void TearDownTestSuite() {
    DevServerPairSuite::TearDownTestSuite();
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    if (!PrivateEtc::Unavailable.empty()) GTEST_SKIP() << PrivateEtc::Unavailable;
    DevServerPairSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // ctest runs each test in a fresh overlay; a run of the whole binary shares one.
    fs::remove_all(kUpdateMarker);
    fs::remove_all(kRestartHelper);
    fs::remove_all(fs::path(kRunDirectory));
    fs::remove_all("/run/systemd");
    fs::remove_all("/run/openrc");
    configure(http_->URL(), publicKey_);
    config::Manager manager;
    ASSERT_TRUE(manager.SaveCredentials(kDevAPIID, kDevAPIKey).Ok());

    dir_.Mkdir("bin");
    executable_ = dir_.File("bin/kestrune-agent");
    fs::copy_file(KESTRUNE_AGENT_BINARY, executable_);
    link_ = dir_.File("kestrune-agent");
    dir_.Symlink(executable_, "kestrune-agent");
    original_ = readFile(executable_);

    // The tools the fakes and the helper need, and nothing else, so no real init system shows.
    dir_.Mkdir("tools");
    for (const char* tool : {"sh", "cat", "tr", "sleep", "rm", "nohup", "setsid"}) {
      for (const char* prefix : {"/bin/", "/usr/bin/"}) {
        if (exists(std::string(prefix) + tool)) {
          dir_.Symlink(std::string(prefix) + tool, std::string("tools/") + tool);
          break;
        }
      }
    }
    dir_.Mkdir("fakes");
    savedPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", path().c_str(), 1);
  }
  void TearDown() override {
    endWatchers();
    if (!savedPath_.empty()) ::setenv("PATH", savedPath_.c_str(), 1);
  }

  // An update arms a watcher that outlives the test by its 90 s; once the private /etc is
  // unmounted it would judge the real host and record its verdict in the real /etc. It may
  // still be on its way (setsid forks before it runs the watcher), so look until none is left.
  void endWatchers() const {
    const std::string prefix = dir_.File("bin/");
    const auto watchers = [&] {
      std::vector<pid_t> found;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = readFile("/proc/" + pid + "/cmdline");
        if (cmdline.find('\0' + prefix) == std::string::npos && cmdline.rfind(prefix, 0) != 0) continue;
        if (cmdline.find(std::string("\0watch-update\0", 14)) != std::string::npos) found.push_back(std::stoi(pid));
      }
      return found;
    };
    for (int round = 0; round < 10; ++round) {
      const auto found = watchers();
      for (const pid_t pid : found) ::kill(pid, SIGKILL);
      if (found.empty() && round >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string path() const { return dir_.File("fakes") + ":" + dir_.File("tools"); }

  // A recording fake: every call appends "name args" to the log, then body runs.
  void fake(const std::string& name, const std::string& body) {
    dir_.Write("fakes/" + name, "#!/bin/sh\necho \"" + name + " $*\" >> " + dir_.File("calls") + "\n" + body + "\n");
    ::chmod(dir_.File("fakes/" + name).c_str(), 0755);
  }
  // The init that runs, as it marks itself at boot.
  static void booted(const std::string& init) {
    fs::remove_all("/run/systemd");
    fs::remove_all("/run/openrc");
    if (init == "systemd") fs::create_directories("/run/systemd/system");
    if (init == "openrc") {
      fs::create_directories("/run/openrc");
      std::ofstream("/run/openrc/softlevel") << "default\n";
    }
  }
  // systemd that starts and reports the unit active, with no main process to check.
  void systemd() {
    booted("systemd");
    fake("systemctl", "case \"$1\" in is-active) echo active;; show) echo 0;; esac\nexit 0");
    fake("systemd-run", "exit 0");
  }
  std::string calls() const { return dir_.Read("calls"); }

  // One update with the executable's folder mounted read-only for its length.
  utils::Status updateInReadOnlyFolder() {
    const std::string bin = dir_.File("bin");
    if (::mount(bin.c_str(), bin.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, bin.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      ADD_FAILURE() << "read-only bind mount of " << bin << ": " << std::strerror(errno);
    }
    Updater updater(logger_, machine_, config::kDefaultConfigFile);
    auto updated = updater.updateAgent();
    ::umount2(bin.c_str(), MNT_DETACH);
    return updated;
  }

  // The same offer on both servers; signature "good", "bad" (one bit changed) or "none".
  void offer(const std::string& file, bool hasUpdate = true, const std::string& checksum = "digest",
             const std::string& latest = "v1.3.7-next", const std::string& signature = "good") {
    const std::string body = "{\"hasUpdate\": " + std::string(hasUpdate ? "true" : "false") +
                             ", \"latestVersion\": \"" + latest + "\", \"file\": \"" + file + "\", \"checksum\": \"" +
                             checksum + "\", \"signature\": \"" + signature + "\"}";
    for (auto* server : {http_, https_}) {
      const auto set = server->SetAgentUpdate(body);
      ASSERT_TRUE(set.Ok()) << set.Err().Message();
    }
  }

  struct Run {
    int exitStatus;
    std::string out;
    std::string err;
  };
  Run agent(const std::string& program, const std::string& args) {
    const std::string command =
        "PATH=" + path() + " " + program + " " + args + " >" + dir_.File("stdout") + " 2>" + dir_.File("stderr");
    const int status = std::system(command.c_str());
    return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir_.Read("stdout"), dir_.Read("stderr")};
  }

  std::vector<std::string> requestedPaths() {
    std::vector<std::string> paths;
    auto requests = http_->Requests();
    if (!requests.Ok()) return paths;
    std::string_view text = requests.Value();
    for (auto at = text.find("\"path\": \""); at != std::string_view::npos; at = text.find("\"path\": \"", at + 1)) {
      const auto start = at + 9;
      paths.emplace_back(text.substr(start, text.find('"', start) - start));
    }
    return paths;
  }

  // The default configuration file: the server and the update signing key (none when empty).
  static void configure(const std::string& server, const std::string& signingKey, bool skipVerify = false) {
    config::Manager manager;
    manager.UpdateConfig([&](models::Config& c) {
      c.KestruneServer = server;
      c.UpdateSigningKey = signingKey;
      c.SkipSSLVerify = skipVerify;
    });
    ASSERT_TRUE(manager.SaveConfig().Ok());
  }

  static inline TempDir* keys_ = nullptr;
  static inline std::string publicKey_;

  TempDir dir_;
  std::string executable_;
  std::string link_;
  std::string original_;
  std::string savedPath_;
  std::vector<int> exits_;
  // The real host (its /etc and /run private) and environment, with the waits skipped, the
  // exits recorded and the test's own executable, reached through its link.
  system::Machine machine_{utils::Host::System(),
                           system::SystemKernel::Get(),
                           [](std::chrono::milliseconds) {},
                           [this](int status) { exits_.push_back(status); },
                           [this]() -> utils::Result<std::string> { return link_; },
                           system::SystemMachine().Env,
                           system::SystemMachine().ReleaseMemory};
  CaptureLogger logger_;
};

TEST_F(SelfUpdateE2E, UpdateAgentReplacesTheLinkTargetKeepsFourBackupsAndRestarts) {
  systemd();
  offer(KESTRUNE_NEXT_AGENT_BINARY);
  // Four older backups (the oldest goes) and a stale download from an interrupted run.
  const std::vector<std::string> old = {
      "kestrune-agent.backup.20240101_000000", "kestrune-agent.backup.20240102_000000",
      "kestrune-agent.backup.20240103_000000", "kestrune-agent.backup.20240104_000000"};
  for (std::size_t i = 0; i < old.size(); ++i) {
    dir_.Write("bin/" + old[i], "old");
    const timespec times[2] = {{1704067200 + static_cast<time_t>(i) * 86400, 0},
                               {1704067200 + static_cast<time_t>(i) * 86400, 0}};
    ::utimensat(AT_FDCWD, dir_.File("bin/" + old[i]).c_str(), times, 0);
  }
  dir_.Write("bin/kestrune-agent.new", "stale");

  const Run run = agent(link_, "update-agent");
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err << calls();

  EXPECT_TRUE(sameFile(executable_, readFile(KESTRUNE_NEXT_AGENT_BINARY)));
  EXPECT_EQ(fs::read_symlink(link_).string(), executable_);
  EXPECT_FALSE(exists(executable_ + ".new"));
  const auto backups = backupsOf(executable_);
  ASSERT_EQ(backups.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(backups.begin(), backups.begin() + 3),
            std::vector<std::string>(old.begin() + 1, old.end()));
  EXPECT_TRUE(sameFile(dir_.File("bin/" + backups[3]), original_));
  struct stat marker {};
  ASSERT_EQ(::stat(kUpdateMarker, &marker), 0);
  EXPECT_EQ(marker.st_mode & 07777, 0644u);
  // An earlier watcher's unit ended, the watcher from the backup in a unit of its own, then the
  // restart.
  EXPECT_EQ(calls(),
            "systemctl stop kestrune-agent-update-watch.service\n"
            "systemctl reset-failed kestrune-agent-update-watch.service\n"
            "systemctl show -p ExecMainPID -p ExecMainCode -p ExecMainStatus -p ActiveState -p Job kestrune-agent\n"
            "systemd-run --unit kestrune-agent-update-watch --collect --quiet " +
                dir_.File("bin/" + backups[3]) +
                " watch-update\n"
                "systemctl stop kestrune-agent\nsystemctl start kestrune-agent\nsystemctl is-active "
                "kestrune-agent\nsystemctl show -p MainPID --value kestrune-agent\n");
  const Run replaced = agent(executable_, "--help");
  EXPECT_EQ(replaced.exitStatus, 0);
  EXPECT_NE(replaced.out.find("Kestrune Agent v1.3.7-next"), std::string::npos) << replaced.out;

  // Within five minutes the next run is refused before it asks the server anything.
  ASSERT_TRUE(http_->Reset().Ok());
  const Run again = agent(link_, "update-agent");
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_NE(again.err.find("update skipped: update was performed "), std::string::npos) << again.err;
  EXPECT_NE(again.err.find(" ago, waiting to prevent update loop"), std::string::npos) << again.err;
  EXPECT_TRUE(requestedPaths().empty());
}

// Code that nothing vouches for never runs as root: over plain http (or TLS unchecked) only a
// build signed with the configured key is installed; with a key, TLS alone is not enough.
TEST_F(SelfUpdateE2E, OnlyAuthenticatedCodeIsInstalled) {
  systemd();
  const std::string how =
      "set update_signing_key in /etc/kestrune/config.yml to the public key that signs the "
      "agent's builds, or use an https:// server with certificate verification";
  struct Case {
    const char* name;
    bool https;
    bool skipVerify;
    bool key;
    std::string signature;  // what the server offers
    std::string error;      // empty: installed
    bool downloaded;        // the build was fetched
  };
  const std::vector<Case> cases = {
      {"unsigned over http", false, false, false, "none",
       "update refused: the server URL is not https://, so nothing vouches for the downloaded executable; " + how,
       false},
      {"https without certificate checks", true, true, false, "none",
       "update refused: skip_ssl_verify is true, so nothing vouches for the downloaded executable; " + how, false},
      {"bad signature over http", false, false, true, "bad",
       "failed to verify the update's signature: the signature does not match the update signing key", true},
      {"no signature though a key is set", false, false, true, "none",
       "failed to get the update's signature: server returned status 404", false},
      {"a key set: verified https still needs the signature", true, false, true, "none",
       "failed to get the update's signature: server returned status 404", false},
      {"good signature over http", false, false, true, "good", "", true},
      {"good signature over verified https", true, false, true, "good", "", true},
      {"no key, verified https, as before", true, false, false, "none", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::testing::DevServer* server = c.https ? https_ : http_;
    ASSERT_TRUE(server->Reset().Ok());
    configure(server->URL(), c.key ? publicKey_ : "", c.skipVerify);
    offer(KESTRUNE_NEXT_AGENT_BINARY, true, "digest", "v1.3.7-next", c.signature);
    fs::remove(kUpdateMarker);
    fs::copy_file(KESTRUNE_AGENT_BINARY, executable_, fs::copy_options::overwrite_existing);
    for (const auto& backup : backupsOf(executable_)) fs::remove(dir_.File("bin/" + backup));
    exits_.clear();
    CaptureLogger logger;
    Updater updater(logger, machine_, config::kDefaultConfigFile);
    const auto updated = updater.updateAgent();
    auto requests = server->Requests();
    ASSERT_TRUE(requests.Ok());
    const bool downloaded = requests.Value().find("/agent/download?") != std::string::npos;
    EXPECT_EQ(downloaded, c.downloaded);
    if (!c.error.empty()) {
      ASSERT_FALSE(updated.Ok());
      EXPECT_EQ(updated.Err().Message(), c.error);
      EXPECT_TRUE(sameFile(executable_, original_));
      EXPECT_FALSE(exists(executable_ + ".new"));
      EXPECT_TRUE(backupsOf(executable_).empty());
      EXPECT_TRUE(exits_.empty());
      continue;
    }
    ASSERT_TRUE(updated.Ok()) << updated.Err().Message();
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_TRUE(sameFile(executable_, readFile(KESTRUNE_NEXT_AGENT_BINARY)));
    EXPECT_EQ(logger.Find("Update signature verified") != nullptr, c.key);
  }
}

// A check with nothing to do writes nothing at all: it works on a read-only /usr and leaves no
// lock anywhere.
TEST_F(SelfUpdateE2E, NothingToDoWritesNothing) {
  offer(KESTRUNE_NEXT_AGENT_BINARY, false, "digest", std::string(version::Version));
  const auto updated = updateInReadOnlyFolder();
  ASSERT_TRUE(updated.Ok()) << updated.Err().Message();
  EXPECT_NE(logger_.Find("Agent is already at the latest version, skipping update"), nullptr);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.File("bin"))) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kestrune-agent"});
  EXPECT_FALSE(exists(std::string(kRunDirectory)));
}

// An offered update in a read-only folder: the error names the file that could not be made,
// not the removal of one that was never there.
TEST_F(SelfUpdateE2E, AReadOnlyFolderNamesWhatFailed) {
  systemd();
  offer(KESTRUNE_NEXT_AGENT_BINARY);
  const auto updated = updateInReadOnlyFolder();
  ASSERT_FALSE(updated.Ok());
  EXPECT_EQ(updated.Err().Message(), "failed to write new agent: open " + executable_ + ".new: Read-only file system");
}

TEST_F(SelfUpdateE2E, CheckVersionPrintsTheServersAnswer) {
  offer(KESTRUNE_NEXT_AGENT_BINARY, true);
  const Run available = agent(KESTRUNE_AGENT_BINARY, "check-version");
  EXPECT_EQ(available.exitStatus, 0) << available.err;
  EXPECT_EQ(available.out, "  Current version: " + std::string(version::Version) +
                               "\n  Latest version: 1.3.7-next\n\nTo update, run: kestrune-agent update-agent\n");

  offer(KESTRUNE_NEXT_AGENT_BINARY, false);
  const Run current = agent(KESTRUNE_AGENT_BINARY, "check-version");
  EXPECT_EQ(current.exitStatus, 0) << current.err;
  EXPECT_EQ(current.out, "Agent is up to date (version " + std::string(version::Version) + ")\n");
  const auto paths = requestedPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), "/api/v1/hosts/agent/version?arch=" + std::string(version::Architecture) +
                              "&type=kestrune&currentVersion=" + std::string(version::Version));
}

// Every failure before the rename leaves the executable as it was, with no ".new" and (when
// the download itself failed) no new backup.
TEST_F(SelfUpdateE2E, FailuresBeforeTheRenameLeaveTheExecutable) {
  systemd();
  std::string armhf = std::string(KESTRUNE_SOURCE_DIR) + "/build/armhf/cmd/kestrune-agent/kestrune-agent";
  if (!exists(armhf)) {
    // An ELF header for 32-bit Arm: enough for the check, which must refuse it unread.
    std::string header(52, '\0');
    header.replace(0, 7,
                   "\x7f"
                   "ELF\x01\x01\x01");
    header[16] = 2;   // ET_EXEC
    header[18] = 40;  // EM_ARM
    dir_.Write("arm-agent", header);
    armhf = dir_.File("arm-agent");
  }
  dir_.Write("empty", "");
  struct Case {
    const char* name;
    std::string offered;
    std::string checksum;
    std::string fault;  // JSON for /_dev/fault, or empty
    std::string error;  // the start of the returned error
    bool backupMade;
    std::uint64_t maxDownload = 256ull * 1024 * 1024;
    std::chrono::milliseconds validationTimeout = std::chrono::seconds(60);
  };
#if defined(__arm__)
  const std::string foreign = "built for ELF machine 62";
#else
  const std::string foreign = "built for ELF machine 40";
#endif
  const std::vector<Case> cases = {
      {"download answered 500", KESTRUNE_NEXT_AGENT_BINARY, "none", R"({"status": 500, "path": "/agent/download?"})",
       "failed to get latest binary information: server returned status 500", false},
      {"empty body", dir_.File("empty"), "none", "", "no binary data received from server", false},
      {"download cut short", KESTRUNE_NEXT_AGENT_BINARY, "none",
       R"({"status": 200, "size": 1048576, "cutAt": 65536, "path": "/agent/download?"})",
       "failed to get latest binary information: failed to read binary data: GET \"", false},
      {"checksum does not match", KESTRUNE_NEXT_AGENT_BINARY, "wrong", "",
       "failed to get latest binary information: downloaded executable has SHA-256 ", false},
      {"another processor's build", armhf, "none", "", "new agent executable is invalid: " + foreign, true},
      {"validation exits non-zero", "/bin/false", "hex", "", "new agent executable is invalid: exit status 1", true},
      // Endless output, never an exit: killed at the limit, its output never collected.
      {"validation never ends", "/usr/bin/yes", "none", "", "new agent executable is invalid: exec: ", true,
       256ull * 1024 * 1024, std::chrono::milliseconds(500)},
      {"download over the limit", KESTRUNE_NEXT_AGENT_BINARY, "none", "",
       "failed to get latest binary information: failed to read binary data: the download is larger than 65536 bytes",
       false, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(http_->Reset().Ok());
    offer(c.offered, true, c.checksum);
    if (!c.fault.empty()) {
      ASSERT_TRUE(http_->SetFault(c.fault).Ok());
    }
    for (const auto& backup : backupsOf(executable_)) fs::remove(dir_.File("bin/" + backup));
    CaptureLogger logger;
    Options o;
    o.MaxDownload = c.maxDownload;
    o.ValidationTimeout = c.validationTimeout;
    Updater updater(logger, machine_, config::kDefaultConfigFile, o);
    const auto updated = updater.updateAgent();
    ASSERT_FALSE(updated.Ok());
    EXPECT_EQ(updated.Err().Message().rfind(c.error, 0), 0u) << updated.Err().Message();
    EXPECT_TRUE(sameFile(executable_, original_));
    EXPECT_FALSE(exists(executable_ + ".new"));
    EXPECT_EQ(backupsOf(executable_).size(), c.backupMade ? 1u : 0u);
    EXPECT_FALSE(exists(kUpdateMarker));
    if (c.name == std::string("another processor's build")) {
      EXPECT_EQ(logger.Find("Validating new executable..."), nullptr) << "the foreign build was run";
    }
  }
  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(calls(), "");
}

TEST_F(SelfUpdateE2E, VersionRequestGivesUpOnLateHeaders) {
  ASSERT_TRUE(http_->SetFault(R"({"delay": 3, "path": "/agent/version"})").Ok());
  Options o;
  o.VersionHeaderTimeout = std::chrono::milliseconds(300);
  Updater updater(logger_, machine_, config::kDefaultConfigFile, o);
  const auto info = updater.getServerVersionInfo(utils::Context::Background());
  ASSERT_FALSE(info.Ok());
  const std::string url = http_->URL() + "/api/v1/hosts/agent/version?arch=" + std::string(version::Architecture) +
                          "&type=kestrune&currentVersion=" + std::string(version::Version);
  EXPECT_EQ(info.Err().Message(), "GET \"" + url + "\": timeout awaiting response headers");
}

TEST_F(SelfUpdateE2E, ARefusedRenameRemovesTheDownload) {
  systemd();
  offer(KESTRUNE_NEXT_AGENT_BINARY);
  // An immutable executable: even root cannot replace it, while its directory stays writable.
  if (std::system(("/usr/bin/chattr +i " + executable_ + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this file system has no immutable flag";
  }
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  const auto updated = updater.updateAgent();
  (void)std::system(("/usr/bin/chattr -i " + executable_).c_str());
  ASSERT_FALSE(updated.Ok());
  EXPECT_EQ(updated.Err().Message(), "failed to replace executable (permission denied): rename " + executable_ +
                                         ".new " + executable_ +
                                         ": Operation not permitted. Ensure the binary is writable");
  EXPECT_FALSE(exists(executable_ + ".new"));
  EXPECT_TRUE(sameFile(executable_, original_));
  EXPECT_FALSE(exists(kUpdateMarker));
}

// After the rename the new build is in place whatever the restart does.
TEST_F(SelfUpdateE2E, RestartFailuresAfterTheRename) {
  struct Case {
    const char* name;
    std::string systemctl;  // body of the fake, or empty for none on PATH and no systemd running
    std::string pgrep;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"start fails", "case \"$1\" in start) echo 'Job failed'; exit 1;; esac", "",
       "update completed but service restart failed: failed to start service: exit status 1, output: Job failed\n"},
      {"unit still activating", "case \"$1\" in is-active) echo activating; exit 3;; esac", "",
       "update completed but service restart failed: service restart verification failed: status=activating\n, "
       "error=exit status 3"},
      {"no init system and the processes cannot be listed", "", "exit 2",
       "update completed but service restart failed: failed to restart service: no init system detected and pgrep "
       "failed: exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.File("fakes"));
    dir_.Mkdir("fakes");
    fs::remove(kUpdateMarker);
    fs::copy_file(KESTRUNE_AGENT_BINARY, executable_, fs::copy_options::overwrite_existing);
    booted(c.systemctl.empty() ? "none" : "systemd");
    if (!c.systemctl.empty()) {
      fake("systemctl", c.systemctl);
      fake("systemd-run", "exit 0");
    }
    if (!c.pgrep.empty()) fake("pgrep", c.pgrep);
    offer(KESTRUNE_NEXT_AGENT_BINARY);
    Updater updater(logger_, machine_, config::kDefaultConfigFile);
    const auto updated = updater.updateAgent();
    ASSERT_FALSE(updated.Ok());
    EXPECT_EQ(updated.Err().Message(), c.error);
    EXPECT_TRUE(sameFile(executable_, readFile(KESTRUNE_NEXT_AGENT_BINARY)));
    EXPECT_TRUE(exists(kUpdateMarker));
    EXPECT_NE(logger_.Find("Manual service restart required to complete update"), nullptr);
  }
  EXPECT_TRUE(exits_.empty());
}

TEST_F(SelfUpdateE2E, VersionRequestFailingStillUpdatesToTheDownload) {
  systemd();
  offer(KESTRUNE_NEXT_AGENT_BINARY, true, "hex");
  ASSERT_TRUE(http_->SetFault(R"({"status": 500, "path": "/agent/version", "count": 1})").Ok());
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  const auto updated = updater.updateAgent();
  ASSERT_TRUE(updated.Ok()) << updated.Err().Message();
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_TRUE(sameFile(executable_, readFile(KESTRUNE_NEXT_AGENT_BINARY)));
  const auto* failed = logger_.Find("Failed to get version info, proceeding with update anyway");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*failed, "error"), "server returned status 500");
  // Without a version answer the new version is the running one, so the build's own differs.
  const auto* proceeding = logger_.Find("Proceeding with update");
  ASSERT_NE(proceeding, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*proceeding, "new"), std::string(version::Version));
  const auto* mismatch =
      logger_.Find("Downloaded binary version mismatch - this may indicate server issue, but proceeding");
  EXPECT_EQ(mismatch, nullptr) << "the agent has no version command, so nothing is compared";
  EXPECT_NE(logger_.Find("Could not verify binary version (non-critical)"), nullptr);
}

TEST_F(SelfUpdateE2E, SecondUpdateWaitsForTheFirstThenMeetsTheGuard) {
  // Another process's update holds the lock; this one waits, and by the time it may go on the
  // other has replaced the executable and marked it.
  fs::create_directories(fs::path(kRunDirectory));
  const int fd = ::open(runFile("update.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The lock is taken only for an update that will be made.
  offer(KESTRUNE_NEXT_AGENT_BINARY);
  std::optional<utils::Status> result;
  std::thread second([&] {
    Updater updater(logger_, machine_, config::kDefaultConfigFile);
    result = updater.updateAgent();
  });
  // Past its version check it waits for the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requestedPaths().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  markRecentUpdate(logger_, machine_.Host);
  ::close(fd);
  second.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->Ok());
  EXPECT_EQ(result->Err().Message().rfind("update skipped: update was performed ", 0), 0u) << result->Err().Message();
  EXPECT_EQ(requestedPaths().size(), 1u) << "only the version check went out";
  EXPECT_TRUE(sameFile(executable_, original_));
}

TEST_F(SelfUpdateE2E, OpenRCHelperRestartsTheServiceAndRemovesItself) {
  // restart fails, so the helper falls back to start.
  booted("openrc");
  fake("systemctl", "exit 1");
  fake("rc-service", "[ \"$2\" = restart ] && exit 1\nexit 0");
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  const auto restarted = updater.restarter().restartService(executable_);
  EXPECT_TRUE(restarted.Ok());
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_NE(logger_.Find("Scheduled service restart via helper script, exiting now..."), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(kRestartHelper, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(kRestartHelper),
            "#!/bin/sh\n# Wait a moment for the current process to exit\nsleep 2\n# Restart the service\n"
            "rc-service kestrune-agent restart 2>&1 || rc-service kestrune-agent start 2>&1\n"
            "# Clean up this script\nrm -f \"$0\"\n");
  EXPECT_EQ(st.st_size, 201);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (exists(kRestartHelper) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(exists(kRestartHelper));
  EXPECT_EQ(calls(), "rc-service kestrune-agent restart\nrc-service kestrune-agent start\n");
}

TEST_F(SelfUpdateE2E, OpenRCWithoutAWritableHelperExitsAtOnce) {
  booted("openrc");
  fake("rc-service", "exit 0");
  // A directory where the helper goes: it cannot be written even by root.
  fs::create_directories(kRestartHelper);
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  EXPECT_TRUE(updater.restarter().toggleIntegration(*config::Manager::New(), "docker", true).Ok());
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_NE(logger_.Find("Failed to create restart helper script, will exit and rely on OpenRC auto-restart"), nullptr);
  EXPECT_NE(logger_.Find("Exiting to allow OpenRC to restart service with updated config..."), nullptr);
  EXPECT_EQ(calls(), "");
  fs::remove(kRestartHelper);
}

// Each init restarts the service whatever other init's commands are installed.
TEST_F(SelfUpdateE2E, ToggleWritesTheConfigThenRestarts) {
  struct Case {
    const char* name;
    std::string init;
    std::string systemctl;
    std::string pgrep;
    std::string error;  // empty: success
    std::string calls;
    std::vector<int> exits;
  };
  const std::vector<Case> cases = {
      {"systemd runs, rc-service installed", "systemd", "exit 0", "", "", "systemctl restart kestrune-agent\n", {}},
      {"systemd restart fails",
       "systemd",
       "echo 'unit not found' >&2; exit 5",
       "",
       "failed to restart service: exit status 5, output: unit not found\n",
       "systemctl restart kestrune-agent\n",
       {}},
      // The helper runs once this process has gone; only its start is seen here.
      {"OpenRC runs, systemctl installed", "openrc", "exit 0", "", "", "", {0}},
      // Only the other agents are signalled; this process (the fake's parent) ends by its exit.
      {"hang-up signal to the others",
       "none",
       "exit 0",
       "echo $PPID; echo 4242",
       "",
       "pgrep -x kestrune-agent\nkill -HUP 4242\n",
       {0}},
      {"no other agent runs", "none", "", "echo $PPID", "", "pgrep -x kestrune-agent\n", {0}},
      {"processes cannot be listed",
       "none",
       "",
       "exit 3",
       "failed to restart service: no init system detected and pgrep failed: exit status 3",
       "pgrep -x kestrune-agent\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.File("fakes"));
    dir_.Mkdir("fakes");
    fs::remove(dir_.File("calls"));
    exits_.clear();
    booted(c.init);
    fake("rc-service", "exit 0");
    fake("kill", "exit 0");
    if (!c.systemctl.empty()) {
      fake("systemctl", c.systemctl);
      fake("systemd-run", "exit 0");
    }
    if (!c.pgrep.empty()) fake("pgrep", c.pgrep);
    auto config = config::Manager::New();
    ASSERT_TRUE(config->LoadConfig().Ok());
    Updater updater(logger_, machine_, config::kDefaultConfigFile);
    const auto toggled = updater.restarter().toggleIntegration(*config, "docker", true);
    if (c.error.empty()) {
      EXPECT_TRUE(toggled.Ok()) << toggled.Err().Message();
    } else {
      ASSERT_FALSE(toggled.Ok());
      EXPECT_EQ(toggled.Err().Message(), c.error);
    }
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(exits_, c.exits);
    // Written before the restart was tried.
    auto reread = config::Manager::New();
    ASSERT_TRUE(reread->LoadConfig().Ok());
    EXPECT_TRUE(reread->IsIntegrationEnabled("docker"));
    ASSERT_TRUE(config->SaveConfig().Ok());
  }
  fs::remove(kRestartHelper);
}

TEST_F(SelfUpdateE2E, RunningProcessCheck) {
  // A process that is neither this one nor one of its parents.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string sleeper = fs::canonical("/proc/" + std::to_string(other) + "/exe").string();
  const std::string pid = std::to_string(other);
  struct Case {
    const char* name;
    std::string init;
    std::string tool;  // the body of pgrep, or systemctl under systemd
    std::string expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The fake's parent is this test process: skipped, as are the shells above it.
      {"first other process, same executable", "none", "echo $PPID; echo " + pid, sleeper, ""},
      {"another executable", "none", "echo " + pid, executable_,
       "binary path mismatch: expected " + executable_ + ", got " + sleeper},
      {"only this process", "none", "echo $PPID", executable_, "no kestrune-agent process found"},
      {"nothing matches", "none", "exit 1", executable_, "could not find running process: exit status 1"},
      {"not a process ID", "none", "echo '1;reboot'", executable_, "pgrep printed an invalid process ID: \"1;reboot\""},
      {"no such process", "none", "echo 999999999", executable_, ""},
      {"systemd: the unit's main process", "systemd", "echo " + pid, sleeper, ""},
      {"systemd: the unit has none", "systemd", "echo 0", executable_, "no kestrune-agent process found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    booted(c.init);
    fake(c.init == "systemd" ? "systemctl" : "pgrep", c.tool);
    Updater updater(logger_, machine_, config::kDefaultConfigFile);
    const auto verified = updater.restarter().verifyRunningBinaryVersion(c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(verified.Ok()) << verified.Err().Message();
    } else {
      ASSERT_FALSE(verified.Ok());
      EXPECT_EQ(verified.Err().Message(), c.error);
    }
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_NE(logger_.Find("Could not read process exe link, using cmdline"), nullptr);
}

TEST_F(SelfUpdateE2E, PostReportCheckUpdatesOnlyWhenTheServerSaysSo) {
  systemd();
  offer(KESTRUNE_NEXT_AGENT_BINARY, false);
  {
    BackgroundChecks checks;
    Updater updater(logger_, machine_, config::kDefaultConfigFile);
    EXPECT_FALSE(runAfterReportUpdate(updater, models::UpdateResponse{}, checks, std::chrono::milliseconds(0)));
    checks.Join();
  }
  const auto* upToDate = logger_.Find("Agent is up to date");
  ASSERT_NE(upToDate, nullptr);
  EXPECT_EQ(CaptureLogger::FieldOf(*upToDate, "version"), std::string(version::Version));
  EXPECT_EQ(logger_.Find("Updating agent..."), nullptr);

  // Ordered by the report's answer: the update runs in the report's task.
  models::UpdateResponse ordered;
  ordered.AutoUpdate = models::AutoUpdateInfo{true, "1.3.7-next", "1.3.6", "update now"};
  offer(KESTRUNE_NEXT_AGENT_BINARY, true);
  BackgroundChecks checks;
  Updater updater(logger_, machine_, config::kDefaultConfigFile);
  EXPECT_TRUE(runAfterReportUpdate(updater, ordered, checks));
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_TRUE(sameFile(executable_, readFile(KESTRUNE_NEXT_AGENT_BINARY)));
}

}  // namespace
}  // namespace kestrune::update

namespace kestrune::update {
namespace {

// The service under a supervisor without an init system, the real executables, and the real
// watcher started from the backup: a good build stays, one that ends at once under "serve" is
// rolled back, and that version is refused afterwards.
class RollbackE2E : public SelfUpdateE2E {
 protected:
  void SetUp() override {
    SelfUpdateE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    booted("none");
    // Only the supervised service is ever listed and signalled, never another agent here.
    fake("pgrep", "p=$(cat " + dir_.File("service.pid") + ")\n[ -d /proc/$p ] && echo $p || exit 1");
    fake("kill", "kill \"$@\"");
    const std::string loop =
        "while :; do " + executable_ + " serve & echo $! > " + dir_.File("service.pid") + "; wait $!; sleep 0.3; done";
    supervisor_ = ::fork();
    ASSERT_GE(supervisor_, 0);
    if (supervisor_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(supervisor_, supervisor_);
    ASSERT_TRUE(waitFor([] {
      return readFile(runFile("started")).find("version=" + std::string(version::Version) + "\n") != std::string::npos;
    })) << readFile(kLogFile);
  }
  void TearDown() override {
    if (supervisor_ > 0) {
      ::kill(-supervisor_, SIGKILL);
      ::waitpid(supervisor_, nullptr, 0);
    }
    SelfUpdateE2E::TearDown();
  }

  static constexpr const char* kLogFile = "/etc/kestrune/logs/kestrune-agent.log";
  static bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  static bool logged(const std::string& message) { return readFile(kLogFile).find(message) != std::string::npos; }

  utils::Status update(std::chrono::milliseconds watch) {
    Options o;
    o.WatchTimeout = watch;
    return Updater(logger_, machine_, config::kDefaultConfigFile, o).updateAgent();
  }

  pid_t supervisor_ = -1;
};

TEST_F(RollbackE2E, ANewVersionThatStartsIsKept) {
  offer(KESTRUNE_NEXT_AGENT_BINARY);
  const auto updated = update(std::chrono::seconds(60));
  ASSERT_TRUE(updated.Ok()) << updated.Err().Message();
  ASSERT_TRUE(waitFor([] { return logged("Update confirmed: the new version finished its start-up"); }))
      << readFile(kLogFile);
  EXPECT_NE(readFile(runFile("started")).find("version=1.3.7-next\n"), std::string::npos);
  EXPECT_TRUE(sameFile(executable_, readFile(KESTRUNE_NEXT_AGENT_BINARY)));
  EXPECT_FALSE(exists(runFile("update-watch")));
  EXPECT_FALSE(logged("rolling back"));
}

TEST_F(RollbackE2E, ABuildThatEndsAtOnceIsRolledBackAndNotRetried) {
  offer(KESTRUNE_BROKEN_AGENT_BINARY, true, "none", "v1.3.7-broken");
  const auto started = std::chrono::steady_clock::now();
  const auto updated = update(std::chrono::seconds(5));
  ASSERT_TRUE(updated.Ok()) << updated.Err().Message();
  EXPECT_TRUE(sameFile(executable_, readFile(KESTRUNE_BROKEN_AGENT_BINARY)));
  ASSERT_TRUE(waitFor([] { return logged("Rollback finished: the restored version is running"); }))
      << readFile(kLogFile);
  const auto back = std::chrono::steady_clock::now() - started;
  EXPECT_LT(back, std::chrono::seconds(60));
  EXPECT_TRUE(sameFile(executable_, original_));
  EXPECT_TRUE(logged("Update failed to start, rolling back"));
  EXPECT_NE(readFile(kFailedUpdate).find("version=1.3.7-broken\n"), std::string::npos);
  // The restored service says so when it starts.
  ASSERT_TRUE(waitFor([] { return logged("An update did not start and was rolled back"); })) << readFile(kLogFile);
  EXPECT_FALSE(exists(runFile("rolled-back")));

  // Offered again once the update guard has passed: refused before anything is downloaded.
  fs::remove(kUpdateMarker);
  ASSERT_TRUE(http_->Reset().Ok());
  offer(KESTRUNE_BROKEN_AGENT_BINARY, true, "none", "v1.3.7-broken");
  const auto again = update(std::chrono::seconds(5));
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Err().Message().rfind("update refused: version 1.3.7-broken was rolled back after a failed start "
                                        "(version 1.3.7-broken ",
                                        0),
            0u)
      << again.Err().Message();
  EXPECT_TRUE(sameFile(executable_, original_));
  for (const auto& path : requestedPaths()) EXPECT_EQ(path.find("/agent/download"), std::string::npos) << path;
}

}  // namespace
}  // namespace kestrune::update
