/*
 * Serves canned HTTP/1.1 answers on a Unix socket. An acceptor thread gives each connection a
 * thread running serve, which cuts request heads out of the received bytes and hands them to
 * answerRequest. That sends the answer found by lookUp or turns the connection into an event
 * stream for Push to write to. mu_ guards the answers, the request log and the descriptor lists.
 * Once a connection is being served, only serve closes it; other code shuts it down, which makes a
 * blocked recv return.
 */
#include "internal/integrations/docker/testing/fake_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>

#include <cstring>

namespace kestrune::docker::testing {

FakeDaemon::FakeDaemon(std::string socketPath, std::string apiVersion)
    : path_(std::move(socketPath)), apiVersion_(std::move(apiVersion)) {
  ::unlink(path_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  // A socket that cannot be bound or listened on is closed (poll passes over -1): the test that
  // uses it sees a refused connection.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeDaemon::~FakeDaemon() {
  {
    // The waits have to be ended before the joins: shutdown ends recv, changed_ ends a delay, and
    // the pipe byte ends the acceptor's poll. The lock is released before joining because serve
    // takes it on its way out.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (::write(wakeFds_[1], "x", 1) < 0) {}
  acceptor_.join();
  for (auto& thread : threads_) thread.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  ::unlink(path_.c_str());
}

void FakeDaemon::Set(const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

void FakeDaemon::send(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // A send may take only part of the text, so the loop goes on from there. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE, which would by default end the process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void FakeDaemon::Push(const std::string& bytes) {
  char size[32];
  // A chunk starts with its length in hex: 26 bytes give 1a. Empty bytes give length 0, which ends
  // the chunked body.
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::lock_guard lock(mu_);
  for (const int fd : streams_) send(fd, size + bytes + "\r\n");
}

void FakeDaemon::DropStreams() {
  std::lock_guard lock(mu_);
  for (const int fd : streams_) ::shutdown(fd, SHUT_RDWR);
  streams_.clear();
}

bool FakeDaemon::WaitForStreams(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // streamsOpened_ never goes down, so waiting for 2 means a second stream even after the first
  // was dropped.
  return changed_.wait_for(lock, timeout, [&] { return streamsOpened_ >= count; });
}

std::vector<std::string> FakeDaemon::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeDaemon::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The destructor has already shut down the listed connections; one added now would leave its
    // thread blocked and the join waiting.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeDaemon::serve(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    if (!answerRequest(fd, head)) break;
  }
  // Unlisting and closing under one lock keeps Push and the destructor from using a descriptor
  // number that has been given out again.
  std::lock_guard lock(mu_);
  std::erase(streams_, fd);
  std::erase(connections_, fd);
  ::close(fd);
}

bool FakeDaemon::answerRequest(int fd, const std::string& head) {
  const auto firstSpace = head.find(' ');
  // "GET /v1.41/info HTTP/1.1" gives the target /v1.41/info, which is what gets recorded, and the
  // path /info, which is looked up.
  const std::string target = head.substr(firstSpace + 1, head.find(' ', firstSpace + 1) - firstSpace - 1);
  std::string path = target;
  if (path.rfind("/v", 0) == 0) path.erase(0, path.find('/', 1));
  const std::optional<FakeAnswer> found = lookUp(target, path);
  const FakeAnswer answer = found.value_or(FakeAnswer{});
  if (answer.Never) {
    char chunk[4096];
    pollfd wait{fd, POLLIN, 0};
    while (::poll(&wait, 1, -1) > 0 && ::recv(fd, chunk, sizeof chunk, 0) > 0) {}
    return false;
  }
  if (answer.Delay.count() > 0) {
    std::unique_lock lock(mu_);
    // Only stopping_ cuts the delay short; a wake-up for a new stream goes back to waiting.
    if (changed_.wait_for(lock, answer.Delay, [&] { return stopping_; })) return false;
  }
  const std::string version = "Api-Version: " + apiVersion_ + "\r\n";
  // An answer set for the exact path, query included, comes before the stream.
  if (!found && path.substr(0, path.find('?')) == "/events") {
    streamEvents(fd, version);
    return false;
  }
  const FakeAnswer sent = found ? answer : FakeAnswer{404, "{\"message\":\"page not found\"}"};
  send(fd, "HTTP/1.1 " + std::to_string(sent.Status) + " X\r\n" + version +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(sent.Body.size()) + "\r\n\r\n" +
               sent.Body);
  return true;
}

// The answer set for a path (the ping answers by itself), the request recorded.
std::optional<FakeAnswer> FakeDaemon::lookUp(const std::string& target, const std::string& path) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(target);
    if (auto found = answers_.find(path); found != answers_.end()) return found->second;
  }
  if (path == "/_ping") {
    FakeAnswer ping;
    ping.Body = "OK";
    return ping;
  }
  return std::nullopt;
}

// An event stream stays open until the client goes; events are pushed into it meanwhile.
void FakeDaemon::streamEvents(int fd, const std::string& version) {
  // The head goes out before fd is listed, or a Push could put its chunk ahead of it.
  send(fd, "HTTP/1.1 200 OK\r\n" + version + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  {
    std::lock_guard lock(mu_);
    streams_.push_back(fd);
    ++streamsOpened_;
  }
  changed_.notify_all();
  char chunk[4096];
  while (::recv(fd, chunk, sizeof chunk, 0) > 0) {}
  std::lock_guard lock(mu_);
  std::erase(streams_, fd);
}

}  // namespace kestrune::docker::testing
