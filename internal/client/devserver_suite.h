#pragma once

// One development server for all tests of a suite; the tests skip when it cannot run.

#include <gtest/gtest.h>

#include "internal/client/devserver_process.h"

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

}  // namespace kestrune::client::testing
