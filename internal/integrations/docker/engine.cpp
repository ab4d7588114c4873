#include "internal/integrations/docker/engine.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "internal/client/curl_api.h"
#include "internal/client/transport.h"
#include "internal/utils/lines.h"
#include "pkg/models/json.h"

namespace kestrune::docker {
namespace {

using Clock = std::chrono::steady_clock;

// An error answer's text is only shown, so a little of it is enough.
constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;
constexpr std::size_t kMaxHeaderBytes = 64u << 10;

struct APIError {
  std::string Message;
};

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

// What one transfer collects; the callbacks below fill it.
struct Transfer {
  const client::Context* Ctx = nullptr;
  const CURL* Handle = nullptr;
  std::size_t MaxBody = 0;
  std::string Body;
  bool TooLarge = false;
  std::size_t HeaderBytes = 0;
  bool HeadersTooLarge = false;
  std::string APIVersionHeader;
  bool HeadersDone = false;
  std::optional<Clock::time_point> HeaderDeadline;  // the stream has no overall limit
  bool HeaderTimedOut = false;
  // Set for the event stream: 2xx bodies go to the splitter instead of Body.
  JSONStreamSplitter* Splitter = nullptr;
  const std::function<void(std::string_view)>* OnEvent = nullptr;
  const std::function<void()>* OnSkipped = nullptr;
  long Status = 0;
};

namespace {


size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.Status == 0) client::Curl().Value().easy_getinfo(const_cast<CURL*>(transfer.Handle), CURLINFO_RESPONSE_CODE, &transfer.Status);
  const bool success = transfer.Status >= 200 && transfer.Status <= 299;
  if (transfer.Splitter != nullptr && success) {
    transfer.Splitter->Feed(std::string_view(data, length), *transfer.OnEvent, *transfer.OnSkipped);
    return length;
  }
  const std::size_t limit = success ? transfer.MaxBody : kMaxErrorBodyBytes;
  if (transfer.Body.size() + length > limit) {
    if (!success) return length;  // keep the start of the error text, drop the rest
    transfer.TooLarge = true;
    return 0;  // aborts the transfer
  }
  transfer.Body.append(data, length);
  return length;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  transfer.HeaderBytes += line.size();
  if (transfer.HeaderBytes > kMaxHeaderBytes) {
    transfer.HeadersTooLarge = true;
    return 0;  // aborts the transfer
  }
  const std::string_view trimmed = utils::TrimSpace(line);
  if (trimmed.empty()) {
    transfer.HeadersDone = true;
    return size * count;
  }
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos && utils::EqualFold(trimmed.substr(0, colon), "Api-Version")) {
    transfer.APIVersionHeader = std::string(utils::TrimSpace(trimmed.substr(colon + 1)));
  }
  return size * count;
}

// Called by libcurl at least once a second: ends the transfer when the context does, or when
// a stream's headers are late.
int checkProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.Ctx->Err()) return 1;
  if (!transfer.HeadersDone && transfer.HeaderDeadline && Clock::now() >= *transfer.HeaderDeadline) {
    transfer.HeaderTimedOut = true;
    return 1;
  }
  return 0;
}

// The time left for one request: the limit, cut to the context's deadline.
utils::Result<std::chrono::milliseconds> timeLeft(const client::Context& ctx, std::chrono::milliseconds limit) {
  if (auto done = ctx.Err()) return *done;
  if (const auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return utils::Error("context deadline exceeded");
    limit = std::min(limit, left);
  }
  return limit;
}

std::string daemonMessage(const std::string& body) {
  auto decoded = models::DecodeJSON<APIError>(body);
  if (decoded.Ok() && !decoded.Value().Message.empty()) return decoded.Value().Message;
  return std::string(utils::TrimSpace(body));
}

}  // namespace
}  // namespace kestrune::docker

namespace kestrune::models {
template <>
struct JSONRecord<docker::APIError> {
  static constexpr std::string_view Name = "APIError";
  static constexpr auto Members = std::make_tuple(JSONField("message", &docker::APIError::Message));
};
}  // namespace kestrune::models

