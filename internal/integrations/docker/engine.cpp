/*
 * Talks to a Docker daemon over HTTP on a Unix socket or TCP, turning environment settings into an
 * endpoint and each answer into a body or a readable error. A client is built with a validated
 * endpoint and a transfer handle. Ping then settles the API version that later listing and event
 * paths carry; before the first successful ping the client's own version, or a pinned one, is
 * used. Pings and listings share one handle and the version under a single mutex, so they run one
 * at a time. The event stream uses its own handle and takes the mutex only to read the version.
 */
#include "internal/integrations/docker/engine.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "internal/json/json.h"
#include "internal/utils/text.h"

namespace kestrune::docker {
namespace {

// An error answer's text is only shown, so a little of it is enough.
constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;

// Shape of the daemon's JSON error answer; daemonMessage decodes into it.
struct APIError {
  std::string Message;
};

}  // namespace

namespace {

// A body such as {"message":"no such container"} yields just the inner text. If it does not
// decode, or its message is empty, the trimmed raw body is returned, so plain text from something
// other than the daemon still reaches the user.
std::string daemonMessage(const std::string& body) {
  auto decoded = json::DecodeJSON<APIError>(body);
  if (decoded.Ok() && !decoded.Value().Message.empty()) return decoded.Value().Message;
  return std::string(utils::TrimSpace(body));
}

}  // namespace
}  // namespace kestrune::docker

namespace kestrune::json {
// Ties the lowercase JSON key "message" to the capitalised field; DecodeJSON<APIError> works from
// this mapping.
template <>
struct JSONRecord<docker::APIError> {
  static constexpr std::string_view Name = "APIError";
  static constexpr auto Members = std::make_tuple(JSONField("message", &docker::APIError::Message));
};
}  // namespace kestrune::json

