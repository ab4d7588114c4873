#include "internal/client/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/crypto/base64.h"
#include "internal/transfer/transfer.h"
#include "internal/transfer/trust.h"
#include "internal/transfer/url.h"
#include "internal/utils/lines.h"

namespace kestrune::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

namespace {

// A completion handler behind one concrete type, so that the TCP and TLS operations below are
// compiled once, not once per operation of the WebSocket and HTTP code above them.
class ErasedHandler {
 public:
  template <typename Handler, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, ErasedHandler>>>
  explicit ErasedHandler(Handler&& handler)
      : call_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}
  void operator()(ErrorCode ec, std::size_t n) {
    auto call = std::move(call_);
    call->Call(ec, n);
  }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void Call(ErrorCode ec, std::size_t n) = 0;
  };
  template <typename Handler>
  struct Holder : Callable {
    explicit Holder(Handler&& h) : handler(std::move(h)) {}
    void Call(ErrorCode ec, std::size_t n) override { handler(ec, n); }
    Handler handler;
  };
  std::unique_ptr<Callable> call_;
};

// A TCP socket with TLS on top or not, decided at run time, so that one WebSocket stream type
// serves both schemes (each stream type costs its own copy of the protocol code). A read or
// write may move fewer bytes than offered, so only the first buffers are passed on.
class Transport {
 public:
  using executor_type = tcp::socket::executor_type;
  using TLSStream = net::ssl::stream<tcp::socket&>;

  explicit Transport(net::io_context& ioc) : socket_(ioc) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& Socket() { return socket_; }
  void StartTLS(net::ssl::context& context) { tls_ = std::make_unique<TLSStream>(socket_, context); }
  TLSStream* TLS() { return tls_.get(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() != 0) break;
    }
    readSome(first, ErasedHandler(std::forward<Handler>(handler)));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    WriteBuffers pieces;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && pieces.count < pieces.parts.size(); ++it) {
      pieces.parts[pieces.count++] = *it;
    }
    writeSome(pieces, ErasedHandler(std::forward<Handler>(handler)));
  }

  void Shut() {
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // While the opening handshake runs, the answer's status line is read as it arrives: an answer
  // other than 101 ends the handshake there, so its body is never read.
  void WatchStatus() {
    watch_ = true;
    statusLine_.clear();
    header_.clear();
    answered_ = false;
    declined_ = 0;
  }
  void StopWatching() { watch_ = false; }
  // Whether a whole status line arrived, and its code when it was not 101.
  bool Answered() const { return answered_; }
  unsigned Declined() const { return declined_; }
  // The Retry-After value of a declined upgrade, empty when it has none.
  std::string DeclinedRetryAfter() const;

 private:
  struct WriteBuffers {
    std::array<net::const_buffer, 8> parts;
    std::size_t count = 0;
    const net::const_buffer* begin() const { return parts.data(); }
    const net::const_buffer* end() const { return parts.data() + count; }
  };
  void readSome(net::mutable_buffer buffer, ErasedHandler handler);
  void writeSome(const WriteBuffers& buffers, ErasedHandler handler);
  bool watchStatus(const char* data, std::size_t n);

  tcp::socket socket_;
  std::unique_ptr<TLSStream> tls_;
  bool watch_ = false;
  bool answered_ = false;
  unsigned declined_ = 0;
  std::string statusLine_;
  std::string header_;  // of a declined upgrade, after its status line
};

// A status line is short; one longer than this is left to the HTTP parser to refuse.
constexpr std::size_t kMaxStatusLine = 1024;
// The header fields of a declined upgrade are read this far for its Retry-After.
constexpr std::size_t kMaxDeclinedHeader = 16 * 1024;

// True when the read must end here: the upgrade was declined and its header fields are in.
bool Transport::watchStatus(const char* data, std::size_t n) {
  std::string_view bytes(data, n);
  if (declined_ == 0) {
    const auto newline = bytes.find('\n');
    statusLine_.append(bytes.substr(0, std::min(newline, kMaxStatusLine)));
    if (newline == std::string_view::npos) {
      if (statusLine_.size() >= kMaxStatusLine) watch_ = false;
      return false;
    }
    answered_ = true;
    // "HTTP/1.1 101 Switching Protocols": the code is the three digits after the first space.
    const auto space = statusLine_.find(' ');
    unsigned code = 0;
    if (space != std::string::npos && statusLine_.size() >= space + 4) {
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = statusLine_[i];
        if (c < '0' || c > '9') {
          watch_ = false;
          return false;
        }
        code = code * 10 + static_cast<unsigned>(c - '0');
      }
    }
    if (code == 0 || code == 101) {
      watch_ = false;
      return false;
    }
    declined_ = code;
    bytes.remove_prefix(newline + 1);
  }
  // The answer's body is never read: the header fields end at the first empty line.
  header_.append(bytes.substr(0, kMaxDeclinedHeader - std::min(header_.size(), kMaxDeclinedHeader)));
  const bool ended = header_.starts_with("\r\n") || header_.starts_with("\n") ||
                     header_.find("\n\r\n") != std::string::npos || header_.find("\n\n") != std::string::npos;
  if (!ended && header_.size() < kMaxDeclinedHeader) return false;
  watch_ = false;
  return true;
}

