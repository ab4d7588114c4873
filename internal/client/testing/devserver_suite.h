#pragma once

// One development server for all tests of a suite; the tests skip when it cannot run.

#include <gtest/gtest.h>

#include "internal/client/testing/devserver_process.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::client::testing {

class DevServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DevServer::Unavailable().empty() || server_ != nullptr) return;
    auto started = DevServer::Start({});
    ASSERT_TRUE(started.Ok()) << started.Err().Message();
    server_ = std::move(started).Value().release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Every test starts with no recorded requests and no fault.
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << DevServer::Unavailable();
    ASSERT_TRUE(server_->Reset().Ok());
  }

 public:
  static inline DevServer* server_ = nullptr;
};

// An HTTP and an HTTPS server (with a throwaway self-signed certificate) for a suite.
class DevServerPairSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartPair({}); }
  // Both servers with the options of the plain one (the HTTPS one adds its certificate).
  static void StartPair(const DevServerOptions& plain) {
    if (!DevServer::Unavailable().empty() || http_ != nullptr) return;
    certDir_ = new utils::TempDir();
    std::string key;
    const auto made = MakeSelfSignedCert(certDir_->Root(), certFile_, key);
    ASSERT_TRUE(made.Ok()) << made.Err().Message();
    auto http = DevServer::Start(plain);
    ASSERT_TRUE(http.Ok()) << http.Err().Message();
    http_ = std::move(http).Value().release();
    DevServerOptions tls = plain;
    tls.CertFile = certFile_;
    tls.KeyFile = key;
    auto https = DevServer::Start(tls);
    ASSERT_TRUE(https.Ok()) << https.Err().Message();
    https_ = std::move(https).Value().release();
  }
  static void TearDownTestSuite() {
    delete http_;
    delete https_;
    delete certDir_;
    http_ = https_ = nullptr;
    certDir_ = nullptr;
  }

  // Every test starts with no recorded requests and no fault on either server.
  void SetUp() override {
    if (http_ == nullptr || https_ == nullptr) GTEST_SKIP() << DevServer::Unavailable();
    ASSERT_TRUE(http_->Reset().Ok());
    ASSERT_TRUE(https_->Reset().Ok());
  }

  static inline DevServer* http_ = nullptr;
  static inline DevServer* https_ = nullptr;
  static inline utils::TempDir* certDir_ = nullptr;
  static inline std::string certFile_;  // the HTTPS server's certificate
};

}  // namespace kestrune::client::testing
