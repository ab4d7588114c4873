#include "internal/transfer/transfer.h"

#include <algorithm>

#include "internal/transfer/curl_api.h"
#include "internal/transfer/trust.h"
#include "internal/transfer/url.h"
#include "internal/utils/text.h"

namespace kestrune::transfer {
namespace {

class HeaderList {
 public:
  explicit HeaderList(const CurlAPI& curl) : curl_(curl) {}
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_.slist_free_all(list_); }
  // False when libcurl could not add the line; the list keeps what it had.
  bool Add(const std::string& line) {
    curl_slist* grown = curl_.slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* Get() const { return list_; }

 private:
  const CurlAPI& curl_;
  curl_slist* list_ = nullptr;
};

// Sets libcurl options on one handle and keeps the first one refused: a library that refuses
// one would otherwise send differently from what is asked (another protocol, a collapsed
// path, no limit, no socket path), so every option is checked.
class OptionSetter {
 public:
  OptionSetter(const CurlAPI& api, CURL* curl) : api_(api), curl_(curl) {}

  template <typename Value>
  void operator()(CURLoption option, Value value) {
    const CURLcode code = api_.easy_setopt(curl_, option, value);
    if (code != CURLE_OK && failed_ == CURLE_OK) {
      failed_ = code;
      failedOption_ = option;
    }
  }
  // "cannot set libcurl option N: <reason>" for the first refusal.
  utils::Status Result() const {
    if (failed_ == CURLE_OK) return {};
    return utils::Error("cannot set libcurl option " + std::to_string(static_cast<int>(failedOption_)) + ": " +
                        api_.easy_strerror(failed_));
  }

 private:
  const CurlAPI& api_;
  CURL* curl_;
  CURLcode failed_ = CURLE_OK;
  CURLoption failedOption_{};
};

// What one exchange collects; libcurl's callbacks below fill it.
struct State {
  const utils::Context* Ctx = nullptr;
  const Request* Req = nullptr;
  std::optional<utils::Deadline> HeaderDeadline;
  Answer Got;
  std::size_t HeaderBytes = 0;
  bool HeadersDone = false;
  std::uint64_t SinkBytes = 0;
  std::optional<Failure> Stopped;  // why a callback ended the transfer
  bool Dropped = false;            // OtherBodies::Stop cut an answer's body off
};

bool success(long status) { return status >= 200 && status <= 299; }

// "HTTP/1.1 200 OK" -> 200; 0 when the line has no code.
long statusOf(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::string bytesText(std::uint64_t limit) { return std::to_string(limit) + " bytes"; }

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const std::string_view line(data, size * count);
  s.HeaderBytes += line.size();
  if (s.HeaderBytes > kMaxHeaderBytes) {
    s.Stopped =
        Failure{FailureKind::HeadersTooLarge, utils::Error("answer headers longer than " + bytesText(kMaxHeaderBytes))};
    return 0;
  }
  if (line.rfind("HTTP/", 0) == 0) {  // a new answer (after an interim one or a proxy's) starts afresh
    s.Got.Headers.clear();
    s.Got.Status = statusOf(line);
    s.HeadersDone = false;
    return line.size();
  }
  const std::string_view trimmed = utils::TrimSpace(line);
  if (trimmed.empty()) {
    s.HeadersDone = true;
    return line.size();
  }
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    s.Got.Headers.emplace_back(utils::ASCIILower(utils::TrimSpace(trimmed.substr(0, colon))),
                               std::string(utils::TrimSpace(trimmed.substr(colon + 1))));
  }
  return line.size();
}

// Keeps a body in memory. Past the first 64 KiB the whole limit is reserved at once: only the
// pages written are resident, and growing by copies would hold up to three times the body.
bool keep(std::string& body, std::string_view piece, std::uint64_t limit) {
  if (limit > 0 && piece.size() > limit - std::min<std::uint64_t>(limit, body.size())) return false;
  if (body.capacity() - body.size() < piece.size()) {
    const std::size_t wanted = body.size() + piece.size();
    body.reserve(wanted <= 65536 ? 65536 : limit > 0 ? static_cast<std::size_t>(limit) : wanted * 2);
  }
  body.append(piece);
  return true;
}

// A short count makes libcurl end the transfer at once.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const std::string_view piece(data, size * count);
  const Request& req = *s.Req;
  const bool good = success(s.Got.Status);
  if (!good && req.Others == OtherBodies::Stop) {  // only the status matters
    s.Dropped = true;
    return 0;
  }
  if (!good && req.Others == OtherBodies::Truncate) {
    const std::size_t room = req.MaxOtherBody - std::min(req.MaxOtherBody, s.Got.Body.size());
    s.Got.Body.append(piece.substr(0, room));
    return piece.size();
  }
  const auto tooLarge = [&] {
    s.Stopped = Failure{FailureKind::BodyTooLarge, utils::Error("answer body longer than " + bytesText(req.MaxBody))};
    return 0;
  };
  if (good && req.Sink != nullptr) {
    s.SinkBytes += piece.size();
    if (req.MaxBody > 0 && s.SinkBytes > req.MaxBody) return tooLarge();
    if (auto taken = (*req.Sink)(piece); !taken.Ok()) {
      s.Stopped = Failure{FailureKind::Sink, taken.Err()};
      return 0;
    }
    return piece.size();
  }
  if (!keep(s.Got.Body, piece, req.MaxBody)) return tooLarge();
  return piece.size();
}

