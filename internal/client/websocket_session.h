#pragma once

// One channel connection's state and steps, all run on its I/O thread: the dial (TCP, the
// proxy tunnel in proxy_tunnel.cpp, TLS, the upgrade), reads, writes and the pinger.

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/proxy_tunnel.h"
#include "internal/client/stream_transport.h"
#include "internal/client/websocket.h"

namespace kestrune::client {

namespace http = beast::http;
namespace websocket = beast::websocket;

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
  // The dial's steps on the caller's thread: the proxy the URL's scheme selects, the TLS
  // context, the name lookup; then the connection is started on the I/O thread.
  utils::Status chooseProxy(const DialOptions& options);
  utils::Status prepareTLS(const std::string& caFile);
  utils::Result<tcp::resolver::results_type> lookUp();
  void startDial(tcp::resolver::results_type endpoints, std::chrono::milliseconds limit);
  void onConnected(ErrorCode ec, std::size_t);
  void startConnectTunnel();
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

}  // namespace kestrune::client
