/*
 * Answers kernel queries from values a test has stored, in place of the machine's own. The setters
 * fill the optionals and maps without locking, so they belong before the first query; the mutex
 * covers just the running count and the call records. A query holds a CallGuard from its first
 * line to its return, and the destructor waits until no such guard is left.
 */
#include "internal/system/testing/testing.h"

#include "internal/system/deadline.h"

#include <arpa/inet.h>

#include <thread>

namespace kestrune::system {

FakeKernel::~FakeKernel() {
  // A query posted before its deadline passed may not have reached this fake yet.
  waitForQueries();
  std::unique_lock<std::mutex> lock(mu_);
  // A guard still alive means a worker may be reading the maps, which are destroyed right after
  // this wait.
  idle_.wait(lock, [this] { return running_ == 0; });
}

void FakeKernel::SetUname(UnameInfo info) { uname_ = std::move(info); }
void FakeKernel::SetHostname(std::string name) { hostname_ = std::move(name); }
void FakeKernel::SetStatfs(std::string path, StatfsInfo info) { statfs_.insert_or_assign(std::move(path), info); }
void FakeKernel::FailStatfs(std::string path, std::string message) {
  statfs_.insert_or_assign(std::move(path), utils::Error(std::move(message)));
}
void FakeKernel::SetInterfaces(std::vector<InterfaceInfo> interfaces) { interfaces_ = std::move(interfaces); }
void FakeKernel::FailInterfaces(std::string message) { interfaces_ = utils::Error(std::move(message)); }
void FakeKernel::SetAddresses(std::string name, std::vector<InterfaceAddress> addresses) {
  addresses_.insert_or_assign(std::move(name), std::move(addresses));
}
void FakeKernel::FailAddresses(std::string name, std::string message) {
  addresses_.insert_or_assign(std::move(name), utils::Error(std::move(message)));
}

// Answers are built before the guard ends the call, so the destructor cannot run under them.
class FakeKernel::CallGuard {
 public:
  explicit CallGuard(FakeKernel& kernel) : kernel_(kernel) { kernel_.enter(); }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  ~CallGuard() { kernel_.leave(); }

 private:
  FakeKernel& kernel_;
};

void FakeKernel::enter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
  }
  // The sleep is outside the mutex, so delayed calls overlap instead of queueing, yet each is
  // already counted and holds off the destructor.
  if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
}

void FakeKernel::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  // Notified with the mutex held: the destructor cannot then leave its wait, and destroy idle_,
  // before this call is done with it.
  idle_.notify_all();
}

utils::Result<UnameInfo> FakeKernel::Uname() {
  const CallGuard guard(*this);
  if (!uname_) return utils::Error("uname: not set");
  return *uname_;
}

utils::Result<std::string> FakeKernel::Hostname() {
  const CallGuard guard(*this);
  if (!hostname_) return utils::Error("gethostname: not set");
  return *hostname_;
}

utils::Result<StatfsInfo> FakeKernel::Statfs(const std::string& path) {
  const CallGuard guard(*this);
  {
    // Recorded before the lookup, so paths whose answer is a failure are listed too.
    std::lock_guard<std::mutex> lock(mu_);
    statfsCalls_.push_back(path);
  }
  const auto found = statfs_.find(path);
  if (found == statfs_.end())
    return utils::Error("statfs " + path + ": No such file or directory", utils::ErrorKind::NotFound);
  return found->second;
}

InterfaceList FakeKernel::Interfaces() {
  const CallGuard guard(*this);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++interfacesCalls_;
  }
  if (!interfaces_) return utils::Error("netlink: not set");
  if (!interfaces_->Ok()) return interfaces_->Err();
  // The addresses are filled into a copy, so the stored list stays as the test set it.
  std::vector<InterfaceInfo> interfaces = interfaces_->Value();
  for (auto& interface : interfaces) {
    const auto found = addresses_.find(interface.Name);
    if (found == addresses_.end()) continue;
    if (found->second.Ok()) {
      interface.Addresses = found->second.Value();
    } else {
      // The failure stays with this one interface; the list as a whole still succeeds.
      interface.AddressesListed = found->second.Err();
    }
  }
  return interfaces;
}

int FakeKernel::InterfacesCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return interfacesCalls_;
}

std::vector<std::string> FakeKernel::StatfsCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return statfsCalls_;
}

InterfaceAddress ParseTestAddress(const std::string& text, std::optional<int> prefix) {
  InterfaceAddress address;
  address.PrefixLength = prefix;
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) {
    address.IP.assign(buffer, buffer + 4);
  } else if (::inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    address.IP.assign(buffer, buffer + 16);
  }
  return address;
}

}  // namespace kestrune::system