// Called by libcurl at least once a second; ends the transfer with the context or when the
// headers are late.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& s = *static_cast<State*>(user);
  if (auto done = s.Ctx->Err(); !done.Ok()) {
    s.Stopped = Failure{FailureKind::Ended, done.Err()};
    return 1;
  }
  if (!s.HeadersDone && s.HeaderDeadline && s.HeaderDeadline->Expired()) {
    s.Stopped = Failure{FailureKind::HeaderTimeout, utils::Error("timeout awaiting response headers")};
    return 1;
  }
  return 0;
}

Failure setupFailure(std::string message) { return Failure{FailureKind::Setup, utils::Error(std::move(message))}; }

// Where the connection goes: the proxy, a Unix socket, keep-alive probes.
void setConnection(OptionSetter& set, const Request& req) {
  // The proxy decision is the caller's; the empty texts stop libcurl from reading the environment.
  set(CURLOPT_PROXY, req.Proxy ? req.Proxy->c_str() : "");
  set(CURLOPT_NOPROXY, "");
  if (!req.UnixSocket.empty()) set(CURLOPT_UNIX_SOCKET_PATH, req.UnixSocket.c_str());
  if (req.KeepAliveProbes) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, 30L);
    set(CURLOPT_TCP_KEEPINTVL, 15L);
  }
}

// Which certificates the peer is checked against, and the agent's own.
utils::Status setTrust(OptionSetter& set, const Request& req) {
  if (req.SkipVerify) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!req.CAFile.empty()) {
    set(CURLOPT_CAINFO, req.CAFile.c_str());
  } else if (!req.SkipVerify && utils::StartsWith(req.URL, "https://")) {
    // libcurl's compiled-in bundle is the layout of the distribution it was built on.
    // libcurl copies the texts, so the store need not outlive the exchange.
    const auto trust = SystemTrustStore();
    if (!trust.Ok()) return trust.Err();
    const auto pathOrNone = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
    set(CURLOPT_CAINFO, pathOrNone(trust.Value().File));
    set(CURLOPT_CAPATH, pathOrNone(trust.Value().Dir));
  }
  if (!req.CertFile.empty()) set(CURLOPT_SSLCERT, req.CertFile.c_str());
  if (!req.KeyFile.empty()) set(CURLOPT_SSLKEY, req.KeyFile.c_str());
  return {};
}

void setMethod(OptionSetter& set, const Request& req) {
  if (req.Method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body ? req.Body->size() : 0));
    set(CURLOPT_POSTFIELDS, req.Body ? req.Body->data() : "");
    if (req.Method != "POST") set(CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
}

// Every option of one exchange, each checked.
utils::Status setOptions(const CurlAPI& api, CURL* curl, const Request& req, std::chrono::milliseconds timeout,
                         curl_slist* headers, char* errorText, State& state) {
  OptionSetter set(api, curl);
  set(CURLOPT_URL, req.URL.c_str());
  // The path is sent as written: "/a/b/.." is not collapsed.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  if (timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (req.ConnectTimeout.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.ConnectTimeout.count()));
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_HTTPHEADER, headers);
  if (!req.UserAgent.empty()) set(CURLOPT_USERAGENT, req.UserAgent.c_str());
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &state);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &state);
  // An announced length past the limit is refused before the body.
  if (req.MaxBody > 0 && req.Others != OtherBodies::Stop) {
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.MaxBody));
  }
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &state);
  setConnection(set, req);
  if (auto trusted = setTrust(set, req); !trusted.Ok()) return trusted;
  setMethod(set, req);
  utils::Status protocols = AllowOnlyHTTP(api, curl);
  if (auto refused = set.Result(); !refused.Ok()) return refused;
  return protocols;
}