namespace kestrune::docker {

Environment Environment::FromProcess() {
  return Environment{envText("DOCKER_HOST"), envText("DOCKER_API_VERSION"), envText("DOCKER_CERT_PATH"),
                     envText("DOCKER_TLS_VERIFY"), envText("HOME")};
}

utils::Result<Endpoint> endpointFromEnvironment(const Environment& env) {
  Endpoint endpoint;
  const std::string host = env.Host.empty() ? std::string("unix://") + kDefaultSocket : env.Host;
  endpoint.HostText = host;
  if (host.rfind("unix://", 0) == 0) {
    endpoint.SocketPath = host.substr(7);
    if (endpoint.SocketPath.empty() || endpoint.SocketPath.front() != '/') {
      return utils::Error("unable to parse docker host `" + host + "`: the socket path must be absolute");
    }
    endpoint.BaseURL = "http://localhost";
    return endpoint;
  }
  if (host.rfind("tcp://", 0) != 0) {
    return utils::Error("unable to parse docker host `" + host + "`: only unix:// and tcp:// are supported");
  }
  std::string address = host.substr(6);
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.empty() || address.find_first_of("/?#@ ") != std::string::npos) {
    return utils::Error("unable to parse docker host `" + host + "`");
  }
  // TLS when asked for, or when certificates are given. The peer is always verified against
  // the given CA (the daemon's certificate is what makes a TCP daemon trustworthy).
  endpoint.TLS = !env.TLSVerify.empty() || !env.CertPath.empty();
  if (endpoint.TLS) {
    const std::string dir = !env.CertPath.empty() ? env.CertPath : env.Home + "/.docker";
    endpoint.CAFile = dir + "/ca.pem";
    endpoint.CertFile = dir + "/cert.pem";
    endpoint.KeyFile = dir + "/key.pem";
  }
  endpoint.BaseURL = (endpoint.TLS ? "https://" : "http://") + address;
  return endpoint;
}

bool validAPIVersion(std::string_view version) {
  if (version.empty() || version.size() > 16 || version.front() == '.' || version.back() == '.') return false;
  bool lastDot = false;
  for (const char c : version) {
    if (c == '.') {
      if (lastDot) return false;
      lastDot = true;
    } else if (c >= '0' && c <= '9') {
      lastDot = false;
    } else {
      return false;
    }
  }
  return true;
}

int compareAPIVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    const auto take = [](std::string_view& text) {
      const auto dot = text.find('.');
      const std::string_view part = text.substr(0, dot);
      text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
      long value = 0;
      std::from_chars(part.data(), part.data() + part.size(), value);
      return value;
    };
    const long x = take(a);
    const long y = take(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void JSONStreamSplitter::Feed(std::string_view bytes, const std::function<void(std::string_view)>& onValue,
                              const std::function<void()>& onSkipped) {
  std::size_t begin = 0;  // start of the bytes of the current value within this chunk
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (!started_) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      started_ = true;
      begin = i;
    }
    bool done = false;
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
      done = depth_ <= 0;
    } else if (depth_ == 0 && (c == ' ' || c == '\n' || c == '\r' || c == '\t')) {
      done = true;  // a bare scalar ended
    }
    if (!done) continue;
    if (!skipping_) {
      value_.append(bytes.data() + begin, i + 1 - begin);
      if (value_.size() > max_) {
        onSkipped();
      } else {
        onValue(value_);
      }
    } else {
      onSkipped();
    }
    value_.clear();
    skipping_ = false;
    started_ = false;
    depth_ = 0;
  }
  if (!started_ || skipping_) return;
  value_.append(bytes.data() + begin, bytes.size() - begin);
  if (value_.size() > max_) {
    skipping_ = true;
    std::string().swap(value_);
  }
}

EngineClient::EngineClient(Endpoint endpoint, std::string pinnedVersion, EngineLimits limits)
    : endpoint_(std::move(endpoint)), limits_(limits) {
  pinned_ = !pinnedVersion.empty();
  version_ = pinned_ ? pinnedVersion : std::string(kClientAPIVersion);
}

