#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/client/retry_after.h"
#include "internal/config/config.h"
#include "internal/transfer/proxy.h"
#include "internal/transfer/transfer.h"
#include "internal/utils/context.h"
#include "internal/utils/jitter.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"
#include "pkg/models/agent_version.h"
#include "pkg/models/docker.h"
#include "pkg/models/report.h"
#include "pkg/models/responses.h"

namespace kestrune::client {

// How much of an answer body each call reads; past it the call fails at once, without a retry,
// and the transfer stops (an announced longer length is refused before the body). Each answer
// record is a few short texts and counts, and an error answer's body is only shown, so the
// limits leave a wide margin and still keep a hostile answer from taking a small board's memory:
//   ping                  64 KiB   PingResponse: message, timestamp, name, crontab note
//   update (report)      256 KiB   UpdateResponse: message, three counts, two notes
//   update interval       16 KiB   UpdateIntervalResponse: one number
//   docker data          256 KiB   DockerResponse: message, five counts
inline constexpr std::size_t kMaxPingAnswer = std::size_t{64} << 10;
inline constexpr std::size_t kMaxUpdateAnswer = std::size_t{256} << 10;
inline constexpr std::size_t kMaxIntervalAnswer = std::size_t{16} << 10;
inline constexpr std::size_t kMaxDockerAnswer = std::size_t{256} << 10;

// The word by which the server tells this kind of agent from others in the version query.
inline constexpr const char* kAgentKind = "kestrune";

// The report's kind of request, as a server's Retry-After holds it back (RetryGate).
inline constexpr std::string_view kUpdateRequest = "update request";

// Transport settings; the defaults are the production ones.
struct Options {
  std::chrono::milliseconds AttemptTimeout = std::chrono::seconds(30);
  // Attempts without an answer are tried again up to this many times; one that timed out (the
  // server may be working on it) only once.
  int Retries = 3;
  // The bound of the first wait between attempts, doubled for each later one; each wait is
  // drawn from the upper half of its bound.
  std::chrono::milliseconds RetryWait = std::chrono::seconds(2);
  // nullopt: read HTTP_PROXY, HTTPS_PROXY, NO_PROXY (and lower case) at New.
  std::optional<transfer::ProxyEnv> Proxy;
  // The self-update warns of its own about a download without certificate checks.
  bool WarnSkipVerify = true;
  // The server's Retry-After waits, shared by the clients of one process; null: this client's own.
  std::shared_ptr<RetryGate> Gate;
  // The random part of the waits between attempts; null: seeded from the system's entropy.
  std::shared_ptr<utils::Random> Random;
};

// The limits of the agent's own files on the server (the version answer, the offered build and
// its signature): each is one exchange without retries.
struct AgentFileLimits {
  std::chrono::milliseconds Timeout{0};        // the whole exchange, body included; 0: none
  std::chrono::milliseconds HeaderTimeout{0};  // until the answer's headers; 0: none
  std::uint64_t MaxBody = 0;                   // a longer body fails the request; 0: none
};

// One answer from the server: any status counts as an answer.
struct Response {
  long Status = 0;
  std::string ContentType;
  std::string Body;
  std::string RetryAfter;  // the header's value, empty when absent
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

  utils::Result<models::PingResponse> Ping(const utils::Context& ctx);
  utils::Result<models::UpdateResponse> SendUpdate(const utils::Context& ctx, const models::ReportPayload& payload);
  utils::Result<models::UpdateIntervalResponse> GetUpdateInterval(const utils::Context& ctx);
  utils::Result<models::DockerResponse> SendDockerData(const utils::Context& ctx, const models::DockerPayload& payload);

  // The self-update's requests, always under /api/v1, never through a proxy for the version
  // answer; the build and its signature go through the environment's proxies unless
  // certificate checks are off. Errors: "server returned status %d" for any answer but 200,
  // "GET \"<url>\": <cause>" for a request that got none.
  utils::Result<models::ServerVersionInfo> GetAgentVersion(const utils::Context& ctx, const std::string& currentVersion,
                                                           const AgentFileLimits& limits);
  // The offered build's detached signature, decoded.
  utils::Result<std::string> GetAgentSignature(const utils::Context& ctx, const AgentFileLimits& limits);
  // The offered build goes to sink piece by piece as it arrives; an error of the sink stops the
  // transfer and is returned as it is. The answer's header fields come back.
  utils::Result<transfer::Answer> DownloadAgent(const utils::Context& ctx, const AgentFileLimits& limits,
                                                const transfer::BodySink& sink);
  // The build's URL, as DownloadAgent requests it.
  std::string AgentDownloadURL() const;

 private:
  struct APIURL {
    std::string Server;  // the configured server URL
    std::string Full;    // with the API path after it
  };

  Client(config::Manager& config, utils::Logger& logger, Options options);

  // Sends one request with the agent's headers, retrying attempts that got no answer. Every
  // call goes through here.
  utils::Result<Response> send(const utils::Context& ctx, const std::string& method, const APIURL& url,
                               const std::optional<std::string>& body, std::size_t maxAnswer);

  // Sends, and maps the outcome to the call's errors ("<what> failed: <cause>", "<what> failed
  // with status <code>: <body>"). The answer is decoded when it is JSON and 2xx.
  template <typename Record>
  utils::Result<Record> call(const utils::Context& ctx, const std::string& what, const std::string& method,
                             const APIURL& url, const std::optional<std::string>& body, std::size_t maxAnswer);

  // One exchange with the agent's headers.
  transfer::Outcome attempt(const utils::Context& ctx, const std::string& method, const std::string& url,
                            const std::optional<std::string>& body, std::size_t maxAnswer);
  APIURL apiURL(const std::string& path) const;
  APIURL agentURL(const std::string& file) const;
  // A server URL without a host of its own ("http:/") would make the path's first word the
  // host and send the credentials there: the error for such a request.
  static utils::Status checkHost(const std::string& method, const APIURL& url);
  std::vector<std::pair<std::string, std::string>> credentialHeaders() const;
  // One GET of an agent file, the body to sink.
  utils::Result<transfer::Answer> fetchAgentFile(const utils::Context& ctx, const APIURL& url, bool viaProxy,
                                                 const AgentFileLimits& limits, const transfer::BodySink& sink);

  std::optional<transfer::Transfer> transfer_;  // nullopt when libcurl could not give a handle
  utils::Status noTransfer_;                    // then why
  config::Manager* config_;
  models::Credentials credentials_;
  utils::Logger* logger_;
  Options options_;
  transfer::ProxyEnv proxy_;
  bool skipVerify_ = false;
};

// The host of an "http://" or "https://" URL (without user information, port or brackets);
// empty when the URL has no host, as "http://", "https://:8080/x" and "http:/" have not. Any
// other text also gives empty.
std::string ServerHost(std::string_view url);

// The wait before the next attempt: drawn evenly from the upper half of bound.
std::chrono::milliseconds retryWait(std::chrono::milliseconds bound, utils::Random& random);

// Whether a Content-Type header value names JSON: an application or text type whose subtype
// contains "json", in any letter case.
bool isJSONContentType(std::string_view contentType);

}  // namespace kestrune::client
