#pragma once

// A Kernel fed by the test, for the facility and the collectors built on it, and the machine
// a test runs its code on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/system/kernel.h"
#include "internal/system/machine.h"

namespace kestrune::system {

// Unset answers fail: Uname, Hostname and Interfaces with "not set", a statfs of a path
// without an answer with ENOENT's text (NotFound), as for a vanished mount point, and the
// addresses of an unknown interface with an empty list. Set everything before the first call.
class FakeKernel : public Kernel {
 public:
  // Waits for calls that outlived their deadline, so their worker threads never see a
  // destroyed fake.
  ~FakeKernel() override;

  void SetUname(UnameInfo info);
  void SetHostname(std::string name);
  void SetStatfs(std::string path, StatfsInfo info);
  void FailStatfs(std::string path, std::string message);
  void SetInterfaces(std::vector<InterfaceInfo> interfaces);
  void FailInterfaces(std::string message);
  void SetAddresses(std::string name, std::vector<InterfaceAddress> addresses);
  void FailAddresses(std::string name, std::string message);
  // Every call first sleeps this long.
  void SetDelay(std::chrono::milliseconds delay) { delay_ = delay; }

  utils::Result<UnameInfo> Uname() override;
  utils::Result<std::string> Hostname() override;
  utils::Result<StatfsInfo> Statfs(const std::string& path) override;
  // The interfaces set, each with the addresses set for its name (or that failure).
  InterfaceList Interfaces() override;
  int InterfacesCalls() const;

  // The statfs paths asked for, in order.
  std::vector<std::string> StatfsCalls() const;

 private:
  class CallGuard;
  void enter();
  void leave();

  std::optional<UnameInfo> uname_;
  std::optional<std::string> hostname_;
  std::map<std::string, utils::Result<StatfsInfo>> statfs_;
  std::optional<utils::Result<std::vector<InterfaceInfo>>> interfaces_;
  std::map<std::string, utils::Result<std::vector<InterfaceAddress>>> addresses_;
  std::chrono::milliseconds delay_{0};

  mutable std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  std::vector<std::string> statfsCalls_;
  int interfacesCalls_ = 0;
};

// An address record for tests: "192.0.2.1" or "2001:db8::1", with a prefix length.
InterfaceAddress ParseTestAddress(const std::string& text, std::optional<int> prefix = 24);

// An environment of exactly these variables.
inline std::function<std::string(const std::string&)> EnvironmentOf(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) {
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  };
}

// A test's machine over its host and kernel: the waits skipped, an exit recorded in exits (when
// given) instead of ending the process, executable (a host path) as the running program, an
// environment without variables, and no memory handed back.
inline Machine TestMachine(utils::Host& host, Kernel& kernel, std::string executable,
                           std::vector<int>* exits = nullptr) {
  return Machine{host,
                 kernel,
                 [](std::chrono::milliseconds) {},
                 [exits](int status) {
                   if (exits != nullptr) exits->push_back(status);
                 },
                 [executable = std::move(executable)] { return utils::Result<std::string>(executable); },
                 EnvironmentOf({}),
                 [] {}};
}

}  // namespace kestrune::system
