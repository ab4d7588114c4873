#pragma once

// How the channel reaches its server through a proxy: the proxy URL, and the SOCKS5 and HTTP
// CONNECT tunnels. The dial's steps through them are the session's (websocket_session.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/result.h"

namespace kestrune::client {

bool isIPAddress(const std::string& host);

// "host:port" as it goes into a Host header or a CONNECT line.
std::string hostPort(const std::string& host, const std::string& port);

// How the channel reaches a proxy: an HTTP CONNECT tunnel, or SOCKS5 with the target's name
// looked up here (socks5://) or by the proxy (socks5h://).
enum class ProxyKind { HTTP, SOCKS5, SOCKS5Hostname };

// An empty port stands for the scheme's default.
bool decimalPort(std::string_view port);

struct ProxyTarget {
  ProxyKind Kind = ProxyKind::HTTP;
  std::string Host;
  std::string Port;
  std::string UserInfo;  // "user:password" as the URL has it, or empty
};

utils::Result<ProxyTarget> parseProxyURL(const std::string& url);

// The SOCKS5 greeting: no authentication, or user name and password when the URL has them.
std::vector<std::uint8_t> socksGreeting(const ProxyTarget& proxy);

// The user name and password sub-negotiation (each at most 255 bytes).
utils::Result<std::vector<std::uint8_t>> socksLogin(const std::string& userInfo);

// The CONNECT request for host (a name, or an address already looked up) and port.
utils::Result<std::vector<std::uint8_t>> socksConnect(const std::string& host, const std::string& port);

std::string socksReplyText(std::uint8_t code);

}  // namespace kestrune::client
