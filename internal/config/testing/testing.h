#pragma once

// A test fixture for code that reads or writes the two configuration files.

#include <gtest/gtest.h>

#include <string>

#include "internal/config/config.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::config {

// A manager whose configuration, credentials and log files all live in a fresh temporary
// directory.
class TempConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.SetConfigFile(path("config.yml"));
    manager_.UpdateConfig([&](models::Config& c) {
      c.CredentialsFile = path("credentials.yml");
      c.LogFile = path("logs/agent.log");
    });
  }
  std::string path(const std::string& name) const { return dir_.File(name); }

  utils::TempDir dir_;
  Manager manager_;
};

}  // namespace kestrune::config