utils::Result<std::unique_ptr<EngineClient>> EngineClient::New(const Environment& env, const std::string& root,
                                                               EngineLimits limits) {
  auto endpoint = endpointFromEnvironment(env);
  if (!endpoint.Ok()) return endpoint.Err();
  if (!endpoint.Value().SocketPath.empty()) endpoint.Value().SocketPath = root + endpoint.Value().SocketPath;
  std::string pinned = env.APIVersion;
  if (!pinned.empty() && pinned.front() == 'v') pinned.erase(0, 1);
  if (!pinned.empty() && !validAPIVersion(pinned)) {
    return utils::Error("DOCKER_API_VERSION \"" + env.APIVersion + "\" is not a version like 1.43");
  }
  if (!client::Curl().Ok()) return client::Curl().Err();
  std::unique_ptr<EngineClient> engine(new EngineClient(std::move(endpoint).Value(), pinned, limits));
  engine->curl_ = client::Curl().Value().easy_init();
  if (engine->curl_ == nullptr) return utils::Error("cannot create HTTP handle");
  return engine;
}

EngineClient::~EngineClient() {
  if (curl_ != nullptr) client::Curl().Value().easy_cleanup(curl_);
}

std::string EngineClient::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

void EngineClient::CloseIdle() {
  std::lock_guard lock(mu_);
  if (curl_ == nullptr) return;
  client::Curl().Value().easy_cleanup(curl_);
  curl_ = client::Curl().Value().easy_init();
}

utils::Status EngineClient::prepare(CURL* curl, const std::string& url, Transfer& transfer, char* errorText,
                                    std::chrono::milliseconds timeout) const {
  const client::CurlAPI& api = client::Curl().Value();
  api.easy_reset(curl);
  // A request must never go out with an option missing (above all the socket path), so each
  // one is checked.
  client::OptionSetter set(api, curl);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROXY, "");  // never through an HTTP proxy
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.ConnectTimeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!endpoint_.SocketPath.empty()) {
    set(CURLOPT_UNIX_SOCKET_PATH, endpoint_.SocketPath.c_str());
  } else {
    // The event stream has no overall limit: keep-alive probes end a half-open connection.
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, 30L);
    set(CURLOPT_TCP_KEEPINTVL, 15L);
  }
  if (endpoint_.TLS) {
    set(CURLOPT_CAINFO, endpoint_.CAFile.c_str());
    set(CURLOPT_SSLCERT, endpoint_.CertFile.c_str());
    set(CURLOPT_SSLKEY, endpoint_.KeyFile.c_str());
  }
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_WRITEFUNCTION, writeBody);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, readHeader);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, checkProgress);
  set(CURLOPT_XFERINFODATA, &transfer);
  const utils::Status protocols = client::allowOnlyHTTP(api, curl);
  if (const auto refused = set.Failure()) return utils::Wrap("cannot set up the request", *refused);
  if (!protocols.Ok()) return utils::Wrap("cannot set up the request", protocols.Err());
  return {};
}

namespace {

// Runs one prepared transfer and turns its outcome into the body or an error.
utils::Result<std::string> finish(const client::CurlAPI& api, CURL* curl, Transfer& transfer, CURLcode code,
                                  const char* errorText, const std::string& what, std::size_t maxBody) {
  if (code != CURLE_OK) {
    if (auto done = transfer.Ctx->Err()) return *done;
    if (transfer.TooLarge) {
      return utils::Error(what + ": answer larger than " + std::to_string(maxBody) + " bytes");
    }
    if (transfer.HeaderTimedOut) return utils::Error(what + ": no answer from the daemon in time");
    if (transfer.HeadersTooLarge) {
      return utils::Error(what + ": answer headers longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
    }
    return utils::Error(what + ": " + (errorText[0] != '\0' ? std::string(errorText) : api.easy_strerror(code)));
  }
  long status = 0;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return utils::Error(what + ": daemon answered " + std::to_string(status) + ": " + daemonMessage(transfer.Body));
  }
  return std::move(transfer.Body);
}

}  // namespace

