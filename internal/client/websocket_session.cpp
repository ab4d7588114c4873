/*
 * Drives a WebSocket connection as a chain of completion handlers on one I/O thread. Dial does its
 * checks, proxy choice, certificates and name lookup on the caller's thread, then posts the
 * connect; tunnel, TLS and upgrade each start from the handler before, and success or the first
 * failure fulfils the promise Dial waits on. Read, WriteText and SetReadLimit post their work and
 * block for it, so the thread must be running and must not call them itself. The dial and read
 * timers enforce their limits by shutting the socket, which fails the pending operation.
 */
#include "internal/client/websocket_session.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <limits>

#include "internal/transfer/proxy.h"
#include "internal/transfer/transfer.h"
#include "internal/transfer/trust.h"

namespace kestrune::client {

namespace {

// A frame length must fit 63 bits; anything longer ends the connection before its payload.
constexpr std::uint64_t kMaxFrameLength =
    std::min<std::uint64_t>(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max());

}  // namespace

utils::Status WebSocket::Impl::Dial(const WebSocketURL& url, const std::string& rawURL, const Headers& headers,
                                    const DialOptions& options) {
  url_ = url;
  rawURL_ = rawURL;
  headers_ = headers;
  verify_ = options.Verify;
  for (const auto& [name, value] : headers_) {
    if (!transfer::ValidHeaderValue(value)) return utils::Error("websocket: invalid header field value for " + name);
  }
  if (auto chosen = chooseProxy(options); !chosen.Ok()) return chosen;
  if (url.Secure) {
    if (auto prepared = prepareTLS(options.CAFile); !prepared.Ok()) return prepared;
  }
  auto endpoints = lookUp();
  if (!endpoints.Ok()) return endpoints.Err();
  auto done = dialDone_.get_future();
  startDial(std::move(endpoints).Value(), options.HandshakeTimeout);
  return done.get();
}

utils::Status WebSocket::Impl::chooseProxy(const DialOptions& options) {
  if (!options.Proxy) return {};
  auto proxyURL = transfer::ProxyFor(*options.Proxy, url_.Secure ? "https" : "http", url_.Host, url_.Port);
  if (!proxyURL) return {};
  auto parsed = parseProxyURL(*proxyURL);
  if (!parsed.Ok()) return parsed.Err();
  proxy_ = parsed.Value();
  return {};
}

utils::Status WebSocket::Impl::prepareTLS(const std::string& caFile) {
  tls_.emplace(net::ssl::context::tls_client);
  // Switching off everything up to TLS 1.1 leaves TLS 1.2 as the lowest version offered.
  tls_->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 | net::ssl::context::no_sslv3 |
                    net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
  if (!verify_) {
    tls_->set_verify_mode(net::ssl::verify_none);
    return {};
  }
  ErrorCode ec;
  if (caFile.empty()) {
    // OpenSSL's compiled-in paths are the layout of the distribution it was built on.
    const auto trust = transfer::SystemTrustStore();
    if (!trust.Ok()) return utils::Error("tls: " + trust.Err().Message());
    if (!trust.Value().File.empty()) tls_->load_verify_file(trust.Value().File, ec);
    if (!ec && !trust.Value().Dir.empty()) tls_->add_verify_path(trust.Value().Dir, ec);
  } else {
    tls_->load_verify_file(caFile, ec);
  }
  if (ec) return utils::Error("tls: cannot load trusted certificates: " + ec.message());
  tls_->set_verify_mode(net::ssl::verify_peer);
  return {};
}

// Names are looked up here, in the caller's thread: an asynchronous lookup would keep a
// thread of its own for the life of the connection. The system's resolver bounds its wait.
utils::Result<tcp::resolver::results_type> WebSocket::Impl::lookUp() {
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
  return endpoints;
}

void WebSocket::Impl::startDial(tcp::resolver::results_type endpoints, std::chrono::milliseconds limit) {
  net::post(ioc_, [self = shared_from_this(), limit, endpoints = std::move(endpoints)] {
    if (limit.count() > 0) {
      self->dialTimer_.expires_after(limit);
      self->dialTimer_.async_wait([self](ErrorCode ec) {
        // Cancelling cannot recall a handler that is already queued, so the flags are tested too:
        // without dialed_ a timer expiring just as the upgrade succeeds would shut a good
        // connection.
        if (ec || self->closed_ || self->dialed_) return;
        self->dialTimedOut_ = true;
        self->ws_.next_layer().Shut();  // the pending step fails and reports the time-out
      });
    }
    net::async_connect(self->ws_.next_layer().Socket(), endpoints,
                       [self](ErrorCode ec, const tcp::endpoint&) { self->onConnected(ec, 0); });
  });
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
  startConnectTunnel();
}

void WebSocket::Impl::tunnelReady() {
  if (url_.Secure) return startTLS();
  startUpgrade();
}

void WebSocket::Impl::startTLS() {
  ws_.next_layer().StartTLS(*tls_);
  SSL* ssl = ws_.next_layer().TLS()->native_handle();
  const bool ip = isIPAddress(url_.Host);
  // The server name extension takes host names only, so an IP address is not sent in it.
  if (!ip) SSL_set_tlsext_host_name(ssl, url_.Host.c_str());
  if (verify_) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is compared with the certificate's IP entries, a name with its host names; if the
    // expected value cannot be set, the dial ends before any handshake.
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
    // OpenSSL's verify result names the actual cause, where the handshake error is generic. With
    // verification off it may be bad without having caused the failure, so it is left out.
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
    // Erased before the caller's headers go in, so a User-Agent given by the caller survives. set
    // replaces, so of two headers with one name the last stays.
    request.erase(http::field::user_agent);
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  const bool defaultPort = url_.Port == (url_.Secure ? "443" : "80");
  const bool v6 = url_.Host.find(':') != std::string::npos;
  // The Host header omits the scheme's default port: wss to "::1" on 443 gives "[::1]", while port
  // 8443 goes through hostPort.
  const std::string host = defaultPort ? (v6 ? "[" + url_.Host + "]" : url_.Host) : hostPort(url_.Host, url_.Port);
  // Must precede the handshake: onUpgraded learns a declined upgrade's status and Retry-After from
  // what the transport saw while watching.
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
  // Captures this and no shared pointer: ws_ stores the callback and belongs to this object, so a
  // shared pointer would make a cycle that never frees it.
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
  // Reset for every ping: a limit handler queued just as the last ping completed may have set it
  // afterwards.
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
  // Counts from the planned time, not from now, so the schedule does not drift: with a period of
  // 30 s, a ping due at 30 and done at 32 is followed by one at 60.
  pingTimer_.expires_at(pingTimer_.expiry() + pingPeriod_);
  pingTimer_.async_wait(step(&Impl::onPingTimer));
}

void WebSocket::Impl::SetReadLimit(std::chrono::milliseconds limit) {
  std::promise<void> set;
  auto done = set.get_future();
  // Capturing set by reference works because done.wait() keeps this frame until the value is set;
  // the wait also means that a Read called next is already under the new limit.
  net::post(ioc_, [self = shared_from_this(), limit, &set] {
    self->readLimit_ = limit;
    self->readDeadline_ = Clock::now() + limit;
    if (!self->closed_) self->armReadTimer();
    set.set_value();
  });
  done.wait();
}

void WebSocket::Impl::armReadTimer() {
  // A new expiry cancels the wait that was pending, whose handler then returns on its error, so
  // re-arming at each pong leaves one live wait.
  readTimer_.expires_at(readDeadline_);
  readTimer_.async_wait(step(&Impl::onReadTimer));
}

void WebSocket::Impl::onReadTimer(ErrorCode ec, std::size_t) {
  if (ec || closed_) return;
  // A handler queued before a pong moved the deadline arrives without an error; it must wait again
  // instead of ending a live connection.
  if (Clock::now() < readDeadline_) return armReadTimer();
  // Must be set before Shut, as readError looks at it first and would otherwise report the
  // socket's error.
  readTimedOut_ = true;
  // A read that is waiting fails now, a later one fails as it starts; shutting the socket
  // either way also frees a write stuck behind a peer that stopped reading.
  ws_.next_layer().Shut();
}

utils::Result<WebSocketMessage> WebSocket::Impl::Read(std::size_t maxSize) {
  // A promise can be fulfilled once, so each call makes a new one; a second Read at the same time
  // would replace it under the first.
  readDone_ = {};
  auto done = readDone_.get_future();
  net::post(ioc_, [self = shared_from_this(), maxSize] {
    self->maxSize_ = maxSize;
    self->startRead();
  });
  return done.get();
}

std::string WebSocket::Impl::readError(ErrorCode ec) const {
  // The order matters: a time-out and a local Close both shut the socket, so the flags tell the
  // reason better than ec does. A close frame from the peer ranks above closed_, since it carries
  // a code.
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
  // The deadline is compared here as well, since the timer's handler may not have run yet. Without
  // a limit it is time_point::max() and never passes.
  if (closed_ || readTimedOut_ || Clock::now() >= readDeadline_) {
    if (!closed_ && Clock::now() >= readDeadline_) readTimedOut_ = true;
    // An empty code is enough: closed_ or readTimedOut_ is set on this path, and readError answers
    // from them.
    return finishRead(utils::Error(readError({})));
  }
  message_ = {};
  reading_ = true;
  ws_.async_read_some(net::buffer(chunk_), step(&Impl::onReadSome));
}

void WebSocket::Impl::onReadSome(ErrorCode ec, std::size_t n) {
  if (ec) return finishRead(utils::Error(readError(ec)));
  if (!message_.Oversize) {
    // Exactly maxSize still passes. With maxSize 20000 a first piece of 16384 is kept; a second as
    // large would make 32768, so the text is dropped.
    if (message_.Data.size() + n > maxSize_) {
      message_.Oversize = true;
      std::string().swap(message_.Data);
    } else {
      message_.Data.append(chunk_.data(), n);
    }
  }
  // Pieces are read to the message's end even when Oversize, so the next Read starts on a new
  // message.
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
  // Held until the write has finished: writeText_ and writeDone_ serve one message, and the stream
  // allows one write at a time.
  std::lock_guard lock(writeMu_);
  writeDone_ = {};
  auto done = writeDone_.get_future();
  net::post(ioc_, [self = shared_from_this(), text = std::move(text)]() mutable {
    if (self->closed_) return self->writeDone_.set_value(utils::Error("websocket: close sent"));
    // Moved into a member because the buffer passed to async_write must outlive this handler.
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

}  // namespace kestrune::client
