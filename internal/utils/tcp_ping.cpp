/*
 * Finds out whether a TCP connection can be opened, with name lookup and connecting under one
 * deadline. TcpPing fixes the deadline once, waits for resolve to deliver the address list, then
 * tries the addresses in order through connectBefore until one connects or the time is up.
 */
#include "internal/utils/tcp_ping.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace kestrune::utils {
namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  std::string Host;
  std::string Port;
};

// Held by both the caller and the lookup thread; whichever lets go last frees the address list. mu
// guards the fields until finished is set. Nothing writes them after that, so TcpPing reads them
// without the lock.
struct Resolution {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  addrinfo* result = nullptr;
  int status = 0;
  ~Resolution() {
    if (result != nullptr) ::freeaddrinfo(result);
  }
};

// getaddrinfo cannot be bounded, so it runs on a thread of its own that may outlive us.
std::shared_ptr<Resolution> resolve(const Endpoint& endpoint, Clock::time_point deadline) {
  auto resolution = std::make_shared<Resolution>();
  // Starting a thread can fail (std::system_error when the process is out of threads): the
  // host then counts as unreachable rather than ending the agent.
  try {
    // Both captures are copies, since the thread may still be running after the caller has given
    // up and returned.
    std::thread([resolution, endpoint] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* result = nullptr;
      // Without AI_PASSIVE in the hints, a null host gives the loopback address.
      const int status = ::getaddrinfo(endpoint.Host.empty() ? nullptr : endpoint.Host.c_str(), endpoint.Port.c_str(),
                                       &hints, &result);
      std::lock_guard<std::mutex> lock(resolution->mu);
      resolution->result = result;
      resolution->status = status;
      resolution->finished = true;
      resolution->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(resolution->mu);
  if (!resolution->done.wait_until(lock, deadline, [&] { return resolution->finished; })) return nullptr;
  return resolution;
}

bool connectBefore(const addrinfo& address, Clock::time_point deadline) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return false;
  bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    while (true) {
      // Worked out anew each round, so a wait interrupted by a signal does not extend the
      // deadline. A rest below one millisecond is cut to 0 and ends the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      int error = 0;
      socklen_t length = sizeof error;
      // Being writable only means the attempt is over; SO_ERROR tells success (0) from a failure
      // such as a refused connection.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      break;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

bool TcpPing(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto resolution = resolve(Endpoint{host, port}, deadline);
  if (resolution == nullptr || resolution->status != 0) return false;
  for (const addrinfo* address = resolution->result; address != nullptr; address = address->ai_next) {
    if (Clock::now() >= deadline) return false;
    if (connectBefore(*address, deadline)) return true;
  }
  return false;
}

}  // namespace kestrune::utils
