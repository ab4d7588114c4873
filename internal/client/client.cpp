/*
 * Talks to the Kestrune server: it sends JSON requests and turns the answers into records, and it
 * fetches the agent's version, signature and binary. The JSON methods build a URL from the current
 * configuration and go through call, which asks the retry gate first, then send, which loops over
 * attempt, which performs one transfer. The agent file methods go through fetchAgentFile instead
 * and use neither that loop nor the gate. Both paths run checkHost before any transfer and send
 * the credentials copied when the client was built.
 */
#include "internal/client/client.h"

#include <algorithm>
#include <mutex>

#include "internal/client/fetch.h"
#include "internal/crypto/signature.h"
#include "internal/json/json.h"
#include "internal/transfer/curl_api.h"
#include "internal/transfer/url.h"
#include "internal/utils/text.h"
#include "internal/version/version.h"

namespace kestrune::client {

// Picks the pause before the next attempt from the upper half of the bound: a bound of 2000 ms
// gives between 1000 and 2000 ms. send doubles the bound after each pause.
std::chrono::milliseconds retryWait(std::chrono::milliseconds bound, utils::Random& random) {
  // Equal jitter: the upper half of the bound keeps a floor under the wait (a refused
  // connection fails at once, and the attempts must not follow each other at once), and the
  // random half keeps a fleet that lost its server together from retrying together.
  return random.Between(bound / 2, bound);
}

// Gives an empty string both for a URL that does not split and for a scheme other than http or
// https, so an empty result alone does not tell which it was. checkHost looks at the scheme itself
// before it relies on this.
std::string ServerHost(std::string_view url) {
  auto parts = transfer::SplitURL(url);
  if (!parts || (parts->Scheme != "http" && parts->Scheme != "https")) return "";
  return std::move(parts->Host);
}

// Drops parameters and letter case, then looks for "json" anywhere in the subtype:
// "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and is accepted.
// "image/json" fails on its type, and an empty header fails for want of a slash.
bool isJSONContentType(std::string_view contentType) {
  const std::string media = utils::ASCIILower(utils::TrimSpace(contentType.substr(0, contentType.find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(media).substr(0, slash);
  return (type == "application" || type == "text") && media.find("json", slash + 1) != std::string::npos;
}

// Construction does not fail when no transfer can be made: the error is kept in noTransfer_ and
// send returns it for each request. Credentials and the verification flag are copied here, whereas
// the server address is read from the configuration for each URL, so the configuration and the
// logger must outlive the client.
Client::Client(config::Manager& config, utils::Logger& logger, Options options)
    : config_(&config), logger_(&logger), options_(std::move(options)) {
  if (auto transfer = transfer::Transfer::New(); transfer.Ok()) {
    transfer_.emplace(std::move(transfer).Value());
  } else {
    noTransfer_ = transfer.Err();
  }
  if (auto credentials = config.GetCredentials()) credentials_ = *credentials;
  proxy_ = options_.Proxy ? *options_.Proxy : transfer::ProxyEnvFromEnvironment();
  skipVerify_ = config.GetConfig().SkipSSLVerify;
  // call dereferences the gate without a check, so one must exist from here on. A gate passed in
  // through the options is kept, which lets several clients honour the same waits.
  if (!options_.Gate) options_.Gate = std::make_shared<RetryGate>();
  if (!options_.Random) options_.Random = utils::Random::FromEntropy();
}

// The warning is given here and not in the constructor, and only when the options ask for it.
Client Client::New(config::Manager& config, utils::Logger& logger, Options options) {
  Client client(config, logger, std::move(options));
  if (client.skipVerify_ && client.options_.WarnSkipVerify) {
    logger.Warn("⚠️  SSL certificate verification is disabled (skip_ssl_verify=true)");
  }
  return client;
}

// Takes over the gate, which call dereferences, so the moved-from client must not make requests
// any more. The configuration and logger are only pointed to, and both clients refer to the same
// ones.
Client::Client(Client&& other) noexcept
    : transfer_(std::move(other.transfer_)),
      noTransfer_(std::move(other.noTransfer_)),
      config_(other.config_),
      credentials_(std::move(other.credentials_)),
      logger_(other.logger_),
      options_(std::move(other.options_)),
      proxy_(std::move(other.proxy_)),
      skipVerify_(other.skipVerify_) {}

Client::~Client() = default;

namespace {

std::string userAgent() { return "kestrune-agent/" + std::string(version::Version); }

}  // namespace

// Returns the bare server address next to the full URL, because checkHost has to judge the address
// before a path is joined to it.
Client::APIURL Client::apiURL(const std::string& path) const {
  const models::Config config = config_->GetConfig();
  return {config.KestruneServer, config.KestruneServer + "/api/" + config.APIVersion + path};
}

// The API version is fixed at v1 here, whatever the configuration says. The query is already
// opened with "?arch=", so further parameters must be added with "&", as GetAgentVersion does.
Client::APIURL Client::agentURL(const std::string& file) const {
  const models::Config config = config_->GetConfig();
  return {config.KestruneServer,
          config.KestruneServer + "/api/v1/hosts/agent/" + file + "?arch=" + std::string(version::Architecture)};
}

std::string Client::AgentDownloadURL() const { return agentURL("download").Full; }

utils::Status Client::checkHost(const std::string& method, const APIURL& url) {
  const auto parts = transfer::SplitURL(url.Full);
  if (parts && (parts->Scheme == "http" || parts->Scheme == "https") && ServerHost(url.Server).empty()) {
    return utils::Error(method + " \"" + url.Full + "\": no host in request URL");
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> Client::credentialHeaders() const {
  return {{"X-API-ID", credentials_.APIID}, {"X-API-KEY", credentials_.APIKey}};
}

// The status is not looked at here: a refusal by the server still comes back as an answer, and
// each caller has to check it. Without viaProxy the options keep their default proxy setting.
utils::Result<transfer::Answer> Client::fetchAgentFile(const utils::Context& ctx, const APIURL& url, bool viaProxy,
                                                       const AgentFileLimits& limits, const transfer::BodySink& sink) {
  if (auto checked = checkHost("GET", url); !checked.Ok()) return checked.Err();
  FetchOptions options;
  options.Timeout = limits.Timeout;
  options.HeaderTimeout = limits.HeaderTimeout;
  options.MaxBody = limits.MaxBody;
  options.SkipVerify = skipVerify_;
  if (viaProxy) options.Proxy = proxy_;
  options.Headers = credentialHeaders();
  options.UserAgent = userAgent();
  return Fetch(ctx, url.Full, options, sink);
}

// Asks without the proxy settings, unlike the signature and the download. The body is gathered
// piece by piece and decoded only after a status of 200, so an error page is not taken for version
// data.
utils::Result<models::ServerVersionInfo> Client::GetAgentVersion(const utils::Context& ctx,
                                                                 const std::string& currentVersion,
                                                                 const AgentFileLimits& limits) {
  APIURL url = agentURL("version");
  url.Full += "&type=" + std::string(kAgentKind) + "&currentVersion=" + currentVersion;
  std::string body;
  auto answer = fetchAgentFile(ctx, url, false, limits, [&body](std::string_view piece) -> utils::Status {
    body.append(piece);
    return {};
  });
  if (!answer.Ok()) return answer.Err();
  if (answer.Value().Status != 200)
    return utils::Error("server returned status " + std::to_string(answer.Value().Status));
  auto decoded = json::DecodeJSON<models::ServerVersionInfo>(body);
  if (!decoded.Ok()) return utils::Wrap("failed to decode version info", decoded.Err());
  return std::move(decoded).Value();
}

// Uses the proxy settings only while certificates are verified. The status is checked before
// decoding, so the text of an error answer never reaches the signature decoder.
utils::Result<std::string> Client::GetAgentSignature(const utils::Context& ctx, const AgentFileLimits& limits) {
  std::string body;
  auto answer = fetchAgentFile(ctx, agentURL("download.sig"), !skipVerify_, limits,
                               [&body](std::string_view piece) -> utils::Status {
                                 body.append(piece);
                                 return {};
                               });
  if (!answer.Ok()) return answer.Err();
  if (answer.Value().Status != 200)
    return utils::Error("server returned status " + std::to_string(answer.Value().Status));
  return crypto::DecodeSignature(body);
}

// Hands the body to the sink as it arrives instead of holding it in memory. The status is returned
// unchecked, so the caller must look at it before using what the sink received.
utils::Result<transfer::Answer> Client::DownloadAgent(const utils::Context& ctx, const AgentFileLimits& limits,
                                                      const transfer::BodySink& sink) {
  return fetchAgentFile(ctx, agentURL("download"), !skipVerify_, limits, sink);
}

utils::Result<models::PingResponse> Client::Ping(const utils::Context& ctx) {
  const APIURL url = apiURL("/hosts/ping");
  logger_->Debug("Sending ping request to server", {{"url", url.Full}, {"method", "POST"}});
  return call<models::PingResponse>(ctx, "ping request", "POST", url, std::nullopt, kMaxPingAnswer);
}

// A payload that cannot be encoded fails before the gate is asked or anything is sent.
utils::Result<models::UpdateResponse> Client::SendUpdate(const utils::Context& ctx,
                                                         const models::ReportPayload& payload) {
  const APIURL url = apiURL("/hosts/update");
  logger_->Debug("Sending update to server", {{"url", url.Full}, {"method", "POST"}});
  auto body = json::EncodeJSON(payload);
  if (!body.Ok()) return utils::Wrap("update request failed", body.Err());
  return call<models::UpdateResponse>(ctx, std::string(kUpdateRequest), "POST", url, std::move(body).Value(),
                                      kMaxUpdateAnswer);
}

utils::Result<models::UpdateIntervalResponse> Client::GetUpdateInterval(const utils::Context& ctx) {
  const APIURL url = apiURL("/settings/update-interval");
  logger_->Debug("Getting update interval from server");
  return call<models::UpdateIntervalResponse>(ctx, "update interval request", "GET", url, std::nullopt,
                                              kMaxIntervalAnswer);
}

utils::Result<models::DockerResponse> Client::SendDockerData(const utils::Context& ctx,
                                                             const models::DockerPayload& payload) {
  const APIURL url = apiURL("/integrations/docker");
  logger_->Debug("Sending Docker data to server", {{"url", url.Full}, {"method", "POST"}});
  auto body = json::EncodeJSON(payload);
  if (!body.Ok()) return utils::Wrap("docker data request failed", body.Err());
  return call<models::DockerResponse>(ctx, "docker data request", "POST", url, std::move(body).Value(),
                                      kMaxDockerAnswer);
}

// The text in what both names the request to the gate and opens the error messages, so a request
// must use the same text each time for its wait to be found again.
template <typename Record>
utils::Result<Record> Client::call(const utils::Context& ctx, const std::string& what, const std::string& method,
                                   const APIURL& url, const std::optional<std::string>& body, std::size_t maxAnswer) {
  RetryGate& gate = *options_.Gate;
  if (const auto until = gate.Until(what)) {
    // Rounded up, so 1.2 s left is reported as 2 and a wait that still has a fraction of a second
    // to run is not shown as 0.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*until - gate.Now());
    logger_->Debug("Request held back: the server asked to wait", {{"request", what}, {"seconds_left", left.count()}});
    return utils::Error(what + " failed: the server asked to wait (Retry-After), " + std::to_string(left.count()) +
                        " s left");
  }
  auto sent = send(ctx, method, url, body, maxAnswer);
  if (!sent.Ok()) return utils::Wrap(what + " failed", sent.Err());
  const Response& response = sent.Value();
  if (AsksToWait(response.Status) && !response.RetryAfter.empty()) {
    // The current time is passed in because Retry-After may hold a date as well as a number of
    // seconds. A value that does not parse leaves the gate as it was. Either way the answer goes
    // on to the status check below.
    if (const auto wait = ParseRetryAfter(response.RetryAfter, std::chrono::system_clock::now())) {
      gate.Close(what, *wait);
      logger_->Warn("Server asked to wait before the next request",
                    {{"request", what}, {"status", response.Status}, {"retry_after_seconds", wait->count()}});
    }
  }
  // Stays at its defaults when a 200 answer is not marked as JSON; the caller then gets an empty
  // record and no error.
  Record answer{};
  // Only a success answer carries the record; an error answer's body is just text.
  if (response.Status >= 200 && response.Status <= 299 && isJSONContentType(response.ContentType)) {
    auto decoded = json::DecodeJSON<Record>(response.Body);
    if (!decoded.Ok()) return utils::Wrap(what + " failed", decoded.Err());
    answer = std::move(decoded).Value();
  }
  // Only 200 counts as success: a 204, for example, ends as an error even though it lies in the
  // range decoded above.
  if (response.Status != 200) {
    return utils::Error(what + " failed with status " + std::to_string(response.Status) + ": " +
                        std::string(utils::TrimSpace(response.Body)));
  }
  return answer;
}

// Repeats only failed transfers. An answer with any status, 500 included, ends the loop and is
// left for call to judge. Missing headers become empty strings, which call reads as no JSON and no
// wait.
utils::Result<Response> Client::send(const utils::Context& ctx, const std::string& method, const APIURL& where,
                                     const std::optional<std::string>& body, std::size_t maxAnswer) {
  const std::string& url = where.Full;
  const std::string prefix = method + " \"" + url + "\": ";
  // Requests that cannot be made at all are not retried.
  if (!transfer_) return utils::Error(prefix + noTransfer_.Err().Message());
  if (auto checked = checkHost(method, where); !checked.Ok()) return checked.Err();

  // Counts timeouts over the whole loop, not in a row: a timeout, a refused connection and another
  // timeout stop at the second timeout.
  int timedOut = 0;
  std::chrono::milliseconds bound = options_.RetryWait;
  for (int attemptNumber = 1;; ++attemptNumber) {
    if (auto done = ctx.Err(); !done.Ok()) return done.Err();
    transfer::Outcome outcome = attempt(ctx, method, url, body, maxAnswer);
    if (outcome.Ok()) {
      transfer::Answer& answer = outcome.Value();
      return Response{answer.Status, answer.Header("content-type").value_or(""), std::move(answer.Body),
                      answer.Header("retry-after").value_or("")};
    }
    const transfer::Failure& failure = outcome.Fail();
    // The request's context has ended, so the cause is returned as it is, without method and URL,
    // and without a retry warning.
    if (failure.Kind == transfer::FailureKind::Ended) return failure.Cause;
    const utils::Error error(prefix + failure.Cause.Message());
    if (!failure.RetryMayHelp()) return error;
    logger_->Warn(error.Message() + ", Attempt " + std::to_string(attemptNumber));
    // Checked before the limits below, so that a context that ended meanwhile is reported as such
    // and not as the last transfer error.
    if (auto done = ctx.Err(); !done.Ok()) return done.Err();
    // Retries counts the attempts after the first: with 3, the fourth failure is returned.
    if (attemptNumber > options_.Retries) return error;
    // A server too slow to answer in time is most likely busy with this very request: posting
    // it three more times only adds to its load.
    if (failure.Kind == transfer::FailureKind::TimedOut && ++timedOut > 1) return error;
    // With a RetryWait of 1000 ms the pauses lie within 500-1000, 1000-2000 and 2000-4000 ms. An
    // ended context stops the loop here too.
    if (auto done = ctx.Sleep(retryWait(bound, *options_.Random)); !done.Ok()) return done.Err();
    bound *= 2;
  }
}

// Builds the request anew each time and copies the body, since send may need the same body for
// another attempt. The timeout covers this one attempt, so a whole call can last several timeouts
// plus the pauses.
transfer::Outcome Client::attempt(const utils::Context& ctx, const std::string& method, const std::string& url,
                                  const std::optional<std::string>& body, std::size_t maxAnswer) {
  transfer::Request request;
  request.Method = method;
  request.URL = url;
  // "Expect" without a value sends large reports at once instead of waiting for 100 Continue.
  request.Headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  for (auto& header : credentialHeaders()) request.Headers.push_back(std::move(header));
  request.Headers.emplace_back("Expect", "");
  if (body) request.Body = *body;
  request.Timeout = options_.AttemptTimeout;
  request.MaxBody = maxAnswer;
  request.Others = transfer::OtherBodies::Keep;  // an error answer's text is shown
  if (const auto parts = transfer::SplitURL(url))
    request.Proxy = transfer::ProxyFor(proxy_, parts->Scheme, parts->Host, parts->Port);
  request.SkipVerify = skipVerify_;
  request.UserAgent = userAgent();
  return transfer_->Perform(ctx, request);
}

}  // namespace kestrune::client
