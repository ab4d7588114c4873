#pragma once

// A small Docker Engine API client: HTTP/1.1 over the daemon's Unix socket (or TCP, with TLS
// when asked), through the libcurl the agent loads at run time. Every answer is bounded, every
// request has a time limit, and the event stream is read object by object as it arrives.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/transfer/transfer.h"
#include "internal/utils/context.h"
#include "internal/utils/result.h"

namespace kestrune::docker {

// The API version the client speaks unless the daemon is older or DOCKER_API_VERSION says.
inline constexpr std::string_view kClientAPIVersion = "1.43";
// What a daemon that names no version in its ping answer is taken to speak.
inline constexpr std::string_view kFallbackAPIVersion = "1.24";
inline constexpr const char* kDefaultSocket = "/var/run/docker.sock";

// The client's settings from the process environment (DOCKER_HOST, DOCKER_API_VERSION,
// DOCKER_CERT_PATH, DOCKER_TLS_VERIFY); tests give their own.
struct Environment {
  std::string Host;
  std::string APIVersion;
  std::string CertPath;
  std::string TLSVerify;
  std::string Home;  // where ~/.docker is when DOCKER_CERT_PATH is unset

  // The variables as lookup answers them now.
  static Environment From(const std::function<std::string(const std::string&)>& lookup);
};

// Where and how the daemon is reached.
struct Endpoint {
  std::string SocketPath;  // set for unix://
  std::string BaseURL;     // "http://localhost" over the socket, else "http(s)://host:port"
  std::string HostText;    // DOCKER_HOST as given, or the default socket's URL, for messages
  bool TLS = false;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
};

// unix:// and tcp:// only; an empty DOCKER_HOST is the default socket.
utils::Result<Endpoint> endpointFromEnvironment(const Environment& env);

struct EngineLimits {
  // Largest listing or report answer: a host with thousands of containers stays well below.
  std::size_t MaxAnswerBytes = 64u << 20;
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(5);
};

class EngineClient {
 public:
  // Fails only when the environment names an endpoint that cannot be used.
  static utils::Result<std::unique_ptr<EngineClient>> New(const Environment& env, const std::string& root,
                                                          EngineLimits limits = {});
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;
  ~EngineClient();

  const Endpoint& GetEndpoint() const { return endpoint_; }
  // The version requests are made with: the lower of the daemon's and the client's.
  std::string Version() const;

  // GET /_ping within timeout; negotiates the version from its Api-Version header.
  utils::Status Ping(const utils::Context& ctx, std::chrono::milliseconds timeout);
  // GET /v<version><path>; the body of a 2xx answer, else the daemon's message as the error.
  utils::Result<std::string> Get(const utils::Context& ctx, const std::string& path);
  // GET /v<version>/events until the stream fails or ctx ends, which is returned as the error.
  // since ("<seconds>.<nanoseconds>", or empty for from now on) has the daemon replay the
  // events it keeps from that time on. onBytes gets the stream's bytes as they arrive.
  utils::Status Events(const utils::Context& ctx, const std::string& since,
                       const std::function<void(std::string_view)>& onBytes);
  // Drops the kept connection.
  void CloseIdle();

 private:
  EngineClient(Endpoint endpoint, std::string pinnedVersion, EngineLimits limits);
  // What every request to the daemon has: its socket or TLS files, the connect limit.
  transfer::Request request(const std::string& url) const;
  // One request on the shared handle; the caller holds mu_.
  utils::Result<std::string> requestLocked(const utils::Context& ctx, std::chrono::milliseconds left,
                                           const std::string& url, std::size_t maxBody, const std::string& what,
                                           std::string* apiVersion);

  Endpoint endpoint_;
  EngineLimits limits_;
  mutable std::mutex mu_;  // guards version_ and transfer_ (requests are made one at a time)
  std::string version_;
  bool pinned_ = false;                         // DOCKER_API_VERSION given: no negotiation
  std::optional<transfer::Transfer> transfer_;  // nullopt after CloseIdle could not get a handle
};

// A plain dotted number such as "1.43".
bool validAPIVersion(std::string_view version);

// Compares "1.41" and "1.43" as numbers; -1, 0 or 1.
int compareAPIVersions(std::string_view a, std::string_view b);

}  // namespace kestrune::docker
