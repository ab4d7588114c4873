#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/client/context.h"
#include "internal/client/proxy.h"
#include "internal/utils/result.h"

namespace kestrune::client {

// One GET with a transport of its own, for the requests that must not share the API client's
// settings or retries.
struct FetchOptions {
  std::chrono::milliseconds Timeout{0};        // the whole exchange, body included; 0: none
  std::chrono::milliseconds HeaderTimeout{0};  // until the answer's headers have arrived; 0: none
  std::optional<ProxyEnv> Proxy;               // nullopt: always direct
  bool SkipVerify = false;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string UserAgent;
  std::uint64_t MaxBody = 0;  // a longer body of a 200 answer fails the fetch; 0: no limit
};

struct FetchAnswer {
  long Status = 0;
  // The answer's header fields, names in lower case, values trimmed, in the order received.
  std::vector<std::pair<std::string, std::string>> Headers;

  // The first value of a field, or nullopt.
  std::optional<std::string> Header(std::string_view lowerName) const;
};

// Takes the body of a 200 answer piece by piece as it arrives; an error stops the transfer and
// is what Fetch returns. The bodies of other answers are dropped.
using BodySink = std::function<utils::Status(std::string_view piece)>;

// Errors: "GET \"<url>\": <cause>" for a request that got no answer; the sink's error as it is.
utils::Result<FetchAnswer> Fetch(const Context& ctx, const std::string& url, const FetchOptions& options,
                                 const BodySink& sink);

}  // namespace kestrune::client
