/*
 * Runs a private dockerd and drives it through the docker command line. Start checks the host,
 * makes a directory under /tmp and calls launch, which spawns the process and polls it until it
 * answers a ping. The directory lasts until the destructor, so Restart comes back to the same data
 * and socket. pid_ carries the state between calls: above 0 while a child has still to be reaped,
 * negative otherwise. ImportBusybox has to run before RunsContainers, which uses its image.
 */
#include "internal/integrations/docker/testing/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/integrations/docker/engine.h"
#include "internal/utils/host.h"
#include "internal/utils/process.h"
#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"

namespace kestrune::docker::testing {
namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";
constexpr const char* kCLI = "/usr/bin/docker";
constexpr const char* kBusybox = "/bin/busybox";

// Returns the last lines of a log for an error message. With 12 lines and a limit of 5 it starts
// at index 7; with fewer lines than the limit it starts at 0, as the unsigned subtraction would
// wrap. An unreadable file gives an empty string.
std::string tail(const std::string& file, std::size_t lines) {
  std::ifstream in(file);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string text;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) text += all[i] + "\n";
  return text;
}

}  // namespace

utils::Result<std::unique_ptr<DockerDaemon>> DockerDaemon::Start() {
  if (::geteuid() != 0) return utils::Error("a Docker daemon needs root");
  for (const char* program : {kDockerd, kCLI, "/usr/bin/containerd", kBusybox}) {
    if (::access(program, X_OK) != 0) return utils::Error(std::string(program) + " is not installed");
  }
  std::string pattern = "/tmp/kdk-XXXXXX";  // short: the socket path must fit sun_path
  if (::mkdtemp(pattern.data()) == nullptr) return utils::Error("cannot make a directory for the daemon");
  std::unique_ptr<DockerDaemon> daemon(new DockerDaemon());
  daemon->dir_ = pattern;
  daemon->socket_ = pattern + "/s";
  // On failure the unique_ptr runs the destructor, which stops a child still running and removes
  // the directory. The error already holds its own copy of the log lines by then.
  if (auto started = daemon->launch(); !started.Ok()) return started.Err();
  return daemon;
}

utils::Status DockerDaemon::launch() {
  const std::string log = dir_ + "/dockerd.log";
  const std::vector<std::string> args = {kDockerd,
                                         "--data-root",
                                         dir_ + "/data",
                                         "--exec-root",
                                         dir_ + "/exec",
                                         "--host",
                                         Host(),
                                         "--pidfile",
                                         dir_ + "/dockerd.pid",
                                         "--storage-driver=vfs",
                                         "--iptables=false",
                                         "--ip6tables=false",
                                         "--bridge=none",
                                         "--log-level=warn",
                                         "--shutdown-timeout=1"};
  // In a /run of its own: containerd's shims put their sockets under /run/containerd whatever
  // the daemon's roots, and a host's own containerd there would be used instead of the daemon's.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  pid_ = utils::SpawnWithPrivateState(args, env, log);
  if (pid_ < 0) return utils::Error("cannot start dockerd: " + utils::ErrnoText(errno));

  auto engine = EngineClient::New(Environment{Host(), "", "", "", ""}, "");
  if (!engine.Ok()) return engine.Err();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Reaps a child that has already exited, so a bad start is reported at once and not after 60
    // s. pid_ is cleared because the number may go to another process, which Stop would then
    // signal.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return utils::Error("dockerd exited at start: " + tail(log, 5));
    }
    if (engine.Value()->Ping(utils::Context::Background(), std::chrono::seconds(2)).Ok()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)Stop();
  return utils::Error("dockerd did not answer within 60 s: " + tail(log, 5));
}

