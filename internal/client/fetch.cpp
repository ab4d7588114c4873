#include "internal/client/fetch.h"

#include "internal/transfer/url.h"

namespace kestrune::client {

utils::Result<FetchAnswer> Fetch(const utils::Context& ctx, const std::string& url, const FetchOptions& options,
                                 const transfer::BodySink& sink) {
  const std::string prefix = "GET \"" + url + "\": ";
  auto transfer = transfer::Transfer::New();
  if (!transfer.Ok()) return utils::Error(prefix + transfer.Err().Message());
  transfer::Request request;
  request.URL = url;
  request.Headers = options.Headers;
  request.Timeout = options.Timeout;
  request.HeaderTimeout = options.HeaderTimeout;
  request.MaxBody = options.MaxBody;
  request.Others = transfer::OtherBodies::Stop;  // only the status matters
  request.Sink = &sink;
  if (const auto parts = transfer::SplitURL(url); parts && options.Proxy) {
    request.Proxy = transfer::ProxyFor(*options.Proxy, parts->Scheme, parts->Host, parts->Port);
  }
  request.SkipVerify = options.SkipVerify;
  request.UserAgent = options.UserAgent;
  transfer::Outcome outcome = transfer.Value().Perform(ctx, request);
  if (outcome.Ok()) return std::move(outcome.Value());
  const transfer::Failure& failure = outcome.Fail();
  // A sink's error is the caller's own; the transport's reasons name the request.
  if (failure.Kind == transfer::FailureKind::Sink) return failure.Cause;
  return utils::Error(prefix + failure.Cause.Message());
}

}  // namespace kestrune::client
