#pragma once

// The one way the agent makes an HTTP exchange through libcurl: the API client, the one-shot
// fetches and the Docker engine client all describe their exchange as a Request and read an
// Answer or a Failure back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/utils/context.h"
#include "internal/utils/result.h"

typedef void CURL;

namespace kestrune::transfer {

struct CurlAPI;  // curl_api.h

// Takes the body of a success answer piece by piece as it arrives; an error stops the transfer.
using BodySink = std::function<utils::Status(std::string_view piece)>;

// What happens to the body of an answer outside 200..299.
enum class OtherBodies {
  Keep,      // kept like a success body, under the same limit
  Truncate,  // its first MaxOtherBody bytes are kept, the rest is read and dropped
  Stop,      // the transfer ends at its first byte; the answer is returned without a body
};

struct Request {
  std::string Method = "GET";                                // GET, POST, or any other for a POST with that method name
  std::string URL;                                           // http:// or https:// only
  std::vector<std::pair<std::string, std::string>> Headers;  // values may not hold CR, LF or NUL
  std::optional<std::string_view> Body;                      // for a non-GET; must live until the exchange ends
  std::string UnixSocket;                                    // set: the connection goes to this socket
  std::chrono::milliseconds Timeout{0};                      // the whole exchange, body included; 0: none
  std::chrono::milliseconds ConnectTimeout{0};               // 0: libcurl's default
  std::chrono::milliseconds HeaderTimeout{0};                // until the answer's headers are in; 0: none
  std::uint64_t MaxBody = 0;                                 // a longer success body fails the exchange; 0: none
  OtherBodies Others = OtherBodies::Keep;
  std::size_t MaxOtherBody = 64u << 10;  // for OtherBodies::Truncate
  const BodySink* Sink = nullptr;        // success bodies go here instead of Answer::Body
  std::optional<std::string> Proxy;      // the proxy URL; nullopt: direct, never the environment
  bool SkipVerify = false;               // no check of the peer's certificate and name
  std::string CAFile;                    // set: trust these instead of the system's store
  std::string CertFile;                  // a client certificate and its key
  std::string KeyFile;
  bool KeepAliveProbes = false;  // TCP keep-alive probes for a long-lived stream
  std::string UserAgent;
};

struct Answer {
  long Status = 0;
  // The answer's header fields, names in lower case, values trimmed, in the order received.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // empty when the request had a sink and the answer was a success

  // The first value of a field, or nullopt.
  std::optional<std::string> Header(std::string_view lowerName) const;
};

// Why an exchange ended without an answer.
enum class FailureKind {
  Setup,            // the request could not be made (bad URL, header value, refused option)
  Ended,            // the context was cancelled or its deadline passed
  HeaderTimeout,    // no answer headers within the header timeout
  HeadersTooLarge,  // the answer's header fields passed kMaxHeaderBytes
  BodyTooLarge,     // the success body passed MaxBody
  Sink,             // the sink refused a piece; the error is the sink's own
  Transport,        // libcurl's own error: connect, TLS, a broken connection
  TimedOut,         // the exchange's time limit passed (the server may have the request)
};

struct Failure {
  FailureKind Kind;
  utils::Error Cause;  // without the request's name, which the adapters put in front

  // Only a transfer that broke on the way may succeed when tried again.
  bool RetryMayHelp() const {
    return Kind == FailureKind::Transport || Kind == FailureKind::TimedOut || Kind == FailureKind::HeaderTimeout;
  }
};

// An Answer or a Failure.
class Outcome {
 public:
  Outcome(Answer answer) : answer_(std::move(answer)) {}      // NOLINT(google-explicit-constructor)
  Outcome(Failure failure) : failure_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)
  bool Ok() const { return answer_.has_value(); }
  Answer& Value() { return *answer_; }
  const Failure& Fail() const { return *failure_; }

 private:
  std::optional<Answer> answer_;
  std::optional<Failure> failure_;
};

// Header fields of one answer beyond this are refused; servers send a few hundred bytes.
inline constexpr std::size_t kMaxHeaderBytes = 64u << 10;

// One libcurl handle. Exchanges on the same handle reuse its connection when they can. Not
// thread-safe: one exchange at a time.
class Transfer {
 public:
  // Fails when libcurl cannot be loaded or gives no handle.
  static utils::Result<Transfer> New();
  Transfer(Transfer&& other) noexcept;
  Transfer& operator=(Transfer&& other) noexcept;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Makes the exchange within ctx (its deadline cuts Timeout).
  Outcome Perform(const utils::Context& ctx, const Request& request);

 private:
  void close();
  Transfer(const CurlAPI* api, CURL* handle) : api_(api), handle_(handle) {}
  const CurlAPI* api_ = nullptr;  // held (the library stays loaded) while the handle lives
  CURL* handle_ = nullptr;
};

// Opens libcurl on a thread of its own and holds it while the object lives, so that opening it
// (mapping and relocating it and the TLS, Kerberos and LDAP libraries it pulls in: several
// milliseconds, longer than a report's whole exchange on loopback) overlaps with the caller's
// own work, such as a collection waiting for host programs, instead of delaying the first
// exchange. When the opening fails nothing is held, and the first exchange fails as it would
// without.
class CurlPreload {
 public:
  CurlPreload();
  CurlPreload(const CurlPreload&) = delete;
  CurlPreload& operator=(const CurlPreload&) = delete;
  ~CurlPreload();

 private:
  bool held_ = false;  // set by the thread; read once it has been joined
  std::jthread thread_;
};

// A header value must not be able to end the header (the credentials come from a file).
bool ValidHeaderValue(std::string_view value);

// The time left for an exchange: limit (0: none) cut to the context's deadline; an error once
// the context has ended.
utils::Result<std::chrono::milliseconds> TimeLeft(const utils::Context& ctx, std::chrono::milliseconds limit);

}  // namespace kestrune::transfer