utils::Status DockerDaemon::Stop() {
  // Makes a second Stop, or one after a failed start, do nothing; ::kill with 0 or -1 would signal
  // whole groups of processes.
  if (pid_ <= 0) return {};
  // The daemon would give each running container 10 s to stop by itself; busybox sleep as
  // the first process ignores the terminate signal, so kill them first.
  if (auto running = CLI({"ps", "-q"}); running.Ok()) {
    // ps -q prints one ID per line. With none running the list holds just the word kill, and
    // docker kill without an ID is an error, so the call is skipped.
    std::vector<std::string> kill = {"kill"};
    std::istringstream ids(running.Value());
    for (std::string id; ids >> id;) kill.push_back(id);
    if (kill.size() > 1) (void)CLI(kill);
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return utils::Error("dockerd did not stop within 15 s and was killed");
}

utils::Status DockerDaemon::Restart() {
  // This also gives up when Stop had to kill the daemon. pid_ is -1 by then, so a further Restart
  // would go on to launch.
  if (auto stopped = Stop(); !stopped.Ok()) return stopped;
  return launch();
}

DockerDaemon::~DockerDaemon() {
  (void)Stop();
  // The daemon leaves its default network namespace mounted under the exec root.
  ::umount2((dir_ + "/exec/netns/default").c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

utils::Result<std::string> DockerDaemon::CLI(const std::vector<std::string>& args) const {
  // -H is a global option, so it goes ahead of the subcommand; it also wins over a DOCKER_HOST in
  // the environment.
  std::vector<std::string> all = {"-H", Host()};
  all.insert(all.end(), args.begin(), args.end());
  utils::SystemRunner runner;
  return runner.Output(kCLI, all, std::chrono::milliseconds(60000));
}

utils::Status DockerDaemon::ImportBusybox() const {
  const std::string root = dir_ + "/busybox-root";
  std::error_code error;
  std::filesystem::create_directories(root + "/bin", error);
  std::filesystem::copy_file(kBusybox, root + "/bin/busybox", std::filesystem::copy_options::overwrite_existing, error);
  if (error) return utils::Error("cannot copy busybox: " + error.message());
  // busybox picks its applet from the name it was called by. The link result is not looked at, so
  // links left by an earlier import do not fail this one.
  for (const char* applet : {"sh", "sleep", "true"}) {
    std::filesystem::create_symlink("busybox", root + "/bin/" + applet, error);
  }
  utils::SystemRunner runner;
  const std::string archive = dir_ + "/busybox.tar";
  if (auto packed = runner.Run("tar", {"-C", root, "-cf", archive, "."}); !packed.Ok()) return packed;
  if (auto imported = CLI({"import", archive, "local/busybox:1.35"}); !imported.Ok()) return imported.Err();
  if (auto tagged = CLI({"tag", "local/busybox:1.35", "local/busybox:stable"}); !tagged.Ok()) return tagged.Err();
  return {};
}

utils::Status DockerDaemon::RunsContainers() const {
  utils::SystemRunner runner;
  // Exec is used here and not CLI, to tell a non-zero exit from a failure to run docker at all;
  // ToStdout puts the error output into the text quoted below.
  auto ran = runner.Exec(kCLI, {"-H", Host(), "run", "--rm", "--network", "none", "local/busybox:1.35", "true"},
                         utils::ExecOptions(std::chrono::milliseconds(60000), utils::StderrMode::ToStdout));
  if (!ran.Ok()) return utils::Wrap("docker run", ran.Err());
  if (ran.Value().ExitStatus == 0) return {};
  return utils::Error("this host cannot start containers: docker run exited with " +
                      std::to_string(ran.Value().ExitStatus) + ": " +
                      std::string(utils::TrimSpace(ran.Value().Stdout)));
}

utils::Result<std::string> DockerDaemon::CycleContainer(const std::string& name) const {
  // Each step needs the state left by the one before: stop needs the second start, because kill
  // has ended the container.
  for (const auto& step : std::vector<std::vector<std::string>>{{"start", name},
                                                                {"pause", name},
                                                                {"unpause", name},
                                                                {"kill", name},
                                                                {"start", name},
                                                                {"stop", "-t", "1", name},
                                                                {"rm", name}}) {
    if (auto done = CLI(step); !done.Ok()) return utils::Wrap(step[0] + " " + name, done.Err());
  }
  // Rounds up to the next whole second: at 100.9 time() gives 100 and until is 101, later than the
  // last event. The 1.1 s sleep outlasts the added second, so until has passed on return.
  std::string until = std::to_string(::time(nullptr) + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  return until;
}

}  // namespace kestrune::docker::testing
