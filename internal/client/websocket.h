#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/transfer/proxy.h"
#include "internal/utils/result.h"

namespace kestrune::client {

// A server's answer other than 101 to the upgrade.
struct DialRefusal {
  unsigned Status = 0;
  std::string RetryAfter;  // the header's value, empty when absent
};

// How one WebSocket connection is dialled.
struct DialOptions {
  // Verify the server's certificate and host name; off turns both off.
  bool Verify = true;
  // Certificates to trust instead of the system's store (tests); empty: the system's store.
  std::string CAFile;
  // nullopt: connect directly; else the environment whose proxy the URL's scheme selects.
  std::optional<transfer::ProxyEnv> Proxy;
  // Bounds everything from the TCP connect to the upgrade answer; zero: no limit. The name
  // lookup before it is bounded only by the system resolver's own time-outs.
  std::chrono::milliseconds HandshakeTimeout{0};
  // Called (on the dialling thread, before Dial returns its error) when the server declined
  // the upgrade.
  std::function<void(const DialRefusal&)> Refused;
};

// A received message (text and binary alike). Oversize: longer than the reader's limit; its
// bytes were read and thrown away, and Data is empty.
struct WebSocketMessage {
  std::string Data;
  bool Oversize = false;
};

// The parts of a ws:// or wss:// URL that a dial needs.
struct WebSocketURL {
  bool Secure = false;
  std::string Host;    // without the brackets of an IPv6 address
  std::string Port;    // the scheme's default when the URL has none
  std::string Target;  // path and query, "/" at least
};
utils::Result<WebSocketURL> parseWebSocketURL(const std::string& url);

// One client connection with its own I/O thread. Read is for one task (the reader);
// WriteText for one other (the data writer); the pinger runs on the I/O thread. Every
// operation of the stream runs on that thread, so writes never interleave.
class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Opens the connection: proxy tunnel, TLS and the upgrade, with exactly the given request
  // headers besides the protocol's own. A refused upgrade fails with its status.
  static utils::Result<std::unique_ptr<WebSocket>> Dial(const std::string& url, const Headers& headers,
                                                        const DialOptions& options);

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // Closes the connection and joins the I/O thread.
  ~WebSocket();

  // Every period, starting one period from now, writes a ping with an empty payload, each
  // with writeLimit to complete; stops at the first ping that fails or misses its limit.
  void StartPinger(std::chrono::milliseconds period, std::chrono::milliseconds writeLimit);
  // Reads fail once now + limit has passed; every pong moves the point to its arrival + limit.
  // Pongs are seen only while a Read is waiting.
  void SetReadLimit(std::chrono::milliseconds limit);
  // The next message. Messages longer than maxSize are skipped as they stream in (memory
  // stays at maxSize) and come back marked Oversize. An error ends the connection.
  utils::Result<WebSocketMessage> Read(std::size_t maxSize);
  // Writes one text message; fails once the connection has ended.
  utils::Status WriteText(std::string text);
  // Closes the TCP connection at once (no closing handshake); pending calls fail.
  void Close();

  class Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrune::client
