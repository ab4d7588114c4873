#pragma once

// A network namespace of its own for the tests and benchmarks that need many real links.
// Needs root and the ip tool; Error() says why a namespace could not be made. The namespace's
// name lives under /run/netns of a /run private to this process (and the ip it runs).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal/utils/host.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::network::testing {

// Gives this process a mount namespace of its own whose /run is an overlay over the host's: the
// host's /run stays readable (resolv.conf may point into it) and is never written. Made once,
// before the first namespace, while the process has a single thread. Empty when it is there.
inline const std::string& PrivateRun() {
  struct Overlay {
    utils::TempDir layers;
    std::string error;
    Overlay() {
      layers.Mkdir("upper");
      layers.Mkdir("work");
      const std::string options = "lowerdir=/run,upperdir=" + layers.File("upper") + ",workdir=" + layers.File("work");
      if (::unshare(CLONE_NEWNS) != 0) {
        error = std::string("unshare: ") + std::strerror(errno);
      } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = std::string("private mounts: ") + std::strerror(errno);
      } else if (::mount("overlay", "/run", "overlay", 0, options.c_str()) != 0) {
        error = std::string("overlay on /run: ") + std::strerror(errno);
      }
    }
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;
    ~Overlay() {
      if (error.empty()) ::umount2("/run", MNT_DETACH);
    }
  };
  static const Overlay overlay;
  return overlay.error;
}

class TestNamespace {
 public:
  explicit TestNamespace(const std::string& tag) : name_("kestrune-" + tag + "-" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      error_ = "needs root";
      return;
    }
    if (!runner_.LookPath("ip")) {
      error_ = "no ip tool";
      return;
    }
    if (!PrivateRun().empty()) {
      error_ = "a private /run: " + PrivateRun();
      return;
    }
    (void)runner_.Run("ip", {"netns", "del", name_});  // left over from a killed run
    if (auto added = runner_.Run("ip", {"netns", "add", name_}); !added.Ok()) {
      error_ = "ip netns add: " + added.Err().Message();
      return;
    }
    created_ = true;
  }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;
  ~TestNamespace() {
    Leave();
    if (created_) (void)runner_.Run("ip", {"netns", "del", name_});
  }

  const std::string& Name() const { return name_; }
  // Empty when the namespace exists.
  const std::string& Error() const { return error_; }

  // Runs ip commands (one per line, without "ip") in the namespace in one ip process.
  utils::Status Batch(const std::string& commands) {
    dir_.Write("/batch", commands);
    return runner_.Run("ip", {"-n", name_, "-batch", dir_.File("/batch")});
  }
  // An ip command's output in the namespace.
  utils::Result<std::string> Ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", name_});
    return runner_.Output("ip", args);
  }

  // Moves the calling thread into the namespace, until Leave.
  bool Enter() {
    if (!created_ || original_ >= 0) return false;
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!entered) Leave();
    return entered;
  }
  void Leave() {
    if (original_ < 0) return;
    (void)::setns(original_, CLONE_NEWNET);
    ::close(original_);
    original_ = -1;
  }

 private:
  std::string name_;
  std::string error_;
  bool created_ = false;
  int original_ = -1;
  utils::SystemRunner runner_;
  utils::TempDir dir_;
};

// ip batch lines for pairs veth pairs "va<i>"/"vb<i>", left down (so no IPv6 link-local
// address appears while the test reads), each end with one IPv4 address.
inline std::string VethPairs(int pairs) {
  std::string batch;
  for (int i = 0; i < pairs; ++i) {
    const std::string n = std::to_string(i);
    const std::string net = std::to_string(i / 250) + "." + std::to_string(i % 250);
    batch += "link add va" + n + " type veth peer name vb" + n + "\n";
    batch += "addr add 10." + net + ".1/24 dev va" + n + "\n";
    batch += "addr add 10." + net + ".2/24 dev vb" + n + "\n";
  }
  return batch;
}

}  // namespace kestrune::network::testing
