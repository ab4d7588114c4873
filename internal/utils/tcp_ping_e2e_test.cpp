/*
 * Checks TcpPing against real loopback sockets: a listener of each address family must be reached,
 * and a port whose listener has been closed must not. Listener lets the system choose the port, so
 * the tests rely on no fixed number.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "internal/utils/tcp_ping.h"

namespace kestrune::utils {
namespace {

// A listening loopback socket of one address family; Port() is empty when the family is
// missing here.
class Listener {
 public:
  explicit Listener(int family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Zeroed storage leaves the port at 0, which makes bind pick a free one; getsockname below
    // then reads back which.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    }
    // Listening is enough for a client to connect, because the kernel completes the handshake
    // without a call to accept.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    const in_port_t port = family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(address).sin_port;
    port_ = std::to_string(ntohs(port));
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

TEST(TcpPing, ReachesLoopbackOfEitherFamily) {
  struct Case {
    const char* host;
    int family;
  };
  for (const Case& c : {Case{"127.0.0.1", AF_INET}, Case{"::1", AF_INET6}}) {
    SCOPED_TRACE(c.host);
    const Listener listener(c.family);
    if (listener.Port().empty()) {
      // Leaves the whole test, not just this round; IPv4 comes first, so it has been checked when
      // a missing ::1 skips.
      GTEST_SKIP() << "no loopback for " << c.host;
    }
    EXPECT_TRUE(TcpPing(c.host, listener.Port(), std::chrono::seconds(5)));
  }
}

TEST(TcpPing, ClosedPortIsUnreachable) {
  std::string port;
  {
    // The inner scope closes the socket before the ping and keeps only its port number.
    const Listener gone(AF_INET);
    port = gone.Port();
  }
  ASSERT_FALSE(port.empty());
  EXPECT_FALSE(TcpPing("127.0.0.1", port, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kestrune::utils
