#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/transfer/proxy.h"
#include "internal/transfer/transfer.h"
#include "internal/utils/context.h"
#include "internal/utils/result.h"

namespace kestrune::client {

// One GET with a transport of its own, for the requests that must not share the API client's
// settings or retries.
struct FetchOptions {
  std::chrono::milliseconds Timeout{0};        // the whole exchange, body included; 0: none
  std::chrono::milliseconds HeaderTimeout{0};  // until the answer's headers have arrived; 0: none
  std::optional<transfer::ProxyEnv> Proxy;     // nullopt: always direct
  bool SkipVerify = false;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string UserAgent;
  std::uint64_t MaxBody = 0;  // a longer body of a 2xx answer fails the fetch; 0: no limit
};

// Status and header fields; the body went to the sink.
using FetchAnswer = transfer::Answer;

// The body of a 2xx answer goes to sink piece by piece as it arrives; an error of the sink
// stops the transfer and is what Fetch returns. The reading of any other answer stops at its
// first body byte. Errors: "GET \"<url>\": <cause>" for a request that got no answer.
utils::Result<FetchAnswer> Fetch(const utils::Context& ctx, const std::string& url, const FetchOptions& options,
                                 const transfer::BodySink& sink);

}  // namespace kestrune::client
