#include "internal/client/proxy_tunnel.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/client/websocket_session.h"
#include "internal/crypto/base64.h"
#include "internal/transfer/url.h"

namespace kestrune::client {

bool isIPAddress(const std::string& host) {
  ErrorCode ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string hostPort(const std::string& host, const std::string& port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

bool decimalPort(std::string_view port) {
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

std::vector<std::uint8_t> socksGreeting(const ProxyTarget& proxy) {
  if (proxy.UserInfo.empty()) return {5, 1, 0};
  return {5, 1, 2};
}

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

void WebSocket::Impl::startConnectTunnel() {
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

}  // namespace kestrune::client
