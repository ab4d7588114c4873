#include "internal/client/fetch.h"

#include <algorithm>

#include "internal/client/curl_api.h"
#include "internal/client/transport.h"
#include "internal/utils/lines.h"

namespace kestrune::client {
namespace {

// Header fields of one answer beyond this are refused; servers send a few hundred bytes.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

struct Transfer {
  const Context* Ctx = nullptr;
  const FetchOptions* Options = nullptr;
  const BodySink* Sink = nullptr;
  Context::Clock::time_point Began;
  FetchAnswer Answer;
  std::size_t HeaderBytes = 0;
  bool HeadersDone = false;
  std::uint64_t BodyBytes = 0;
  std::optional<utils::Error> Failure;  // why a callback stopped the transfer
  bool SinkFailed = false;              // Failure is the sink's own error
  bool Dropped = false;                 // the body of an answer other than 200 was cut off
};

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

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  t.HeaderBytes += line.size();
  if (t.HeaderBytes > kMaxHeaderBytes) {
    t.Failure = utils::Error("response headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes");
    return 0;
  }
  if (line.rfind("HTTP/", 0) == 0) {  // a new answer (after an interim one) starts afresh
    t.Answer.Headers.clear();
    t.Answer.Status = statusOf(line);
    t.HeadersDone = false;
    return line.size();
  }
  const std::string_view trimmed = utils::TrimSpace(line);
  if (trimmed.empty()) {
    t.HeadersDone = true;
    return line.size();
  }
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t.Answer.Headers.emplace_back(utils::ToLower(utils::TrimSpace(trimmed.substr(0, colon))),
                                  std::string(utils::TrimSpace(trimmed.substr(colon + 1))));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.BodyBytes += n;
  if (t.Answer.Status != 200) {  // only the status matters: stop reading at once
    t.Dropped = true;
    return 0;
  }
  if (t.Options->MaxBody > 0 && t.BodyBytes > t.Options->MaxBody) {
    t.Failure = utils::Error("response body larger than " + std::to_string(t.Options->MaxBody) + " bytes");
    return 0;
  }
  if (auto taken = (*t.Sink)(std::string_view(data, n)); !taken.Ok()) {
    t.Failure = taken.Err();
    t.SinkFailed = true;
    return 0;
  }
  return n;
}

// Called by libcurl at least once a second; ends the transfer with the context or when the
// headers are late.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.Ctx->Err()) return 1;
  if (!t.HeadersDone && t.Options->HeaderTimeout.count() > 0 &&
      Context::Clock::now() - t.Began > t.Options->HeaderTimeout) {
    t.Failure = utils::Error("timeout awaiting response headers");
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> FetchAnswer::Header(std::string_view lowerName) const {
  for (const auto& [name, value] : Headers) {
    if (name == lowerName) return value;
  }
  return std::nullopt;
}

utils::Result<FetchAnswer> Fetch(const Context& ctx, const std::string& url, const FetchOptions& options,
                                 const BodySink& sink) {
  const std::string prefix = "GET \"" + url + "\": ";
  if (!Curl().Ok()) return utils::Error(prefix + Curl().Err().Message());
  const CurlAPI& api = Curl().Value();
  auto target = parseTarget(api, url);
  if (!target.Ok()) return utils::Error(prefix + target.Err().Message());
  for (const auto& [name, value] : options.Headers) {
    if (!validHeaderValue(value)) return utils::Error(prefix + "invalid header field value for " + name);
  }

  auto timeout = options.Timeout;
  if (const auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return utils::Error(prefix + "context deadline exceeded");
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }

  CURL* curl = api.easy_init();
  if (curl == nullptr) return utils::Error(prefix + "cannot create HTTP handle");
  HeaderList headers(api);
  for (const auto& [name, value] : options.Headers) {
    if (!headers.Add(name + ": " + value)) {
      api.easy_cleanup(curl);
      return utils::Error(prefix + "cannot build the request headers");
    }
  }
  std::optional<std::string> proxy;
  if (options.Proxy) proxy = proxyFor(*options.Proxy, target.Value().Scheme, target.Value().Host, target.Value().Port);

  Transfer transfer;
  transfer.Ctx = &ctx;
  transfer.Options = &options;
  transfer.Sink = &sink;
  transfer.Began = Context::Clock::now();
  char errorText[CURL_ERROR_SIZE] = {};
  OptionSetter set(api, curl);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  if (timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_HTTPHEADER, headers.Get());
  if (!options.UserAgent.empty()) set(CURLOPT_USERAGENT, options.UserAgent.c_str());
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &transfer);
  // The proxy decision is ours; the empty texts stop libcurl from reading the environment.
  set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  set(CURLOPT_NOPROXY, "");
  if (options.SkipVerify) {
    set(CURLOPT_SSL_VERIFYPEER, 0L);
    set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const utils::Status protocols = allowOnlyHTTP(api, curl);
  if (const auto refused = set.Failure(); refused || !protocols.Ok()) {
    api.easy_cleanup(curl);
    return utils::Error(prefix + (protocols.Ok() ? refused->Message() : protocols.Err().Message()));
  }
  const CURLcode code = api.easy_perform(curl);
  api.easy_cleanup(curl);

  if (transfer.Dropped) return std::move(transfer.Answer);
  if (transfer.Failure && code != CURLE_OK) {
    // A sink's error is the caller's own; the transport's reasons name the request.
    if (transfer.SinkFailed) return *transfer.Failure;
    return utils::Error(prefix + transfer.Failure->Message());
  }
  if (code != CURLE_OK) {
    if (auto done = ctx.Err()) return utils::Error(prefix + done->Message());
    return utils::Error(prefix + (errorText[0] != '\0' ? std::string(errorText) : api.easy_strerror(code)));
  }
  return std::move(transfer.Answer);
}

}  // namespace kestrune::client
