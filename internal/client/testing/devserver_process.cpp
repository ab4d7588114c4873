#include "internal/client/testing/devserver_process.h"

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

#include <nlohmann/json.hpp>

#include "internal/utils/host.h"

namespace kestrune::client::testing {
namespace {

namespace fs = std::filesystem;

// Starts argv with its output going to stdoutFile, which is emptied first; a second command with
// the same file replaces the first one's output. The caller takes over the pid and has to wait for
// it, or a zombie stays behind.
utils::Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& stdoutFile) {
  const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return utils::Error("cannot open " + stdoutFile + ": " + std::strerror(errno));
  auto pid = utils::SpawnProcess(argv, fd, utils::StderrMode::ToStdout);
  ::close(fd);
  if (!pid.Ok()) return utils::Wrap("cannot start " + argv[0], pid.Err());
  return static_cast<pid_t>(pid.Value());
}

// libcurl calls this for each piece of the body, with user being the string set as
// CURLOPT_WRITEDATA. Returning less than the full size would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Starts a script that writes its port to <dir>/port once listening, and waits for that.
utils::Status startListener(std::vector<std::string> argv, const std::string& dir, const std::string& name, pid_t& pid,
                            int& port) {
  const std::string portFile = dir + "/port";
  // The flags go in after the interpreter and the script, so argv needs at least those two
  // elements; the script's other arguments follow.
  argv.insert(argv.begin() + 2, {"--port", "0", "--port-file", portFile});
  auto started = spawn(argv, dir + "/log");
  if (!started.Ok()) return started.Err();
  // Handed to the caller before the wait, so that after a timeout the owner's destructor can still
  // stop the process.
  pid = started.Value();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(portFile);
    // As long as the file is missing or holds no number this fails, and the next round opens it
    // afresh.
    if (in >> port) return {};
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs, and its pid once it has exited and
    // been reaped.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The pid of a reaped child may be given to another process; -1 keeps stopListener from
      // signalling that one.
      pid = -1;
      std::ifstream log(dir + "/log");
      // The extra parentheses around the first argument keep this from being read as a function
      // declaration.
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      return utils::Error(name + " exited: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return utils::Error(name + " did not start within 15 s");
}

// Waits for the process to end before deleting its directory, so it cannot write there any more
// and leaves no zombie. The check for a positive pid matters because kill treats 0 and -1 as
// groups of processes.
void stopListener(pid_t pid, const std::string& dir) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (!dir.empty()) {
    // The overload with an error code reports failures without throwing, which suits a call made
    // from destructors.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
}

utils::Result<std::string> makeTempDir() {
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/kestrune-devserver-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return utils::Error("cannot make a temporary directory");
  return std::string(pattern);
}

// A request straight to the server (never through a proxy), answered 200.
utils::Result<std::string> request(const std::string& url, const std::string& method, const std::string& body,
                                   long timeoutSeconds) {
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty string also overrides the proxy variables of the environment, which libcurl would
  // follow if the option were left unset.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  // A self-signed certificate, such as MakeSelfSignedCert writes, would not pass these checks.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // Setting the post fields is what makes this a POST; with any other method name the request goes
  // out as a GET without the body.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return utils::Error(std::string("devserver hook: ") + curl_easy_strerror(code));
  if (status != 200) return utils::Error("devserver hook: status " + std::to_string(status) + ": " + answer);
  return answer;
}

// The integer member `key` of a hook's JSON answer.
utils::Result<int> countIn(const utils::Result<std::string>& answer, const char* key) {
  if (!answer.Ok()) return answer.Err();
  // The last argument turns exceptions off: malformed text gives a discarded value, which then
  // fails the is_object test.
  const auto value = nlohmann::json::parse(answer.Value(), nullptr, false);
  if (!value.is_object() || !value.contains(key) || !value[key].is_number_integer()) {
    return utils::Error(std::string("devserver hook: no ") + key + " in " + answer.Value());
  }
  return value[key].get<int>();
}

}  // namespace

std::string DevServer::Unavailable() {
  if (!fs::exists(KESTRUNE_PYTHON)) return "python3 not found";
  if (!fs::exists(KESTRUNE_DEVSERVER)) return "devserver.py not found";
  return "";
}

utils::Result<std::unique_ptr<DevServer>> DevServer::Start(const DevServerOptions& options) {
  std::unique_ptr<DevServer> server(new DevServer());
  auto dir = makeTempDir();
  if (!dir.Ok()) return dir.Err();
  // Stored at once, because from here on a failing return destroys server, and with it the
  // directory and any process started.
  server->dir_ = dir.Value();
  std::vector<std::string> argv = {KESTRUNE_PYTHON, KESTRUNE_DEVSERVER, "--api-id",    options.APIID,
                                   "--api-key",     options.APIKey,     "--store-dir", server->dir_ + "/reports"};
  if (!options.CertFile.empty()) {
    argv.insert(argv.end(), {"--tls-cert", options.CertFile, "--tls-key", options.KeyFile});
    // URL() takes its scheme from this flag, so it must agree with the certificate arguments.
    // KeyFile is used only together with CertFile.
    server->tls_ = true;
  }
  argv.insert(argv.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
  auto started = startListener(argv, server->dir_, "devserver", server->pid_, server->port_);
  if (!started.Ok()) return started.Err();
  return server;
}

DevServer::~DevServer() { stopListener(pid_, dir_); }

std::string DevServer::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

utils::Result<std::string> DevServer::Hook(const std::string& method, const std::string& path, const std::string& body,
                                           long timeoutSeconds) {
  return request(URL() + path, method, body, timeoutSeconds);
}

// The JSON is sent unchecked; success means the hook answered 200, and the text of its answer is
// dropped.
utils::Status DevServer::SetFault(const std::string& json) {
  auto answer = Hook("POST", "/_dev/fault", json);
  if (!answer.Ok()) return answer.Err();
  return {};
}

utils::Status DevServer::SetAgentUpdate(const std::string& json) {
  auto answer = Hook("POST", "/_dev/agent-update", json);
  if (!answer.Ok()) return answer.Err();
  return {};
}

utils::Status DevServer::Reset() {
  auto answer = Hook("POST", "/_dev/reset", "");
  if (!answer.Ok()) return answer.Err();
  return {};
}

utils::Result<std::string> DevServer::Requests() { return Hook("GET", "/_dev/requests", ""); }

// Building the object with the JSON library escapes quotes and line breaks in text. The result is
// the hook's "sent" number.
utils::Result<int> DevServer::PushWSText(const std::string& text) {
  return PushWS(nlohmann::json{{"text", text}}.dump());
}

utils::Result<int> DevServer::PushWS(const std::string& json) {
  return countIn(Hook("POST", "/_dev/ws/push", json), "sent");
}

utils::Result<int> DevServer::DropWS(const std::string& mode) {
  return countIn(Hook("POST", "/_dev/ws/drop", nlohmann::json{{"mode", mode}}.dump()), "dropped");
}

utils::Status DevServer::AnswerWSPings(bool answer) {
  auto done = Hook("POST", "/_dev/ws/pings", nlohmann::json{{"answer", answer}}.dump());
  if (!done.Ok()) return done.Err();
  return {};
}

utils::Result<std::string> DevServer::WSState() { return Hook("GET", "/_dev/ws/state", ""); }

utils::Status DevServer::WaitWS(const std::string& json, double timeoutSeconds) {
  auto conditions = nlohmann::json::parse(json, nullptr, false);
  if (!conditions.is_object()) return utils::Error("WaitWS: not a JSON object: " + json);
  // Replaces a "timeout" already present in the caller's conditions.
  conditions["timeout"] = timeoutSeconds;
  // The HTTP limit is about ten seconds longer than the wait itself, leaving the hook room to
  // answer when its time runs out: 2.5 s gives a limit of 12 s.
  auto answer = Hook("POST", "/_dev/ws/wait", conditions.dump(), static_cast<long>(timeoutSeconds) + 10);
  if (!answer.Ok()) return utils::Error("WaitWS " + json + ": " + answer.Err().Message());
  return {};
}

utils::Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start() {
  std::unique_ptr<ConnectProxy> proxy(new ConnectProxy());
  auto dir = makeTempDir();
  if (!dir.Ok()) return dir.Err();
  proxy->dir_ = dir.Value();
  auto started =
      startListener({KESTRUNE_PYTHON, KESTRUNE_CONNECT_PROXY, "--map", std::string(kProxiedHost) + "=127.0.0.1"},
                    proxy->dir_, "connect proxy", proxy->pid_, proxy->port_);
  if (!started.Ok()) return started.Err();
  return proxy;
}

ConnectProxy::~ConnectProxy() { stopListener(pid_, dir_); }

std::string ConnectProxy::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

utils::Result<std::string> ConnectProxy::Record() { return request(URL() + "/_proxy/record", "GET", "", 10); }

utils::Result<std::vector<std::string>> ConnectProxy::Targets() {
  auto record = Record();
  if (!record.Ok()) return record.Err();
  const auto value = nlohmann::json::parse(record.Value(), nullptr, false);
  if (!value.is_object() || !value["connects"].is_array()) return utils::Error("proxy record: " + record.Value());
  std::vector<std::string> targets;
  // An entry without a target adds an empty string, so the list keeps one element for each
  // recorded connect, in the recorded order.
  for (const auto& entry : value["connects"]) targets.push_back(entry.value("target", ""));
  return targets;
}

utils::Status ConnectProxy::Reset() {
  auto answer = request(URL() + "/_proxy/reset", "POST", "", 10);
  if (!answer.Ok()) return answer.Err();
  return {};
}

utils::Status MakeSelfSignedCert(const std::string& dir, std::string& certFile, std::string& keyFile) {
  // Both paths are set before openssl runs, so the caller sees them even after a failure; only a
  // good status means that the files were written.
  certFile = dir + "/cert.pem";
  keyFile = dir + "/key.pem";
  // -nodes leaves the key unencrypted, so openssl does not stop to ask for a passphrase.
  auto pid = spawn({KESTRUNE_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", keyFile, "-out", certFile, "-days", "1", "-subj", "/CN=localhost", "-addext",
                    std::string("subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:") + kProxiedHost},
                   dir + "/openssl.log");
  if (!pid.Ok()) return pid.Err();
  int status = 0;
  ::waitpid(pid.Value(), &status, 0);
  // The order matters: WEXITSTATUS has a meaning only for a process that exited normally, not for
  // one killed by a signal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return utils::Error("openssl req failed");
  return {};
}

utils::Status MakeSigningKey(const std::string& dir, std::string& privateKeyFile, std::string& publicKeyPEM) {
  privateKeyFile = dir + "/signing.pem";
  const std::string publicFile = dir + "/signing.pub.pem";
  const std::vector<std::vector<std::string>> commands = {
      {KESTRUNE_OPENSSL, "genpkey", "-algorithm", "ed25519", "-out", privateKeyFile},
      {KESTRUNE_OPENSSL, "pkey", "-in", privateKeyFile, "-pubout", "-out", publicFile},
  };
  // Each command is waited for before the next starts, because the second reads the private key
  // file that the first writes.
  for (const auto& command : commands) {
    auto pid = spawn(command, dir + "/openssl.log");
    if (!pid.Ok()) return pid.Err();
    int status = 0;
    ::waitpid(pid.Value(), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return utils::Error("openssl " + command[1] + " failed");
  }
  // The caller gets the PEM text itself, one of the forms SigningKey::Parse takes, but only the
  // path of the private key.
  std::ifstream in(publicFile);
  publicKeyPEM.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (publicKeyPEM.empty()) return utils::Error("openssl wrote no public key");
  return {};
}

// Binds to port 0 on loopback, which makes the kernel choose a free port, reads the choice back
// with getsockname and closes the socket. The socket never listens, and the port is not held for
// the caller afterwards. A failed bind gives 0.
int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;  // never listened on either
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kestrune::client::testing