utils::Result<std::string> EngineClient::requestLocked(const client::Context& ctx, std::chrono::milliseconds left,
                                                       const std::string& url, std::size_t maxBody,
                                                       const std::string& what, std::string* apiVersion) {
  const client::CurlAPI& api = client::Curl().Value();
  Transfer transfer;
  transfer.Ctx = &ctx;
  transfer.Handle = curl_;
  transfer.MaxBody = maxBody;
  char errorText[CURL_ERROR_SIZE] = {};
  if (auto ready = prepare(curl_, url, transfer, errorText, left); !ready.Ok()) return ready.Err();
  api.easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
  const CURLcode code = api.easy_perform(curl_);
  api.easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  if (code == CURLE_FILESIZE_EXCEEDED) transfer.TooLarge = true;
  auto body = finish(api, curl_, transfer, code, errorText, what, maxBody);
  if (apiVersion != nullptr) *apiVersion = std::move(transfer.APIVersionHeader);
  return body;
}

utils::Status EngineClient::Ping(const client::Context& ctx, std::chrono::milliseconds timeout) {
  auto left = timeLeft(ctx, timeout);
  if (!left.Ok()) return left.Err();
  std::lock_guard lock(mu_);
  std::string daemon;
  auto body = requestLocked(ctx, left.Value(), endpoint_.BaseURL + "/_ping", kMaxErrorBodyBytes,
                            "Cannot connect to the Docker daemon at " + endpoint_.HostText, &daemon);
  if (!body.Ok()) return body.Err();
  if (!pinned_) {
    // The version goes into every later path, so only a plain dotted number is taken.
    if (!validAPIVersion(daemon)) daemon = kFallbackAPIVersion;
    version_ = compareAPIVersions(daemon, kClientAPIVersion) < 0 ? daemon : std::string(kClientAPIVersion);
  }
  return {};
}

utils::Result<std::string> EngineClient::Get(const client::Context& ctx, const std::string& path) {
  auto left = timeLeft(ctx, limits_.RequestTimeout);
  if (!left.Ok()) return left.Err();
  std::lock_guard lock(mu_);
  return requestLocked(ctx, left.Value(), endpoint_.BaseURL + "/v" + version_ + path, limits_.MaxAnswerBytes,
                       "GET " + path, nullptr);
}

utils::Status EngineClient::Events(const client::Context& ctx, const std::function<void(std::string_view)>& onEvent,
                                   const std::function<void()>& onSkipped) {
  auto left = timeLeft(ctx, limits_.RequestTimeout);
  if (!left.Ok()) return left.Err();
  const client::CurlAPI& api = client::Curl().Value();
  // A handle of its own: the stream runs beside the listings.
  CURL* curl = api.easy_init();
  if (curl == nullptr) return utils::Error("cannot create HTTP handle");
  JSONStreamSplitter splitter(limits_.MaxEventBytes);
  Transfer transfer;
  transfer.Ctx = &ctx;
  transfer.Handle = curl;
  transfer.MaxBody = kMaxErrorBodyBytes;
  transfer.HeaderDeadline = Clock::now() + left.Value();
  transfer.Splitter = &splitter;
  transfer.OnEvent = &onEvent;
  transfer.OnSkipped = &onSkipped;
  char errorText[CURL_ERROR_SIZE] = {};
  // The stream has no overall limit: the context ends it (late headers end it too).
  if (auto ready = prepare(curl, endpoint_.BaseURL + "/v" + Version() + "/events", transfer, errorText,
                           std::chrono::milliseconds::zero());
      !ready.Ok()) {
    api.easy_cleanup(curl);
    return ready;
  }
  const CURLcode code = api.easy_perform(curl);
  auto result = finish(api, curl, transfer, code, errorText, "event stream", kMaxErrorBodyBytes);
  api.easy_cleanup(curl);
  if (!result.Ok()) return result.Err();
  return utils::Error("event stream: the daemon ended the stream");
}

}  // namespace kestrune::docker
