#pragma once

// The byte stream under the channel's WebSocket: a TCP socket with TLS switched on at run time.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace kestrune::client {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using ErrorCode = beast::error_code;

// A completion handler behind one concrete type, so that the TCP and TLS operations below are
// compiled once, not once per operation of the WebSocket and HTTP code above them.
class ErasedHandler {
 public:
  template <typename Handler, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, ErasedHandler>>>
  explicit ErasedHandler(Handler&& handler)
      : call_(std::make_unique<Holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}
  void operator()(ErrorCode ec, std::size_t n) {
    auto call = std::move(call_);
    call->Call(ec, n);
  }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void Call(ErrorCode ec, std::size_t n) = 0;
  };
  template <typename Handler>
  struct Holder : Callable {
    explicit Holder(Handler&& h) : handler(std::move(h)) {}
    void Call(ErrorCode ec, std::size_t n) override { handler(ec, n); }
    Handler handler;
  };
  std::unique_ptr<Callable> call_;
};

// A TCP socket with TLS on top or not, decided at run time, so that one WebSocket stream type
// serves both schemes (each stream type costs its own copy of the protocol code). A read or
// write may move fewer bytes than offered, so only the first buffers are passed on.
class Transport {
 public:
  using executor_type = tcp::socket::executor_type;
  using TLSStream = net::ssl::stream<tcp::socket&>;

  explicit Transport(net::io_context& ioc) : socket_(ioc) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& Socket() { return socket_; }
  void StartTLS(net::ssl::context& context) { tls_ = std::make_unique<TLSStream>(socket_, context); }
  TLSStream* TLS() { return tls_.get(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() != 0) break;
    }
    readSome(first, ErasedHandler(std::forward<Handler>(handler)));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    WriteBuffers pieces;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && pieces.count < pieces.parts.size(); ++it) {
      pieces.parts[pieces.count++] = *it;
    }
    writeSome(pieces, ErasedHandler(std::forward<Handler>(handler)));
  }

  void Shut() {
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // While the opening handshake runs, the answer's status line is read as it arrives: an answer
  // other than 101 ends the handshake there, so its body is never read.
  void WatchStatus() {
    watch_ = true;
    statusLine_.clear();
    header_.clear();
    answered_ = false;
    declined_ = 0;
  }
  void StopWatching() { watch_ = false; }
  // Whether a whole status line arrived, and its code when it was not 101.
  bool Answered() const { return answered_; }
  unsigned Declined() const { return declined_; }
  // The Retry-After value of a declined upgrade, empty when it has none.
  std::string DeclinedRetryAfter() const;

 private:
  struct WriteBuffers {
    std::array<net::const_buffer, 8> parts;
    std::size_t count = 0;
    const net::const_buffer* begin() const { return parts.data(); }
    const net::const_buffer* end() const { return parts.data() + count; }
  };
  void readSome(net::mutable_buffer buffer, ErasedHandler handler);
  void writeSome(const WriteBuffers& buffers, ErasedHandler handler);
  bool watchStatus(const char* data, std::size_t n);

  tcp::socket socket_;
  std::unique_ptr<TLSStream> tls_;
  bool watch_ = false;
  bool answered_ = false;
  unsigned declined_ = 0;
  std::string statusLine_;
  std::string header_;  // of a declined upgrade, after its status line
};

// The stream calls these when it ends the connection itself (after the peer's close frame or a
// protocol error). The agent never needs the TLS close_notify: the TCP connection just ends.
inline void beast_close_socket(Transport& transport) { transport.Shut(); }

template <typename Handler>
void async_teardown(beast::role_type, Transport& transport, Handler&& handler) {
  transport.Shut();
  net::post(transport.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(ErrorCode{}); });
}

}  // namespace kestrune::client
