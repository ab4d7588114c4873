/*
 * Starts the development server as a child process, talks to its test hooks over HTTP and cleans
 * up after it. Start makes a temporary directory for the log, port file and reports, launches the
 * script and polls until the port appears; the destructor stops the process and removes the
 * directory. SetFault, Reset and Requests go through hook, which turns transport failures and any
 * status but 200 into errors. The certificate helper starts openssl through the same spawn
 * function but waits for it to end.
 */
#include "internal/client/devserver_process.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/utils/host.h"

namespace kestrune::client::testing {
namespace {

namespace fs = std::filesystem;

// Sends both output streams of the child to the file, emptied first. The parent's descriptor is
// closed whether or not the start worked. On success the caller owns the pid and has to wait for
// it.
utils::Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& stdoutFile) {
  const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return utils::Error("cannot open " + stdoutFile + ": " + std::strerror(errno));
  auto pid = utils::SpawnProcess(argv, fd, utils::StderrMode::ToStdout);
  ::close(fd);
  if (!pid.Ok()) return utils::Wrap("cannot start " + argv[0], pid.Err());
  return static_cast<pid_t>(pid.Value());
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl takes any other count than the one it passed as a write error and aborts the transfer.
  return size * count;
}

}  // namespace

std::string DevServer::Unavailable() {
  if (!fs::exists(KESTRUNE_PYTHON)) return "python3 not found";
  if (!fs::exists(KESTRUNE_DEVSERVER)) return "devserver.py not found";
  return "";
}

utils::Result<std::unique_ptr<DevServer>> DevServer::Start(const DevServerOptions& options) {
  // Owned from the start, so each early return below runs the destructor, which removes the
  // directory and stops a child already started.
  std::unique_ptr<DevServer> server(new DevServer());
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/kestrune-devserver-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return utils::Error("cannot make a temporary directory");
  server->dir_ = pattern;
  const std::string portFile = server->dir_ + "/port";
  // Port 0 lets the system choose a free port, which the server reports through the port file.
  std::vector<std::string> argv = {KESTRUNE_PYTHON, KESTRUNE_DEVSERVER, "--port", "0", "--port-file", portFile,
                                   "--api-id", options.APIID, "--api-key", options.APIKey,
                                   "--store-dir", server->dir_ + "/reports"};
  if (!options.CertFile.empty()) {
    argv.insert(argv.end(), {"--tls-cert", options.CertFile, "--tls-key", options.KeyFile});
    server->tls_ = true;
  }
  argv.insert(argv.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
  auto pid = spawn(argv, server->dir_ + "/log");
  if (!pid.Ok()) return pid.Err();
  server->pid_ = pid.Value();

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(portFile);
    // Fails while the file is missing or holds no number yet, and the loop then tries again.
    if (in >> server->port_) return server;
    int status = 0;
    if (::waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
      // The child has been reaped, so its pid may be reused; -1 keeps the destructor from
      // signalling or waiting for it.
      server->pid_ = -1;
      std::ifstream log(server->dir_ + "/log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return utils::Error("devserver exited: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return utils::Error("devserver did not start within 15 s");
}

DevServer::~DevServer() {
  // Must stay above zero: kill with -1 would signal every process this user may signal. The wait
  // comes before the removal so that the server no longer writes into the directory.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

std::string DevServer::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

utils::Result<std::string> DevServer::hook(const std::string& method, const std::string& path,
                                           const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string answer;
  const std::string url = URL() + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // A certificate from MakeSelfSignedCert has no known issuer, so the peer check would refuse the
  // connection.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // Setting the fields also makes the request a POST; without them it stays a GET.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Checked before the status, which is still 0 when no response arrived.
  if (code != CURLE_OK) return utils::Error(std::string("devserver hook: ") + curl_easy_strerror(code));
  if (status != 200) return utils::Error("devserver hook: status " + std::to_string(status) + ": " + answer);
  return answer;
}

utils::Status DevServer::SetFault(const std::string& json) {
  auto answer = hook("POST", "/_dev/fault", json);
  if (!answer.Ok()) return answer.Err();
  return {};
}

utils::Status DevServer::Reset() {
  auto answer = hook("POST", "/_dev/reset", "");
  if (!answer.Ok()) return answer.Err();
  return {};
}

utils::Result<std::string> DevServer::Requests() { return hook("GET", "/_dev/requests", ""); }

utils::Status MakeSelfSignedCert(const std::string& dir, std::string& certFile, std::string& keyFile) {
  certFile = dir + "/cert.pem";
  keyFile = dir + "/key.pem";
  auto pid = spawn({KESTRUNE_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", keyFile, "-out", certFile, "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                   dir + "/openssl.log");
  if (!pid.Ok()) return pid.Err();
  int status = 0;
  ::waitpid(pid.Value(), &status, 0);
  // The exit code means something only after a normal exit, so a child ended by a signal is caught
  // by the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return utils::Error("openssl req failed");
  return {};
}

int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero, so bind picks a free one, and getsockname then writes the choice
  // back into address in network byte order.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kestrune::client::testing
