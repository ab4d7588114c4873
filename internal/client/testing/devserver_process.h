#pragma once

// Runs tools/devserver/devserver.py (and tools/devserver/connect_proxy.py) on loopback for
// end-to-end tests. The hooks below wrap the server's /_dev/ endpoints; their JSON is described
// in the script's header.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/utils/result.h"

namespace kestrune::client::testing {

inline constexpr const char* kDevAPIID = "kestrune_0a1b2c3d";
inline constexpr const char* kDevAPIKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd";

// A made-up server name for tests that go through ConnectProxy: clients never use a proxy for
// loopback addresses, the proxy connects this name to 127.0.0.1, and MakeSelfSignedCert's
// certificate names it too.
inline constexpr const char* kProxiedHost = "kestrune-server.test";

struct DevServerOptions {
  std::string APIID = kDevAPIID;
  std::string APIKey = kDevAPIKey;
  std::string CertFile;  // HTTPS when set
  std::string KeyFile;
  std::vector<std::string> ExtraArgs;
};

class DevServer {
 public:
  // Empty when python3 and the script are there, else why not (for GTEST_SKIP).
  static std::string Unavailable();
  static utils::Result<std::unique_ptr<DevServer>> Start(const DevServerOptions& options);

  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://...".
  std::string URL() const;

  // The test hooks of the server (see devserver.py).
  utils::Status SetFault(const std::string& json);
  // Also forgets the WebSocket records (open connections stay) and answers pings again.
  utils::Status Reset();
  // What the agent version and download endpoints answer (JSON of POST /_dev/agent-update).
  utils::Status SetAgentUpdate(const std::string& json);
  utils::Result<std::string> Requests();

  // WebSocket channel (GET /api/<version>/agents/ws on the same port). Each returns the number
  // of open connections it acted on.
  // A text message to every open connection, e.g. PushWSText(R"({"type":"report_now"})").
  utils::Result<int> PushWSText(const std::string& text);
  // The raw JSON of POST /_dev/ws/push: {"binary": ...}, {"frames": [...]}, "repeat".
  utils::Result<int> PushWS(const std::string& json);
  // mode "close" (close frame 1001, then TCP close) or "reset" (TCP reset); returns once the
  // connections are closed.
  utils::Result<int> DropWS(const std::string& mode);
  // Stop (false) or resume (true) answering the agent's pings with pongs.
  utils::Status AnswerWSPings(bool answer);
  // The JSON of GET /_dev/ws/state: {"connections": [...], "messages": [...]}.
  utils::Result<std::string> WSState();
  // Waits until every count given holds, e.g. WaitWS(R"({"open": 1})") or
  // WaitWS(R"({"connections": 2, "messages": 1})"); the keys are "open", "connections" (opened
  // since the last reset), "messages" and "pings". An error when the time runs out.
  utils::Status WaitWS(const std::string& json, double timeoutSeconds = 10);

  // Any hook, answered 200 (else an error with the status and body).
  utils::Result<std::string> Hook(const std::string& method, const std::string& path, const std::string& body,
                                  long timeoutSeconds = 10);

 private:
  DevServer() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string dir_;
};

// A loopback HTTP CONNECT proxy (tools/devserver/connect_proxy.py) that tunnels any TCP
// traffic, ws and wss alike, and records every CONNECT target. Point HTTP_PROXY / HTTPS_PROXY
// at URL(), name the server kProxiedHost (with the dev server's port) and read Targets() to
// tell whether the tunnel was used. Plain http:// requests in proxy form are passed on too (and
// recorded with their method), so a whole agent with HTTP_PROXY set works through it.
class ConnectProxy {
 public:
  static utils::Result<std::unique_ptr<ConnectProxy>> Start();

  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  ~ConnectProxy();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // The "host:port" of every CONNECT or proxy-form request so far, in order (also refused ones).
  utils::Result<std::vector<std::string>> Targets();
  // The JSON of GET /_proxy/record (targets, status, bytes relayed each way).
  utils::Result<std::string> Record();
  utils::Status Reset();

 private:
  ConnectProxy() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

// Writes a throwaway self-signed certificate for 127.0.0.1, localhost and kProxiedHost into dir, made with
// the openssl program at test time.
utils::Status MakeSelfSignedCert(const std::string& dir, std::string& certFile, std::string& keyFile);

// Writes a throwaway Ed25519 key pair into dir, made with the openssl program: the private key
// file for the server's --signing-key, and the public key as PEM text.
utils::Status MakeSigningKey(const std::string& dir, std::string& privateKeyFile, std::string& publicKeyPEM);

// A loopback port nothing listens on (bound, then released).
int UnusedPort();

}  // namespace kestrune::client::testing
