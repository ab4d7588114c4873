/*
 * Checks the WebSocket client against a loopback TCP server whose replies are scripted byte by
 * byte. A server thread accepts one connection, collects the upgrade request up to its blank line
 * and passes it to the script, while the test thread dials and compares the error text or message
 * it gets. Scripts that send something then sit in waitForClose, so that the client is the one to
 * end the connection and a premature end of stream cannot hide the result under test. URL parsing
 * is tested on its own, without a socket.
 */
#include "internal/client/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace kestrune::client {
namespace {

using namespace std::chrono_literals;

// The accept key a real server derives from the client's key.
std::string acceptKey(const std::string& key) {
  // RFC 6455 fixes this GUID. It is appended to the key's Base64 text as sent; the key is not
  // decoded first.
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The 20 digest bytes become 28 characters, and EVP_EncodeBlock adds a NUL that n does not
  // count.
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The search is case-sensitive and needs exactly one space after the colon; a header that is not
// found gives an empty string.
std::string headerValue(const std::string& request, const std::string& name) {
  const auto at = request.find(name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  return request.substr(start, request.find("\r\n", start) - start);
}

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer show
// up as a failed send instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A server on loopback that answers one connection with what the script sends, given the
// client's upgrade request; the connection is closed when the script returns.
class HostileServer {
 public:
  using Script = std::function<void(int fd, const std::string& request)>;

  explicit HostileServer(Script script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // Port 0 lets the kernel choose a free port, which getsockname reads back. Listening starts
    // before the constructor returns, so a client may connect before the thread reaches accept.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        // If the client leaves early, the script still runs, with the partial request.
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      script(fd, request);
      ::close(fd);
    });
  }
  ~HostileServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown before this wakes a thread still blocked in accept. The join then waits for the
    // script to end, so the client has to be gone by then or the script runs into its own wait
    // limit.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/v1/agents/ws"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each line in extra must bring its own CRLF, because the blank line that ends the headers follows
// directly.
std::string switching(const std::string& request, const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         acceptKey(headerValue(request, "Sec-WebSocket-Key")) + "\r\n" + extra + "\r\n";
}

// Waits until the client has gone (or the wait limit of the socket passes).
void waitForClose(int fd) {
  // Ten seconds for each recv, not in total; a time-out returns -1 and ends the loop just as a
  // close does.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char chunk[4096];
  while (::recv(fd, chunk, sizeof(chunk), 0) > 0) {}
}

DialOptions options() {
  DialOptions o;
  o.HandshakeTimeout = 20s;
  return o;
}

TEST(ParseWebSocketURL, GivesWhatTheDialNeeds) {
  struct Case {
    std::string url;
    bool ok;
    WebSocketURL want;
  };
  // In the HTTPS case the host ends at the first colon, the empty port falls back to 443, and the
  // rest, from the two slashes on, is the target.
  const std::vector<Case> cases = {
      {"wss://k.example.com/api/v1/agents/ws", true, {true, "k.example.com", "443", "/api/v1/agents/ws"}},
      {"ws://k.example.com:8080/x?y=1#frag", true, {false, "k.example.com", "8080", "/x?y=1"}},
      {"ws://[::1]:81/p", true, {false, "::1", "81", "/p"}},
      {"ws://user@h", true, {false, "h", "80", "/"}},
      {"wss://HTTPS://k.example.com/api/v1/agents/ws",
       true,
       {true, "HTTPS", "443", "//k.example.com/api/v1/agents/ws"}},
      {"ws://:80/", false, {}},
      {"ws://h:8o/", false, {}},
      {"http://h/", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parseWebSocketURL(c.url);
    // ASSERT leaves the test on a mismatch, so Value below is reached only for a URL that parsed.
    ASSERT_EQ(parsed.Ok(), c.ok) << (parsed.Ok() ? "" : parsed.Err().Message());
    if (!c.ok) continue;
    EXPECT_EQ(parsed.Value().Secure, c.want.Secure);
    EXPECT_EQ(parsed.Value().Host, c.want.Host);
    EXPECT_EQ(parsed.Value().Port, c.want.Port);
    EXPECT_EQ(parsed.Value().Target, c.want.Target);
  }
}

TEST(WebSocketHandshake, AnswersTheAgentCannotSpeakFailTheDialWithTheirReason) {
  struct Case {
    const char* name;
    HostileServer::Script script;
    std::string error;
  };
  // The script that sends nothing returns at once. The server has read the whole request by then,
  // so its close reaches the client as an ordinary end of stream.
  const std::vector<Case> cases = {
      {"an extension that was not offered",
       [](int fd, const std::string& request) {
         sendAll(fd, switching(request, "Sec-WebSocket-Extensions: permessage-deflate\r\n"));
         waitForClose(fd);
       },
       "websocket: the server chose an extension that was not offered: permessage-deflate"},
      {"a subprotocol that was not offered",
       [](int fd, const std::string& request) {
         sendAll(fd, switching(request, "Sec-WebSocket-Protocol: chat\r\n"));
         waitForClose(fd);
       },
       "websocket: the server chose a subprotocol that was not offered: chat"},
      {"closed before any answer", [](int, const std::string&) {}, "websocket: no handshake answer: end of stream"},
      // The announced body never comes: a client that read it would wait for the time limit.
      {"a refusal whose body is never read",
       [](int fd, const std::string&) {
         sendAll(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 4000000\r\n\r\nno");
         waitForClose(fd);
       },
       "websocket: bad handshake (HTTP status 401)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server takes one connection, so each case needs its own.
    HostileServer server(c.script);
    auto dialed = WebSocket::Dial(server.URL(), {}, options());
    ASSERT_FALSE(dialed.Ok());
    EXPECT_EQ(dialed.Err().Message(), c.error);
  }
}

TEST(WebSocketHandshake, AnAcceptedUpgradeStillWorks) {
  // The frame goes out in the same write as the 101 answer, so the client may receive both
  // together and must keep what follows the headers for its first Read.
  HostileServer server([](int fd, const std::string& request) {
    // An unmasked text frame "hi".
    sendAll(fd, switching(request) + std::string("\x81\x02hi", 4));
    waitForClose(fd);
  });
  auto dialed = WebSocket::Dial(server.URL(), {}, options());
  ASSERT_TRUE(dialed.Ok()) << dialed.Err().Message();
  auto message = dialed.Value()->Read(1024);
  ASSERT_TRUE(message.Ok()) << message.Err().Message();
  EXPECT_EQ(message.Value().Data, "hi");
}

TEST(WebSocketFrames, ALengthWithTheTopBitSetEndsTheConnectionBeforeItsPayload) {
  HostileServer server([](int fd, const std::string& request) {
    // 0x81 is a final text frame; 0x7f, an unmasked length of 127, announces the real length in
    // the next eight bytes.
    std::string frame("\x81\x7f", 2);
    // Big-endian 2^63 + 16, where RFC 6455 requires the top bit to be zero. The explicit count is
    // needed because the literal contains NUL bytes.
    frame += std::string("\x80\x00\x00\x00\x00\x00\x00\x10", 8);
    sendAll(fd, switching(request) + frame);
    // A client that took the length would wait for payload bytes and never leave.
    waitForClose(fd);
  });
  auto dialed = WebSocket::Dial(server.URL(), {}, options());
  ASSERT_TRUE(dialed.Ok()) << dialed.Err().Message();
  dialed.Value()->SetReadLimit(30s);
  auto message = dialed.Value()->Read(1 << 20);
  ASSERT_FALSE(message.Ok());
  // The exact text tells the range check from a time-out or an end of stream. The length is also
  // above maxSize, yet it must not come back as an Oversize message.
  EXPECT_EQ(message.Err().Message(), "read: websocket: frame length out of range");
}

}  // namespace
}  // namespace kestrune::client
