#include "internal/client/client.h"

#include <algorithm>
#include <mutex>

#include "internal/client/curl_api.h"
#include "internal/client/transport.h"
#include "internal/utils/lines.h"
#include "internal/version/version.h"
#include "pkg/models/json.h"

namespace kestrune::client {
namespace {

struct Transfer {
  const Context* Ctx;
  std::string* Body;
  bool TooLong = false;
};

// A short count makes libcurl end the transfer at once (an answer without a length can only be
// stopped here; one with a length past the limit is refused before its body).
size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string& body = *transfer.Body;
  const std::size_t n = size * count;
  if (n > kMaxAnswerBody - body.size()) {
    transfer.TooLong = true;
    return 0;
  }
  // Past the first 64 KiB the whole limit is reserved at once: only the pages written are
  // resident, and growing by copies would hold up to three times the answer meanwhile.
  if (body.capacity() - body.size() < n) body.reserve(body.size() + n <= 65536 ? 65536 : kMaxAnswerBody);
  body.append(data, n);
  return n;
}

bool isSchemePrefix(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && utils::EqualFold(url.substr(0, scheme.size()), scheme);
}

// Called by libcurl at least once a second during a transfer; aborts when the context ends.
int checkContext(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->Ctx->Err() ? 1 : 0;
}

}  // namespace

