#pragma once

// Runs tools/devserver/devserver.py on loopback for end-to-end tests.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/utils/result.h"

namespace kestrune::client::testing {

inline constexpr const char* kDevAPIID = "kestrune_0a1b2c3d";
inline constexpr const char* kDevAPIKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd";

struct DevServerOptions {
  std::string APIID = kDevAPIID;
  std::string APIKey = kDevAPIKey;
  std::string CertFile;  // HTTPS when set
  std::string KeyFile;
  std::vector<std::string> ExtraArgs;
};

class DevServer {
 public:
  // Empty when python3 and the script are there, else why not (for GTEST_SKIP).
  static std::string Unavailable();
  static utils::Result<std::unique_ptr<DevServer>> Start(const DevServerOptions& options);

  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer();

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://...".
  std::string URL() const;

  // The test hooks of the server (see devserver.py).
  utils::Status SetFault(const std::string& json);
  utils::Status Reset();
  utils::Result<std::string> Requests();

 private:
  DevServer() = default;
  utils::Result<std::string> hook(const std::string& method, const std::string& path, const std::string& body);

  pid_t pid_ = -1;
  int port_ = 0;
  bool tls_ = false;
  std::string dir_;
};

// Writes a throwaway self-signed certificate for 127.0.0.1 and localhost into dir, made with
// the openssl program at test time.
utils::Status MakeSelfSignedCert(const std::string& dir, std::string& certFile, std::string& keyFile);

// A loopback port nothing listens on (bound, then released).
int UnusedPort();

}  // namespace kestrune::client::testing