// A request the agent must not send: not http(s), or a header value that could end the header.
std::optional<Failure> checkRequest(const Request& req) {
  const auto target = SplitURL(req.URL);
  if (!target) return setupFailure("malformed URL");
  if (target->Scheme != "http" && target->Scheme != "https") {
    return setupFailure("unsupported protocol scheme \"" + target->Scheme + "\"");
  }
  for (const auto& [name, value] : req.Headers) {
    if (!ValidHeaderValue(value)) return setupFailure("invalid header field value for " + name);
  }
  return std::nullopt;
}

// libcurl's own failure of an exchange, by kind.
Failure curlFailure(const CurlAPI& api, CURLcode code, const char* errorText, const Request& req) {
  if (code == CURLE_FILESIZE_EXCEEDED) {
    return Failure{FailureKind::BodyTooLarge, utils::Error("answer body longer than " + bytesText(req.MaxBody))};
  }
  std::string text = errorText[0] != '\0' ? std::string(errorText) : std::string(api.easy_strerror(code));
  const bool setup = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
  const FailureKind kind = setup                              ? FailureKind::Setup
                           : code == CURLE_OPERATION_TIMEDOUT ? FailureKind::TimedOut
                                                              : FailureKind::Transport;
  return Failure{kind, utils::Error(std::move(text))};
}

}  // namespace

std::optional<std::string> Answer::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : Headers) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

utils::Result<std::chrono::milliseconds> TimeLeft(const utils::Context& ctx, std::chrono::milliseconds limit) {
  if (auto done = ctx.Err(); !done.Ok()) return done.Err();
  if (const auto deadline = ctx.Deadline()) {
    if (deadline->Expired()) return utils::Error("context deadline exceeded");
    limit = deadline->Cut(limit);
  }
  return limit;
}

utils::Result<Transfer> Transfer::New() {
  auto held = HoldCurl();
  if (!held.Ok()) return held.Err();
  CURL* handle = held.Value()->easy_init();
  if (handle == nullptr) {
    ReleaseCurl();
    return utils::Error("cannot create HTTP handle");
  }
  return Transfer(held.Value(), handle);
}

Transfer::Transfer(Transfer&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)), handle_(std::exchange(other.handle_, nullptr)) {}

Transfer& Transfer::operator=(Transfer&& other) noexcept {
  if (this != &other) {
    close();
    api_ = std::exchange(other.api_, nullptr);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Transfer::~Transfer() { close(); }

void Transfer::close() {
  if (handle_ == nullptr) return;
  api_->easy_cleanup(handle_);
  handle_ = nullptr;
  api_ = nullptr;
  ReleaseCurl();
}

Outcome Transfer::Perform(const utils::Context& ctx, const Request& req) {
  const CurlAPI& api = *api_;
  if (auto refused = checkRequest(req)) return std::move(*refused);
  auto left = TimeLeft(ctx, req.Timeout);
  if (!left.Ok()) return Failure{FailureKind::Ended, left.Err()};

  HeaderList headers(api);
  for (const auto& [name, value] : req.Headers) {
    // "Name:" with nothing after it removes a header libcurl would add itself.
    if (!headers.Add(name + ":" + (value.empty() ? "" : " " + value))) {
      return setupFailure("cannot build the request headers");
    }
  }
  State state;
  state.Ctx = &ctx;
  state.Req = &req;
  if (req.HeaderTimeout.count() > 0) state.HeaderDeadline.emplace(req.HeaderTimeout);
  char errorText[CURL_ERROR_SIZE] = {};
  api.easy_reset(handle_);
  if (auto ready = setOptions(api, handle_, req, left.Value(), headers.Get(), errorText, state); !ready.Ok()) {
    api.easy_reset(handle_);
    return Failure{FailureKind::Setup, ready.Err()};
  }
  const CURLcode code = api.easy_perform(handle_);
  if (code == CURLE_OK) api.easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &state.Got.Status);
  // The option pointers die with this frame; the handle keeps its connection.
  api.easy_reset(handle_);

  if (state.Dropped) return std::move(state.Got);
  if (code != CURLE_OK) {
    if (state.Stopped) return std::move(*state.Stopped);
    if (auto done = ctx.Err(); !done.Ok()) return Failure{FailureKind::Ended, done.Err()};
    return curlFailure(api, code, errorText, req);
  }
  return std::move(state.Got);
}

}  // namespace kestrune::transfer