std::string_view ServerHost(std::string_view url) {
  std::string_view rest;
  if (isSchemePrefix(url, "http://")) {
    rest = url.substr(7);
  } else if (isSchemePrefix(url, "https://")) {
    rest = url.substr(8);
  } else {
    return {};
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool isJSONContentType(std::string_view contentType) {
  const std::string media = utils::ToLower(utils::TrimSpace(contentType.substr(0, contentType.find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(media).substr(0, slash);
  return (type == "application" || type == "text") && media.find("json", slash + 1) != std::string::npos;
}

Client::Client(config::Manager& config, utils::Logger& logger, Options options)
    : config_(&config), logger_(&logger), options_(std::move(options)) {
  if (const auto& curl = Curl(); curl.Ok()) curl_ = curl.Value().easy_init();
  if (auto credentials = config.GetCredentials()) credentials_ = *credentials;
  proxy_ = options_.Proxy ? *options_.Proxy : proxyEnvFromEnvironment();
  skipVerify_ = config.GetConfig().SkipSSLVerify;
}

Client Client::New(config::Manager& config, utils::Logger& logger, Options options) {
  Client client(config, logger, std::move(options));
  if (client.skipVerify_) {
    logger.Warn("⚠️  SSL certificate verification is disabled (skip_ssl_verify=true)");
  }
  return client;
}

Client::Client(Client&& other) noexcept
    : curl_(other.curl_),
      config_(other.config_),
      credentials_(std::move(other.credentials_)),
      logger_(other.logger_),
      options_(std::move(other.options_)),
      proxy_(std::move(other.proxy_)),
      skipVerify_(other.skipVerify_) {
  other.curl_ = nullptr;
}

Client::~Client() {
  if (curl_ != nullptr) Curl().Value().easy_cleanup(curl_);
}

Client::APIURL Client::apiURL(const std::string& path) const {
  const models::Config config = config_->GetConfig();
  return {config.KestruneServer, config.KestruneServer + "/api/" + config.APIVersion + path};
}

utils::Result<models::PingResponse> Client::Ping(const Context& ctx) {
  const APIURL url = apiURL("/hosts/ping");
  logger_->Debug("Sending ping request to server", {{"url", url.Full}, {"method", "POST"}});
  return call<models::PingResponse>(ctx, "ping request", "POST", url, std::nullopt);
}

utils::Result<models::UpdateResponse> Client::SendUpdate(const Context& ctx, const models::ReportPayload& payload) {
  const APIURL url = apiURL("/hosts/update");
  logger_->Debug("Sending update to server", {{"url", url.Full}, {"method", "POST"}});
  auto body = models::EncodeJSON(payload);
  if (!body.Ok()) return utils::Wrap("update request failed", body.Err());
  return call<models::UpdateResponse>(ctx, "update request", "POST", url, std::move(body).Value());
}

utils::Result<models::UpdateIntervalResponse> Client::GetUpdateInterval(const Context& ctx) {
  const APIURL url = apiURL("/settings/update-interval");
  logger_->Debug("Getting update interval from server");
  return call<models::UpdateIntervalResponse>(ctx, "update interval request", "GET", url, std::nullopt);
}

utils::Result<models::DockerResponse> Client::SendDockerData(const Context& ctx, const models::DockerPayload& payload) {
  const APIURL url = apiURL("/integrations/docker");
  logger_->Debug("Sending Docker data to server", {{"url", url.Full}, {"method", "POST"}});
  auto body = models::EncodeJSON(payload);
  if (!body.Ok()) return utils::Wrap("docker data request failed", body.Err());
  return call<models::DockerResponse>(ctx, "docker data request", "POST", url, std::move(body).Value());
}

template <typename Answer>
utils::Result<Answer> Client::call(const Context& ctx, const std::string& what, const std::string& method,
                                   const APIURL& url, const std::optional<std::string>& body) {
  auto sent = send(ctx, method, url, body);
  if (!sent.Ok()) return utils::Wrap(what + " failed", sent.Err());
  const Response& response = sent.Value();
  Answer answer{};
  // Only a success answer carries the record; an error answer's body is just text.
  if (response.Status >= 200 && response.Status <= 299 && isJSONContentType(response.ContentType)) {
    auto decoded = models::DecodeJSON<Answer>(response.Body);
    if (!decoded.Ok()) return utils::Wrap(what + " failed", decoded.Err());
    answer = std::move(decoded).Value();
  }
  if (response.Status != 200) {
    return utils::Error(what + " failed with status " + std::to_string(response.Status) + ": " +
                        std::string(utils::TrimSpace(response.Body)));
  }
  return answer;
}

utils::Result<Response> Client::send(const Context& ctx, const std::string& method, const APIURL& where,
                                     const std::optional<std::string>& body) {
  const std::string& url = where.Full;
  const std::string prefix = method + " \"" + url + "\": ";
  // Requests that cannot be made at all are not retried.
  if (!Curl().Ok()) return utils::Error(prefix + Curl().Err().Message());
  if (curl_ == nullptr) return utils::Error(prefix + "cannot create HTTP handle");
  auto target = parseTarget(Curl().Value(), url);
  if (!target.Ok()) return utils::Error(prefix + target.Err().Message());
  // Without a host of its own the joined URL would take the API path for one ("http:/" gives
  // "http://api/v1/...") and the credentials would go there.
  if (ServerHost(where.Server).empty()) return utils::Error(prefix + "no host in request URL");
  if (!validHeaderValue(credentials_.APIID)) return utils::Error(prefix + "invalid header field value for X-API-ID");
  if (!validHeaderValue(credentials_.APIKey)) return utils::Error(prefix + "invalid header field value for X-API-KEY");

  for (int attemptNumber = 1;; ++attemptNumber) {
    if (auto done = ctx.Err()) return *done;
    bool final = false;
    auto result = attempt(ctx, method, url, body, final);
    if (result.Ok() || final) return result;
    logger_->Warn(result.Err().Message() + ", Attempt " + std::to_string(attemptNumber));
    if (auto done = ctx.Err()) return *done;
    if (attemptNumber > options_.Retries) return result.Err();
    if (auto done = ctx.Sleep(options_.RetryWait)) return *done;
  }
}

utils::Result<Response> Client::attempt(const Context& ctx, const std::string& method, const std::string& url,
                                        const std::optional<std::string>& body, bool& final) {
  const std::string prefix = method + " \"" + url + "\": ";
  auto target = parseTarget(Curl().Value(), url);
  if (!target.Ok()) return utils::Error(prefix + target.Err().Message());

  auto timeout = options_.AttemptTimeout;
  if (const auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return utils::Error(prefix + "context deadline exceeded");
    timeout = std::min(timeout, left);
  }

  Response response;
  Transfer transfer{&ctx, &response.Body};
  char errorText[CURL_ERROR_SIZE] = {};
  const CurlAPI& api = Curl().Value();  // send() checked that it loaded
  HeaderList headers(api);
  // "Expect:" sends large reports at once instead of waiting for 100 Continue.
  for (const std::string& line : {std::string("Content-Type: application/json"), std::string("Accept: application/json"),
                                  "X-API-ID: " + credentials_.APIID, "X-API-KEY: " + credentials_.APIKey,
                                  std::string("Expect:")}) {
    if (!headers.Add(line)) {
      final = true;
      return utils::Error(prefix + "cannot build the request headers");
    }
  }

  const std::optional<std::string> proxy = proxyFor(proxy_, target.Value().Scheme, target.Value().Host,
                                                    target.Value().Port);
  const std::string userAgent = "kestrune-agent/" + std::string(version::Version);

  CURL* curl = curl_;
  api.easy_reset(curl);
  OptionSetter set(api, curl);
  set(CURLOPT_URL, url.c_str());
  // The path is sent as written: "/a/b/.." is not collapsed.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_HTTPHEADER, headers.Get());
  set(CURLOPT_USERAGENT, userAgent.c_str());
  set(CURLOPT_WRITEFUNCTION, writeBody);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBody));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, checkContext);
  set(CURLOPT_XFERINFODATA, &transfer);
  // The proxy decision is ours; the empty texts stop libcurl from reading the environment.
  set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  set(CURLOPT_NOPROXY, "");
  if (skipVerify_) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    set(CURLOPT_POSTFIELDS, body ? body->data() : "");
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const utils::Status protocols = allowOnlyHTTP(api, curl);
  if (const auto refused = set.Failure(); refused || !protocols.Ok()) {
    final = true;
    api.easy_reset(curl);
    return utils::Error(prefix + (protocols.Ok() ? refused->Message() : protocols.Err().Message()));
  }

  const CURLcode code = api.easy_perform(curl);
  // The option pointers die with this frame.
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) {
    if (auto done = ctx.Err()) return utils::Error(prefix + done->Message());
    if (transfer.TooLong || code == CURLE_FILESIZE_EXCEEDED) {
      final = true;
      return utils::Error(prefix + "answer body longer than " + std::to_string(kMaxAnswerBody) + " bytes");
    }
    return utils::Error(prefix + (errorText[0] != '\0' ? std::string(errorText) : api.easy_strerror(code)));
  }
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.Status);
  char* contentType = nullptr;
  if (api.easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType != nullptr) {
    response.ContentType = contentType;
  }
  return response;
}

}  // namespace kestrune::client
