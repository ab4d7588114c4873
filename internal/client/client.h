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
#include "pkg/models/report.h"
#include "pkg/models/responses.h"

typedef void CURL;

namespace kestrune::client {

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

 private:
  Client(config::Manager& config, utils::Logger& logger, Options options);

  // Sends one request with the agent's headers, retrying attempts that got no answer. Every
  // call goes through here.
  utils::Result<Response> send(const Context& ctx, const std::string& method, const std::string& url,
                               const std::optional<std::string>& body);

  // Encodes the body, sends, and maps the outcome to the call's errors ("<what> failed: %w",
  // "<what> failed with status %d: %s"). The answer is decoded when it is JSON and 2xx.
  template <typename Answer>
  utils::Result<Answer> call(const Context& ctx, const std::string& what, const std::string& method,
                             const std::string& url, const std::optional<std::string>& body);

  utils::Result<Response> attempt(const Context& ctx, const std::string& method, const std::string& url,
                                  const std::optional<std::string>& body);
  std::string apiURL(const std::string& path) const;

  CURL* curl_ = nullptr;
  config::Manager* config_;
  models::Credentials credentials_;
  utils::Logger* logger_;
  Options options_;
  ProxyEnv proxy_;
  bool skipVerify_ = false;
};

// Whether a Content-Type header value names JSON: an application or text type whose subtype
// contains "json", in any letter case.
bool isJSONContentType(std::string_view contentType);

}  // namespace kestrune::client