std::string Transport::DeclinedRetryAfter() const {
  std::string_view rest = header_;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (utils::ToLower(utils::TrimSpace(line.substr(0, colon))) == "retry-after") {
      return std::string(utils::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

void Transport::readSome(net::mutable_buffer buffer, ErasedHandler handler) {
  if (watch_) {
    handler = ErasedHandler([this, buffer, inner = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
      if (!ec && watch_ && watchStatus(static_cast<const char*>(buffer.data()), n)) ec = net::error::connection_aborted;
      inner(ec, n);
    });
  }
  if (tls_) {
    tls_->async_read_some(buffer, std::move(handler));
  } else {
    socket_.async_read_some(buffer, std::move(handler));
  }
}

void Transport::writeSome(const WriteBuffers& buffers, ErasedHandler handler) {
  if (tls_) {
    tls_->async_write_some(buffers, std::move(handler));
  } else {
    socket_.async_write_some(buffers, std::move(handler));
  }
}

// The stream calls these when it ends the connection itself (after the peer's close frame or a
// protocol error). The agent never needs the TLS close_notify: the TCP connection just ends.
void beast_close_socket(Transport& transport) { transport.Shut(); }

template <typename Handler>
void async_teardown(beast::role_type, Transport& transport, Handler&& handler) {
  transport.Shut();
  net::post(transport.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(ErrorCode{}); });
}

bool isIPAddress(const std::string& host) {
  ErrorCode ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// "host:port" as it goes into a Host header or a CONNECT line.
std::string hostPort(const std::string& host, const std::string& port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

// How the channel reaches a proxy: an HTTP CONNECT tunnel, or SOCKS5 with the target's name
// looked up here (socks5://) or by the proxy (socks5h://).
enum class ProxyKind { HTTP, SOCKS5, SOCKS5Hostname };

// An empty port stands for the scheme's default.
bool decimalPort(std::string_view port) {
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct ProxyTarget {
  ProxyKind Kind = ProxyKind::HTTP;
  std::string Host;
  std::string Port;
  std::string UserInfo;  // "user:password" as the URL has it, or empty
};

utils::Result<ProxyTarget> parseProxyURL(const std::string& url) {
  const std::string scheme = transfer::URLScheme(url);
  ProxyTarget target;
  if (scheme.empty() || scheme == "http") {
    target.Kind = ProxyKind::HTTP;
  } else if (scheme == "socks5") {
    target.Kind = ProxyKind::SOCKS5;
  } else if (scheme == "socks5h") {
    target.Kind = ProxyKind::SOCKS5Hostname;
  } else {
    return utils::Error("proxy: unsupported proxy scheme \"" + scheme +
                        "\" (http, socks5 and socks5h proxies tunnel WebSocket)");
  }
  auto parts = scheme.empty() ? transfer::SplitURL("http://" + url) : transfer::SplitURL(url);
  if (!parts || parts->Host.empty() || !decimalPort(parts->Port)) return utils::Error("proxy: invalid proxy URL");
  target.UserInfo = std::move(parts->UserInfo);
  target.Host = std::move(parts->Host);
  target.Port = !parts->Port.empty() ? std::move(parts->Port) : target.Kind == ProxyKind::HTTP ? "80" : "1080";
  return target;
}

// The SOCKS5 greeting: no authentication, or user name and password when the URL has them.
std::vector<std::uint8_t> socksGreeting(const ProxyTarget& proxy) {
  if (proxy.UserInfo.empty()) return {5, 1, 0};
  return {5, 1, 2};
}

// The user name and password sub-negotiation (each at most 255 bytes).
utils::Result<std::vector<std::uint8_t>> socksLogin(const std::string& userInfo) {
  const auto colon = userInfo.find(':');
  const std::string user = userInfo.substr(0, colon);
  const std::string password = colon == std::string::npos ? "" : userInfo.substr(colon + 1);
  if (user.empty() || user.size() > 255 || password.size() > 255) {
    return utils::Error("proxy: SOCKS5 user name or password longer than 255 bytes");
  }
  std::vector<std::uint8_t> out{1, static_cast<std::uint8_t>(user.size())};
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<std::uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

// The CONNECT request for host (a name, or an address already looked up) and port.
utils::Result<std::vector<std::uint8_t>> socksConnect(const std::string& host, const std::string& port) {
  std::vector<std::uint8_t> out{5, 1, 0};
  ErrorCode ec;
  const auto address = net::ip::make_address(host, ec);
  if (!ec && address.is_v4()) {
    out.push_back(1);
    const auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (!ec) {
    out.push_back(4);
    const auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    if (host.size() > 255) return utils::Error("proxy: host name too long for SOCKS5");
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  const unsigned long number = std::stoul(port);
  out.push_back(static_cast<std::uint8_t>(number >> 8));
  out.push_back(static_cast<std::uint8_t>(number & 0xFF));
  return out;
}

std::string socksReplyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error " + std::to_string(code);
  }
}

// A frame length must fit 63 bits; anything longer ends the connection before its payload.
constexpr std::uint64_t kMaxFrameLength =
    std::min<std::uint64_t>(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max());

}  // namespace

utils::Result<WebSocketURL> parseWebSocketURL(const std::string& url) {
  auto parts = transfer::SplitURL(url);
  if (!parts || (parts->Scheme != "ws" && parts->Scheme != "wss") || parts->Host.empty() || !decimalPort(parts->Port)) {
    return utils::Error("malformed ws or wss URL");
  }
  WebSocketURL out;
  out.Secure = parts->Scheme == "wss";
  out.Host = std::move(parts->Host);
  out.Port = parts->Port.empty() ? (out.Secure ? "443" : "80") : std::move(parts->Port);
  out.Target = parts->Target.empty() || parts->Target.front() != '/' ? "/" + parts->Target : std::move(parts->Target);
  return out;
}

class WebSocket::Impl : public std::enable_shared_from_this<WebSocket::Impl> {
 public:
  Impl()
      : work_(net::make_work_guard(ioc_)),
        ws_(ioc_),
        dialTimer_(ioc_),
        readTimer_(ioc_),
        pingTimer_(ioc_),
        pingLimitTimer_(ioc_) {}

  void Run() {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Called from the owner once no other thread uses this object.
  void Stop() {
    net::post(ioc_, [self = shared_from_this()] { self->shut(); });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  utils::Status Dial(const WebSocketURL& url, const std::string& rawURL, const Headers& headers,
                     const DialOptions& options);
  // The declined upgrade's answer, once Dial has failed on one.
  const std::optional<DialRefusal>& Refusal() const { return refusal_; }
  void StartPinger(std::chrono::milliseconds period, std::chrono::milliseconds writeLimit);
  void SetReadLimit(std::chrono::milliseconds limit);
  utils::Result<WebSocketMessage> Read(std::size_t maxSize);
  utils::Status WriteText(std::string text);
  void Close() {
    net::post(ioc_, [self = shared_from_this()] { self->shut(); });
  }

 private:
  // The one completion handler type of the stream's operations, so that each is compiled once.
  struct Step {
    std::shared_ptr<Impl> self;
    void (Impl::*fn)(ErrorCode, std::size_t);
    void operator()(ErrorCode ec, std::size_t n = 0) const { ((*self).*fn)(ec, n); }
  };
  using Handler = void (Impl::*)(ErrorCode, std::size_t);
  Step step(Handler fn) { return Step{shared_from_this(), fn}; }

  // Everything below runs on the I/O thread.
  void shut() {
    closed_ = true;
    dialTimer_.cancel();
    readTimer_.cancel();
    pingTimer_.cancel();
    pingLimitTimer_.cancel();
    ws_.next_layer().Shut();
  }

  void dialFailed(const std::string& message) {
    shut();
    if (dialTimedOut_) {
      dialDone_.set_value(utils::Error("websocket: handshake timed out after dialing " + rawURL_));
    } else {
      dialDone_.set_value(utils::Error(message));
    }
  }
  void onConnected(ErrorCode ec, std::size_t);
  void onProxyRequestWritten(ErrorCode ec, std::size_t);
  void onProxyAnswered(ErrorCode ec, std::size_t);
  // One SOCKS5 message to the proxy (one that could not be made fails the dial), or the
  // proxy's next bytes into socksIn_; then next.
  void socksSend(utils::Result<std::vector<std::uint8_t>> message, Handler next);
  void socksReceive(std::size_t bytes, Handler next);
  void startSocks();
  void onSocksGreeted(ErrorCode ec, std::size_t);
  void onSocksMethod(ErrorCode ec, std::size_t);
  void onSocksLoggedIn(ErrorCode ec, std::size_t);
  void onSocksLoginAnswer(ErrorCode ec, std::size_t);
  void sendSocksConnect();
  void onSocksConnectSent(ErrorCode ec, std::size_t);
  void onSocksReplyHead(ErrorCode ec, std::size_t);
  void onSocksReplyRest(ErrorCode ec, std::size_t);
  void tunnelReady();
  void startTLS();
  void onTLSDone(ErrorCode ec, std::size_t);
  void startUpgrade();
  void onUpgraded(ErrorCode ec, std::size_t);

  void startRead();
  void onReadSome(ErrorCode ec, std::size_t n);
  void finishRead(utils::Result<WebSocketMessage> result);
  void armReadTimer();
  void onReadTimer(ErrorCode ec, std::size_t);

  void onPingTimer(ErrorCode ec, std::size_t);
  void onPinged(ErrorCode ec, std::size_t);
  void onPingLimit(ErrorCode ec, std::size_t);

  void onWritten(ErrorCode ec, std::size_t);

  std::string readError(ErrorCode ec) const;

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
  std::optional<net::ssl::context> tls_;    // wss only: ws never loads the TLS library's state
  websocket::stream<Transport, false> ws_;  // no compression code: none is negotiated
  net::steady_timer dialTimer_;
  net::steady_timer readTimer_;
  net::steady_timer pingTimer_;
  net::steady_timer pingLimitTimer_;

  // Dial state.
  WebSocketURL url_;
  std::string rawURL_;
  Headers headers_;
  std::optional<ProxyTarget> proxy_;
  bool verify_ = true;
  bool dialTimedOut_ = false;
  bool dialed_ = false;
  http::request<http::empty_body> proxyRequest_;
  beast::flat_buffer proxyBuffer_;
  std::optional<http::response_parser<http::empty_body>> proxyAnswer_;
  std::string socksHost_;  // the target as the SOCKS5 request names it
  std::vector<std::uint8_t> socksOut_;
  std::array<std::uint8_t, 262> socksIn_{};
  websocket::response_type upgradeAnswer_;
  std::promise<utils::Status> dialDone_;
  std::optional<DialRefusal> refusal_;  // set before dialDone_

  // Connection state.
  bool closed_ = false;
  std::chrono::milliseconds readLimit_{0};
  Clock::time_point readDeadline_ = Clock::time_point::max();
  bool readTimedOut_ = false;
  bool reading_ = false;
  std::size_t maxSize_ = 0;
  std::array<char, 16 * 1024> chunk_{};
  WebSocketMessage message_;
  std::promise<utils::Result<WebSocketMessage>> readDone_;

  std::chrono::milliseconds pingPeriod_{0};
  std::chrono::milliseconds pingWriteLimit_{0};
  bool pingLate_ = false;

  std::mutex writeMu_;  // one data message at a time, whoever calls
  std::string writeText_;
  std::promise<utils::Status> writeDone_;
};

utils::Status WebSocket::Impl::Dial(const WebSocketURL& url, const std::string& rawURL, const Headers& headers,
                                    const DialOptions& options) {
  url_ = url;
  rawURL_ = rawURL;
  headers_ = headers;
  verify_ = options.Verify;
  for (const auto& [name, value] : headers_) {
    if (!transfer::ValidHeaderValue(value)) return utils::Error("websocket: invalid header field value for " + name);
  }
  if (options.Proxy) {
    if (auto proxyURL = transfer::ProxyFor(*options.Proxy, url.Secure ? "https" : "http", url.Host, url.Port)) {
      auto parsed = parseProxyURL(*proxyURL);
      if (!parsed.Ok()) return parsed.Err();
      proxy_ = parsed.Value();
    }
  }
  if (url.Secure) {
    ErrorCode ec;
    tls_.emplace(net::ssl::context::tls_client);
    tls_->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                      net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
    if (verify_) {
      if (options.CAFile.empty()) {
        // OpenSSL's compiled-in paths are the layout of the distribution it was built on.
        const auto trust = transfer::SystemTrustStore();
        if (!trust.Ok()) return utils::Error("tls: " + trust.Err().Message());
        if (!trust.Value().File.empty()) tls_->load_verify_file(trust.Value().File, ec);
        if (!ec && !trust.Value().Dir.empty()) tls_->add_verify_path(trust.Value().Dir, ec);
      } else {
        tls_->load_verify_file(options.CAFile, ec);
      }
      if (ec) return utils::Error("tls: cannot load trusted certificates: " + ec.message());
      tls_->set_verify_mode(net::ssl::verify_peer);
    } else {
      tls_->set_verify_mode(net::ssl::verify_none);
    }
  }

  // Names are looked up here, in the caller's thread: an asynchronous lookup would keep a
  // thread of its own for the life of the connection. The system's resolver bounds its wait.
  const std::string& host = proxy_ ? proxy_->Host : url_.Host;
  const std::string& port = proxy_ ? proxy_->Port : url_.Port;
  ErrorCode lookup;
  tcp::resolver resolver(ioc_);
  auto endpoints = resolver.resolve(host, port, lookup);
  if (lookup) return utils::Error("dial tcp: lookup " + hostPort(host, port) + ": " + lookup.message());
  if (proxy_ && proxy_->Kind == ProxyKind::SOCKS5 && !isIPAddress(url_.Host)) {
    // socks5:// hands the proxy an address, looked up here as a direct dial would.
    auto targets = resolver.resolve(url_.Host, url_.Port, lookup);
    if (lookup) return utils::Error("dial tcp: lookup " + hostPort(url_.Host, url_.Port) + ": " + lookup.message());
    socksHost_ = targets.begin()->endpoint().address().to_string();
  } else {
    socksHost_ = url_.Host;
  }

  auto done = dialDone_.get_future();
  const auto limit = options.HandshakeTimeout;
  net::post(ioc_, [self = shared_from_this(), limit, endpoints = std::move(endpoints)] {
    if (limit.count() > 0) {
      self->dialTimer_.expires_after(limit);
      self->dialTimer_.async_wait([self](ErrorCode ec) {
        if (ec || self->closed_ || self->dialed_) return;
        self->dialTimedOut_ = true;
        self->ws_.next_layer().Shut();  // the pending step fails and reports the time-out
      });
    }
    net::async_connect(self->ws_.next_layer().Socket(), endpoints,
                       [self](ErrorCode ec, const tcp::endpoint&) { self->onConnected(ec, 0); });
  });
  return done.get();
}

void WebSocket::Impl::onConnected(ErrorCode ec, std::size_t) {
  if (ec) {
    const std::string where = proxy_ ? hostPort(proxy_->Host, proxy_->Port) : hostPort(url_.Host, url_.Port);
    return dialFailed("dial tcp " + where + ": " + ec.message());
  }
  ErrorCode ignored;
  ws_.next_layer().Socket().set_option(tcp::no_delay(true), ignored);
  if (!proxy_) return tunnelReady();
  if (proxy_->Kind != ProxyKind::HTTP) return startSocks();
  const std::string target = hostPort(url_.Host, url_.Port);
  proxyRequest_ = {http::verb::connect, target, 11};
  proxyRequest_.set(http::field::host, target);
  if (!proxy_->UserInfo.empty()) {
    proxyRequest_.set(http::field::proxy_authorization, "Basic " + crypto::EncodeBase64(proxy_->UserInfo));
  }
  http::async_write(ws_.next_layer().Socket(), proxyRequest_, step(&Impl::onProxyRequestWritten));
}

void WebSocket::Impl::onProxyRequestWritten(ErrorCode ec, std::size_t) {
  if (ec) return dialFailed("proxy: " + ec.message());
  proxyAnswer_.emplace();
  proxyAnswer_->skip(true);               // an answer to CONNECT has no body
  proxyAnswer_->header_limit(16 * 1024);  // a proxy's answer is a few short lines
  http::async_read_header(ws_.next_layer().Socket(), proxyBuffer_, *proxyAnswer_, step(&Impl::onProxyAnswered));
}

void WebSocket::Impl::onProxyAnswered(ErrorCode ec, std::size_t) {
  if (ec) return dialFailed("proxy: " + ec.message());
  const auto& answer = proxyAnswer_->get();
  if (answer.result_int() != 200) {
    return dialFailed("proxy: CONNECT refused with status " + std::to_string(answer.result_int()));
  }
  // Nothing may follow the answer before the agent speaks; bytes that did would be lost.
  if (proxyBuffer_.size() != 0) return dialFailed("proxy: unexpected data after the CONNECT answer");
  tunnelReady();
}

void WebSocket::Impl::tunnelReady() {
  if (url_.Secure) return startTLS();
  startUpgrade();
}

void WebSocket::Impl::socksSend(utils::Result<std::vector<std::uint8_t>> message, Handler next) {
  if (!message.Ok()) return dialFailed(message.Err().Message());
  socksOut_ = std::move(message).Value();
  net::async_write(ws_.next_layer().Socket(), net::buffer(socksOut_), step(next));
}

void WebSocket::Impl::socksReceive(std::size_t bytes, Handler next) {
  net::async_read(ws_.next_layer().Socket(), net::buffer(socksIn_.data(), bytes), step(next));
}

void WebSocket::Impl::startSocks() { socksSend(socksGreeting(*proxy_), &Impl::onSocksGreeted); }

void WebSocket::Impl::onSocksGreeted(ErrorCode ec, std::size_t) {
  if (ec) return dialFailed("proxy: " + ec.message());
  socksReceive(2, &Impl::onSocksMethod);
}

void WebSocket::Impl::onSocksMethod(ErrorCode ec, std::size_t) {
  if (ec) return dialFailed("proxy: " + ec.message());
  if (socksIn_[0] != 5) return dialFailed("proxy: not a SOCKS5 proxy");
  const std::uint8_t offered = proxy_->UserInfo.empty() ? 0 : 2;
  if (socksIn_[1] != offered) return dialFailed("proxy: SOCKS5 proxy refused the authentication method");
  if (offered == 0) return sendSocksConnect();
  socksSend(socksLogin(proxy_->UserInfo), &Impl::onSocksLoggedIn);
}

void WebSocket::Impl::onSocksLoggedIn(ErrorCode ec, std::size_t) {
  if (ec) return dialFailed("proxy: " + ec.message());
  socksReceive(2, &Impl::onSocksLoginAnswer);
}

void WebSocket::Impl::onSocksLoginAnswer(ErrorCode ec, std::size_t) {
  if (ec) return dialFailed("proxy: " + ec.message());
  if (socksIn_[1] != 0) return dialFailed("proxy: SOCKS5 proxy refused the user name and password");
  sendSocksConnect();
}

void WebSocket::Impl::sendSocksConnect() { socksSend(socksConnect(socksHost_, url_.Port), &Impl::onSocksConnectSent); }

void WebSocket::Impl::onSocksConnectSent(ErrorCode ec, std::size_t) {
  if (ec) return dialFailed("proxy: " + ec.message());
  // Version, reply, reserved, address type, and the first byte of the bound address.
  socksReceive(5, &Impl::onSocksReplyHead);
}

void WebSocket::Impl::onSocksReplyHead(ErrorCode ec, std::size_t) {
  if (ec) return dialFailed("proxy: " + ec.message());
  if (socksIn_[0] != 5) return dialFailed("proxy: not a SOCKS5 proxy");
  if (socksIn_[1] != 0) return dialFailed("proxy: SOCKS5 connect failed: " + socksReplyText(socksIn_[1]));
  // The bound address and port follow; their bytes are read and not used.
  std::size_t rest = 0;
  switch (socksIn_[3]) {
    case 1: rest = 4 - 1 + 2; break;
    case 4: rest = 16 - 1 + 2; break;
    case 3: rest = std::size_t{socksIn_[4]} + 2; break;
    default: return dialFailed("proxy: SOCKS5 reply with an unknown address type");
  }
  socksReceive(rest, &Impl::onSocksReplyRest);
}

void WebSocket::Impl::onSocksReplyRest(ErrorCode ec, std::size_t) {
  if (ec) return dialFailed("proxy: " + ec.message());
  tunnelReady();
}

void WebSocket::Impl::startTLS() {
  ws_.next_layer().StartTLS(*tls_);
  SSL* ssl = ws_.next_layer().TLS()->native_handle();
  const bool ip = isIPAddress(url_.Host);
  if (!ip) SSL_set_tlsext_host_name(ssl, url_.Host.c_str());
  if (verify_) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url_.Host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, url_.Host.c_str(), url_.Host.size());
    if (set != 1) return dialFailed("tls: cannot verify host " + url_.Host);
  }
  ws_.next_layer().TLS()->async_handshake(net::ssl::stream_base::client,
                                          [self = shared_from_this()](ErrorCode ec) { self->onTLSDone(ec, 0); });
}

void WebSocket::Impl::onTLSDone(ErrorCode ec, std::size_t) {
  if (ec) {
    std::string detail = ec.message();
    SSL* ssl = ws_.next_layer().TLS()->native_handle();
    if (const long verified = SSL_get_verify_result(ssl); verify_ && verified != X509_V_OK) {
      detail = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
    }
    return dialFailed("tls: " + detail);
  }
  startUpgrade();
}

void WebSocket::Impl::startUpgrade() {
  // Only the protocol's own headers and the caller's: no User-Agent, no extensions.
  ws_.set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& request) {
    request.erase(http::field::user_agent);
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  const bool defaultPort = url_.Port == (url_.Secure ? "443" : "80");
  const bool v6 = url_.Host.find(':') != std::string::npos;
  const std::string host = defaultPort ? (v6 ? "[" + url_.Host + "]" : url_.Host) : hostPort(url_.Host, url_.Port);
  ws_.next_layer().WatchStatus();
  ws_.async_handshake(upgradeAnswer_, host, url_.Target,
                      [self = shared_from_this()](ErrorCode ec) { self->onUpgraded(ec, 0); });
}

void WebSocket::Impl::onUpgraded(ErrorCode ec, std::size_t) {
  Transport& transport = ws_.next_layer();
  transport.StopWatching();
  if (ec) {
    if (const unsigned status = transport.Declined(); status != 0) {
      refusal_ = DialRefusal{status, transport.DeclinedRetryAfter()};
      return dialFailed("websocket: bad handshake (HTTP status " + std::to_string(status) + ")");
    }
    if (!transport.Answered() && !dialTimedOut_) {
      return dialFailed("websocket: no handshake answer: " + ec.message());
    }
    return dialFailed("websocket: " + ec.message());
  }
  // Nothing was offered, so an extension or subprotocol in the answer is one the agent cannot
  // speak: the connection must fail rather than misread frames.
  for (const auto field : {http::field::sec_websocket_extensions, http::field::sec_websocket_protocol}) {
    if (const auto it = upgradeAnswer_.find(field); it != upgradeAnswer_.end()) {
      const bool extension = field == http::field::sec_websocket_extensions;
      return dialFailed(std::string("websocket: the server chose ") + (extension ? "an extension" : "a subprotocol") +
                        " that was not offered: " + std::string(it->value()));
    }
  }
  dialed_ = true;
  dialTimer_.cancel();
  // The reader bounds each message itself, discarding what goes past its limit; only a frame
  // length no stream could carry is refused at once.
  ws_.read_message_max(kMaxFrameLength);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    // Runs inside a pending read on this thread, so only while the reader reads.
    if (kind != websocket::frame_type::pong || readLimit_.count() == 0) return;
    readDeadline_ = Clock::now() + readLimit_;
    armReadTimer();
  });
  dialDone_.set_value(utils::Status{});
}

void WebSocket::Impl::StartPinger(std::chrono::milliseconds period, std::chrono::milliseconds writeLimit) {
  net::post(ioc_, [self = shared_from_this(), period, writeLimit] {
    if (self->closed_) return;
    self->pingPeriod_ = period;
    self->pingWriteLimit_ = writeLimit;
    self->pingTimer_.expires_after(period);
    self->pingTimer_.async_wait(self->step(&Impl::onPingTimer));
  });
}

void WebSocket::Impl::onPingTimer(ErrorCode ec, std::size_t) {
  if (ec || closed_) return;
  pingLate_ = false;
  pingLimitTimer_.expires_after(pingWriteLimit_);
  pingLimitTimer_.async_wait(step(&Impl::onPingLimit));
  ws_.async_ping({}, step(&Impl::onPinged));
}

void WebSocket::Impl::onPingLimit(ErrorCode ec, std::size_t) {
  if (ec) return;
  pingLate_ = true;  // the ping stays queued; the pinger ends when it completes
}

void WebSocket::Impl::onPinged(ErrorCode ec, std::size_t) {
  pingLimitTimer_.cancel();
  if (ec || closed_ || pingLate_) return;  // the pinger ends
  pingTimer_.expires_at(pingTimer_.expiry() + pingPeriod_);
  pingTimer_.async_wait(step(&Impl::onPingTimer));
}

void WebSocket::Impl::SetReadLimit(std::chrono::milliseconds limit) {
  std::promise<void> set;
  auto done = set.get_future();
  net::post(ioc_, [self = shared_from_this(), limit, &set] {
    self->readLimit_ = limit;
    self->readDeadline_ = Clock::now() + limit;
    if (!self->closed_) self->armReadTimer();
    set.set_value();
  });
  done.wait();
}

void WebSocket::Impl::armReadTimer() {
  readTimer_.expires_at(readDeadline_);
  readTimer_.async_wait(step(&Impl::onReadTimer));
}

void WebSocket::Impl::onReadTimer(ErrorCode ec, std::size_t) {
  if (ec || closed_) return;
  if (Clock::now() < readDeadline_) return armReadTimer();
  readTimedOut_ = true;
  // A read that is waiting fails now, a later one fails as it starts; shutting the socket
  // either way also frees a write stuck behind a peer that stopped reading.
  ws_.next_layer().Shut();
}

utils::Result<WebSocketMessage> WebSocket::Impl::Read(std::size_t maxSize) {
  readDone_ = {};
  auto done = readDone_.get_future();
  net::post(ioc_, [self = shared_from_this(), maxSize] {
    self->maxSize_ = maxSize;
    self->startRead();
  });
  return done.get();
}

std::string WebSocket::Impl::readError(ErrorCode ec) const {
  if (readTimedOut_) return "read: i/o timeout";
  if (ec == websocket::error::closed) {
    const auto& reason = ws_.reason();
    std::string text = "websocket: close " + std::to_string(reason.code);
    if (!reason.reason.empty()) text += ": " + std::string(reason.reason);
    return text;
  }
  if (ec == websocket::error::message_too_big) return "read: websocket: frame length out of range";
  if (closed_) return "read: use of closed network connection";
  return "read: " + ec.message();
}

void WebSocket::Impl::startRead() {
  if (closed_ || readTimedOut_ || Clock::now() >= readDeadline_) {
    if (!closed_ && Clock::now() >= readDeadline_) readTimedOut_ = true;
    return finishRead(utils::Error(readError({})));
  }
  message_ = {};
  reading_ = true;
  ws_.async_read_some(net::buffer(chunk_), step(&Impl::onReadSome));
}

void WebSocket::Impl::onReadSome(ErrorCode ec, std::size_t n) {
  if (ec) return finishRead(utils::Error(readError(ec)));
  if (!message_.Oversize) {
    if (message_.Data.size() + n > maxSize_) {
      message_.Oversize = true;
      std::string().swap(message_.Data);
    } else {
      message_.Data.append(chunk_.data(), n);
    }
  }
  if (!ws_.is_message_done()) {
    ws_.async_read_some(net::buffer(chunk_), step(&Impl::onReadSome));
    return;
  }
  finishRead(std::move(message_));
}

void WebSocket::Impl::finishRead(utils::Result<WebSocketMessage> result) {
  reading_ = false;
  readDone_.set_value(std::move(result));
}

utils::Status WebSocket::Impl::WriteText(std::string text) {
  std::lock_guard lock(writeMu_);
  writeDone_ = {};
  auto done = writeDone_.get_future();
  net::post(ioc_, [self = shared_from_this(), text = std::move(text)]() mutable {
    if (self->closed_) return self->writeDone_.set_value(utils::Error("websocket: close sent"));
    self->writeText_ = std::move(text);
    self->ws_.text(true);
    self->ws_.async_write(net::buffer(self->writeText_), self->step(&Impl::onWritten));
  });
  return done.get();
}

void WebSocket::Impl::onWritten(ErrorCode ec, std::size_t) {
  std::string().swap(writeText_);
  if (ec) return writeDone_.set_value(utils::Error("write: " + ec.message()));
  writeDone_.set_value(utils::Status{});
}

utils::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const std::string& url, const Headers& headers,
                                                          const DialOptions& options) {
  auto parsed = parseWebSocketURL(url);
  if (!parsed.Ok()) return parsed.Err();
  auto impl = std::make_shared<Impl>();
  impl->Run();
  const utils::Status dialed = impl->Dial(parsed.Value(), url, headers, options);
  if (!dialed.Ok()) {
    impl->Stop();
    if (impl->Refusal() && options.Refused) options.Refused(*impl->Refusal());
    return dialed.Err();
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { impl_->Stop(); }

void WebSocket::StartPinger(std::chrono::milliseconds period, std::chrono::milliseconds writeLimit) {
  impl_->StartPinger(period, writeLimit);
}
void WebSocket::SetReadLimit(std::chrono::milliseconds limit) { impl_->SetReadLimit(limit); }
utils::Result<WebSocketMessage> WebSocket::Read(std::size_t maxSize) { return impl_->Read(maxSize); }
utils::Status WebSocket::WriteText(std::string text) { return impl_->WriteText(std::move(text)); }
void WebSocket::Close() { impl_->Close(); }

}  // namespace kestrune::client
