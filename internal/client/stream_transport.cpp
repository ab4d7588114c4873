#include "internal/client/stream_transport.h"

#include <algorithm>
#include <string_view>

#include "internal/utils/text.h"

namespace kestrune::client {

namespace {

// A status line is short; one longer than this is left to the HTTP parser to refuse.
constexpr std::size_t kMaxStatusLine = 1024;
// The header fields of a declined upgrade are read this far for its Retry-After.
constexpr std::size_t kMaxDeclinedHeader = 16 * 1024;

}  // namespace

bool Transport::watchStatus(const char* data, std::size_t n) {
  std::string_view bytes(data, n);
  if (declined_ == 0) {
    const auto newline = bytes.find('\n');
    statusLine_.append(bytes.substr(0, std::min(newline, kMaxStatusLine)));
    if (newline == std::string_view::npos) {
      if (statusLine_.size() >= kMaxStatusLine) watch_ = false;
      return false;
    }
    answered_ = true;
    // "HTTP/1.1 101 Switching Protocols": the code is the three digits after the first space.
    const auto space = statusLine_.find(' ');
    unsigned code = 0;
    if (space != std::string::npos && statusLine_.size() >= space + 4) {
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = statusLine_[i];
        if (c < '0' || c > '9') {
          watch_ = false;
          return false;
        }
        code = code * 10 + static_cast<unsigned>(c - '0');
      }
    }
    if (code == 0 || code == 101) {
      watch_ = false;
      return false;
    }
    declined_ = code;
    bytes.remove_prefix(newline + 1);
  }
  // The answer's body is never read: the header fields end at the first empty line.
  // Only the new bytes and the two before them can complete the empty line, so a header that
  // comes a byte at a time is still searched once.
  const std::size_t from = header_.size() < 2 ? 0 : header_.size() - 2;
  header_.append(bytes.substr(0, kMaxDeclinedHeader - std::min(header_.size(), kMaxDeclinedHeader)));
  const bool ended = header_.starts_with("\r\n") || header_.starts_with("\n") ||
                     header_.find("\n\r\n", from) != std::string::npos ||
                     header_.find("\n\n", from) != std::string::npos;
  if (!ended && header_.size() < kMaxDeclinedHeader) return false;
  watch_ = false;
  return true;
}

std::string Transport::DeclinedRetryAfter() const {
  std::string_view rest = header_;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (utils::ASCIILower(utils::TrimSpace(line.substr(0, colon))) == "retry-after") {
      return std::string(utils::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

void Transport::readSome(net::mutable_buffer buffer, ErasedHandler handler) {
  if (watch_) {
    handler = ErasedHandler([this, buffer, inner = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
      if (!ec && watch_ && watchStatus(static_cast<const char*>(buffer.data()), n)) ec = net::error::connection_aborted;
      inner(ec, n);
    });
  }
  if (tls_) {
    tls_->async_read_some(buffer, std::move(handler));
  } else {
    socket_.async_read_some(buffer, std::move(handler));
  }
}

void Transport::writeSome(const WriteBuffers& buffers, ErasedHandler handler) {
  if (tls_) {
    tls_->async_write_some(buffers, std::move(handler));
  } else {
    socket_.async_write_some(buffers, std::move(handler));
  }
}

}  // namespace kestrune::client