namespace kestrune::docker {

// The values are placed by position, so their order must match the field order in Environment. All
// five are strings, so a swapped pair would still compile.
Environment Environment::From(const std::function<std::string(const std::string&)>& lookup) {
  return Environment{lookup("DOCKER_HOST"), lookup("DOCKER_API_VERSION"), lookup("DOCKER_CERT_PATH"),
                     lookup("DOCKER_TLS_VERIFY"), lookup("HOME")};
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
    // The host here only makes the URL well formed; request() passes the socket path that the
    // connection really uses.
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

// Takes digits with single dots between them, at most 16 characters: "1.43" and "1" pass, while
// "1..43", ".1", "1." and "v1.43" do not.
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
    // Cuts the first dotted part off text and returns its number. Text that has run out gives 0,
    // so "1.43" equals "1.43.0". Parts compare as numbers, not characters: "1.9" is below "1.43"
    // because 9 < 43.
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

EngineClient::EngineClient(Endpoint endpoint, std::string pinnedVersion, EngineLimits limits)
    : endpoint_(std::move(endpoint)), limits_(limits) {
  // Must be set before the next line, which moves pinnedVersion away.
  pinned_ = !pinnedVersion.empty();
  version_ = pinned_ ? std::move(pinnedVersion) : std::string(kClientAPIVersion);
}

utils::Result<std::unique_ptr<EngineClient>> EngineClient::New(const Environment& env, const std::string& root,
                                                               EngineLimits limits) {
  auto endpoint = endpointFromEnvironment(env);
  if (!endpoint.Ok()) return endpoint.Err();
  // Lets the socket be found below another root: root "/host" gives "/host/var/run/docker.sock".
  // HostText keeps the path as configured, so messages show what the user set.
  if (!endpoint.Value().SocketPath.empty()) endpoint.Value().SocketPath = root + endpoint.Value().SocketPath;
  std::string pinned = env.APIVersion;
  // Request paths add their own "v", so "v1.43" is stored as "1.43".
  if (!pinned.empty() && pinned.front() == 'v') pinned.erase(0, 1);
  if (!pinned.empty() && !validAPIVersion(pinned)) {
    return utils::Error("DOCKER_API_VERSION \"" + env.APIVersion + "\" is not a version like 1.43");
  }
  auto transfer = transfer::Transfer::New();
  if (!transfer.Ok()) return transfer.Err();
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<EngineClient> engine(new EngineClient(std::move(endpoint).Value(), pinned, limits));
  engine->transfer_.emplace(std::move(transfer).Value());
  return engine;
}

EngineClient::~EngineClient() = default;

// Takes mu_, which is not recursive, so code already holding the lock must read version_ directly,
// as Get does.
std::string EngineClient::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Waits for a running ping or listing, since those hold mu_ throughout. An open event stream is
// untouched.
void EngineClient::CloseIdle() {
  std::lock_guard lock(mu_);
  // A fresh handle has no connection; without one the next request fails with the reason.
  transfer_.reset();
  if (auto transfer = transfer::Transfer::New(); transfer.Ok()) transfer_.emplace(std::move(transfer).Value());
}

// Reads only endpoint_ and limits_, which do not change after construction, so Events can call it
// without the lock. Time limits other than the connect limit, the body limit and the sink are left
// to the caller.
transfer::Request EngineClient::request(const std::string& url) const {
  transfer::Request request;
  request.URL = url;
  request.UnixSocket = endpoint_.SocketPath;  // never through an HTTP proxy: Proxy stays unset
  request.ConnectTimeout = limits_.ConnectTimeout;
  // The event stream has no overall limit: keep-alive probes end a half-open connection.
  request.KeepAliveProbes = endpoint_.SocketPath.empty();
  if (endpoint_.TLS) {
    request.CAFile = endpoint_.CAFile;
    request.CertFile = endpoint_.CertFile;
    request.KeyFile = endpoint_.KeyFile;
  }
  request.Others = transfer::OtherBodies::Truncate;  // an error answer is only shown
  request.MaxOtherBody = kMaxErrorBodyBytes;
  return request;
}

namespace {

// The body of a 2xx answer, or the outcome as the request's error.
utils::Result<std::string> finish(transfer::Outcome outcome, const transfer::Request& request,
                                  const std::string& what) {
  if (!outcome.Ok()) {
    const transfer::Failure& failure = outcome.Fail();
    // This cause is returned bare; other failures get the request's description in front.
    if (failure.Kind == transfer::FailureKind::Ended) return failure.Cause;
    if (failure.Kind == transfer::FailureKind::BodyTooLarge) {
      return utils::Error(what + ": answer larger than " + std::to_string(request.MaxBody) + " bytes");
    }
    return utils::Wrap(what, failure.Cause);
  }
  transfer::Answer& answer = outcome.Value();
  if (answer.Status < 200 || answer.Status > 299) {
    return utils::Error(what + ": daemon answered " + std::to_string(answer.Status) + ": " +
                        daemonMessage(answer.Body));
  }
  // answer is a reference into outcome, so without std::move the body, possibly many megabytes,
  // would be copied.
  return std::move(answer.Body);
}

}  // namespace

utils::Result<std::string> EngineClient::requestLocked(const utils::Context& ctx, std::chrono::milliseconds left,
                                                       const std::string& url, std::size_t maxBody,
                                                       const std::string& what, std::string* apiVersion) {
  if (!transfer_) return utils::Error(what + ": cannot create HTTP handle");
  transfer::Request req = request(url);
  req.Timeout = left;
  req.MaxBody = maxBody;
  transfer::Outcome outcome = transfer_->Perform(ctx, req);
  // Read before outcome is moved into finish. A missing header gives an empty string; a failed
  // transfer leaves *apiVersion as it was.
  if (apiVersion != nullptr && outcome.Ok()) *apiVersion = outcome.Value().Header("api-version").value_or("");
  return finish(std::move(outcome), req, what);
}

utils::Status EngineClient::Ping(const utils::Context& ctx, std::chrono::milliseconds timeout) {
  auto left = transfer::TimeLeft(ctx, timeout);
  if (!left.Ok()) return left.Err();
  std::lock_guard lock(mu_);
  std::string daemon;
  auto body = requestLocked(ctx, left.Value(), endpoint_.BaseURL + "/_ping", kMaxErrorBodyBytes,
                            "Cannot connect to the Docker daemon at " + endpoint_.HostText, &daemon);
  // A failed ping leaves the version already in use unchanged.
  if (!body.Ok()) return body.Err();
  if (!pinned_) {
    // The version goes into every later path, so only a plain dotted number is taken.
    if (!validAPIVersion(daemon)) daemon = kFallbackAPIVersion;
    // A daemon at "1.41" gives "1.41" and one at "1.50" gives "1.43". Each successful ping decides
    // afresh, so a daemon replaced by an older or newer one is followed.
    version_ = compareAPIVersions(daemon, kClientAPIVersion) < 0 ? daemon : std::string(kClientAPIVersion);
  }
  return {};
}

utils::Result<std::string> EngineClient::Get(const utils::Context& ctx, const std::string& path) {
  auto left = transfer::TimeLeft(ctx, limits_.RequestTimeout);
  if (!left.Ok()) return left.Err();
  std::lock_guard lock(mu_);
  // path must begin with "/" and carry its own query: "/containers/json" becomes
  // "/v1.43/containers/json".
  return requestLocked(ctx, left.Value(), endpoint_.BaseURL + "/v" + version_ + path, limits_.MaxAnswerBytes,
                       "GET " + path, nullptr);
}

// Never returns success: even a stream the daemon closes normally comes back as an error. Blocks
// until then, calling onBytes without mu_ held, so listings can go on meanwhile.
utils::Status EngineClient::Events(const utils::Context& ctx, const std::string& since,
                                   const std::function<void(std::string_view)>& onBytes) {
  auto left = transfer::TimeLeft(ctx, limits_.RequestTimeout);
  if (!left.Ok()) return left.Err();
  // A handle of its own: the stream runs beside the listings.
  auto transfer = transfer::Transfer::New();
  if (!transfer.Ok()) return utils::Wrap("event stream", transfer.Err());
  // The request keeps only a pointer to this sink, so it must outlive Perform. It always reports
  // success, so onBytes has no way to stop the stream; ending ctx does. Pieces may split an event
  // anywhere.
  const transfer::BodySink sink = [&](std::string_view piece) -> utils::Status {
    onBytes(piece);
    return {};
  };
  const std::string query = since.empty() ? "" : "?since=" + since;
  // The version is fixed when the stream opens; a later ping affects only the next one.
  transfer::Request req = request(endpoint_.BaseURL + "/v" + Version() + "/events" + query);
  // The stream has no overall limit: the context ends it, and late headers end it too.
  req.HeaderTimeout = left.Value();
  req.Sink = &sink;
  auto result = finish(transfer.Value().Perform(ctx, req), req, "event stream");
  if (!result.Ok()) return result.Err();
  return utils::Error("event stream: the daemon ended the stream");
}

}  // namespace kestrune::docker
