/*
 * Gives callers a blocking WebSocket object and hands each of its calls to a shared Impl that does
 * the work on an I/O thread. Dial takes the URL apart, starts that thread and then waits for the
 * connection, so a WebSocket exists only once its upgrade has succeeded. Its destructor stops the
 * thread, hence no other call may still be running then.
 */
#include "internal/client/websocket.h"

#include "internal/client/websocket_session.h"
#include "internal/transfer/url.h"

namespace kestrune::client {

utils::Result<WebSocketURL> parseWebSocketURL(const std::string& url) {
  auto parts = transfer::SplitURL(url);
  if (!parts || (parts->Scheme != "ws" && parts->Scheme != "wss") || parts->Host.empty() || !decimalPort(parts->Port)) {
    return utils::Error("malformed ws or wss URL");
  }
  WebSocketURL out;
  out.Secure = parts->Scheme == "wss";
  out.Host = std::move(parts->Host);
  out.Port = parts->Port.empty() ? (out.Secure ? "443" : "80") : std::move(parts->Port);
  // A query without a path still needs a leading slash: "?a=1" becomes "/?a=1", and an empty
  // target becomes "/".
  out.Target = parts->Target.empty() || parts->Target.front() != '/' ? "/" + parts->Target : std::move(parts->Target);
  return out;
}

utils::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const std::string& url, const Headers& headers,
                                                          const DialOptions& options) {
  auto parsed = parseWebSocketURL(url);
  if (!parsed.Ok()) return parsed.Err();
  auto impl = std::make_shared<Impl>();
  impl->Run();
  const utils::Status dialed = impl->Dial(parsed.Value(), url, headers, options);
  if (!dialed.Ok()) {
    // Stop joins the I/O thread first, so the refusal is read with no other thread left to write
    // it.
    impl->Stop();
    if (impl->Refusal() && options.Refused) options.Refused(*impl->Refusal());
    return dialed.Err();
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { impl_->Stop(); }

void WebSocket::StartPinger(std::chrono::milliseconds period, std::chrono::milliseconds writeLimit) {
  impl_->StartPinger(period, writeLimit);
}
void WebSocket::SetReadLimit(std::chrono::milliseconds limit) { impl_->SetReadLimit(limit); }
utils::Result<WebSocketMessage> WebSocket::Read(std::size_t maxSize) { return impl_->Read(maxSize); }
utils::Status WebSocket::WriteText(std::string text) { return impl_->WriteText(std::move(text)); }
void WebSocket::Close() { impl_->Close(); }

}  // namespace kestrune::client
