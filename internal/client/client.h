#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/client/context.h"
#include "internal/client/proxy.h"
#include "internal/config/config.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"
#include "pkg/models/docker.h"
#include "pkg/models/report.h"
#include "pkg/models/responses.h"

typedef void CURL;

namespace kestrune::client {

// An answer body is read up to this much (every answer of the API is far smaller); past it the
// call fails at once, without a retry, and the transfer stops.
inline constexpr std::size_t kMaxAnswerBody = std::size_t{16} << 20;

// Transport settings. Production uses the defaults; tests shorten the waits.
struct Options {
  std::chrono::milliseconds AttemptTimeout = std::chrono::seconds(30);
  int Retries = 3;
  std::chrono::milliseconds RetryWait = std::chrono::seconds(2);
  // nullopt: read HTTP_PROXY, HTTPS_PROXY, NO_PROXY (and lower case) at New.
  std::optional<ProxyEnv> Proxy;
};

// One answer from the server: any status counts as an answer.
struct Response {
  long Status = 0;
  std::string ContentType;
  std::string Body;
};

// The agent's HTTP calls to the management server's API. One task at a time.
class Client {
 public:
  // Keeps the manager (the server URL and API version are read at every call) and a copy of
  // its current credentials.
  static Client New(config::Manager& config, utils::Logger& logger, Options options = {});

  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  utils::Result<models::PingResponse> Ping(const Context& ctx);
  utils::Result<models::UpdateResponse> SendUpdate(const Context& ctx, const models::ReportPayload& payload);
  utils::Result<models::UpdateIntervalResponse> GetUpdateInterval(const Context& ctx);
  utils::Result<models::DockerResponse> SendDockerData(const Context& ctx, const models::DockerPayload& payload);

 private:
  struct APIURL {
    std::string Server;  // the configured server URL
    std::string Full;    // with the API path after it
  };

  Client(config::Manager& config, utils::Logger& logger, Options options);

  // Sends one request with the agent's headers, retrying attempts that got no answer. Every
  // call goes through here.
  utils::Result<Response> send(const Context& ctx, const std::string& method, const APIURL& url,
                               const std::optional<std::string>& body);

  // Encodes the body, sends, and maps the outcome to the call's errors ("<what> failed: %w",
  // "<what> failed with status %d: %s"). The answer is decoded when it is JSON and 2xx.
  template <typename Answer>
  utils::Result<Answer> call(const Context& ctx, const std::string& what, const std::string& method,
                             const APIURL& url, const std::optional<std::string>& body);

  // Final is set when another attempt cannot help (the answer is too long).
  utils::Result<Response> attempt(const Context& ctx, const std::string& method, const std::string& url,
                                  const std::optional<std::string>& body, bool& final);
  APIURL apiURL(const std::string& path) const;

  CURL* curl_ = nullptr;
  config::Manager* config_;
  models::Credentials credentials_;
  utils::Logger* logger_;
  Options options_;
  ProxyEnv proxy_;
  bool skipVerify_ = false;
};

// The host of an "http://" or "https://" URL (without user information, port or brackets);
// empty when the URL has no host, as "http://", "https://:8080/x" and "http:/" have not. Any
// other text also gives empty.
std::string_view ServerHost(std::string_view url);

// Whether a Content-Type header value names JSON: an application or text type whose subtype
// contains "json", in any letter case.
bool isJSONContentType(std::string_view contentType);

}  // namespace kestrune::client
