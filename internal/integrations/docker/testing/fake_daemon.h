#pragma once

// An Engine API stand-in on a Unix socket for unit tests: canned answers by path, answers
// that come late or never, and an event stream the test writes to.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::docker::testing {

struct FakeAnswer {
  int Status = 200;
  std::string Body;
  std::chrono::milliseconds Delay{0};
  bool Never = false;  // read the request, answer nothing
};

class FakeDaemon {
 public:
  // Listens on socketPath; the ping answers with apiVersion in its Api-Version header.
  explicit FakeDaemon(std::string socketPath, std::string apiVersion = "1.41");
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  ~FakeDaemon();

  // Answers for a path without the version prefix ("/containers/json?all=1").
  void Set(const std::string& path, FakeAnswer answer);
  // Sends bytes to every open event stream, as they are (one chunk).
  void Push(const std::string& bytes);
  // Ends every open event stream by closing its connection.
  void DropStreams();
  // Waits until count event streams have been opened in all; false after timeout.
  bool WaitForStreams(std::size_t count, std::chrono::milliseconds timeout);
  // The request targets received, in order ("/v1.41/containers/json?all=1").
  std::vector<std::string> Requests();

 private:
  void acceptLoop();
  void serve(int fd);
  // Answers one request; false once the connection is done with.
  bool answerRequest(int fd, const std::string& head);
  std::optional<FakeAnswer> lookUp(const std::string& target, const std::string& path);
  void streamEvents(int fd, const std::string& version);
  void send(int fd, const std::string& text);

  std::string path_;
  std::string apiVersion_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, FakeAnswer> answers_;
  std::vector<std::string> requests_;
  std::vector<int> streams_;
  std::vector<int> connections_;
  std::size_t streamsOpened_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kestrune::docker::testing
