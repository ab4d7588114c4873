#pragma once

// For the end-to-end tests: run this machine's own tools as independent sources.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/utils/host.h"
#include "internal/utils/lines.h"

namespace kestrune::system::testing {

// The trimmed standard output of a tool; the test fails when it cannot run.
inline std::string ToolOutput(const std::string& name, const std::vector<std::string>& args) {
  utils::SystemRunner runner;
  auto output = runner.Output(name, args);
  EXPECT_TRUE(output.Ok()) << name << ": " << (output.Ok() ? "" : output.Err().Message());
  return output.Ok() ? std::string(utils::TrimSpace(output.Value())) : "";
}

inline bool HasTool(const std::string& name) {
  utils::SystemRunner runner;
  return runner.LookPath(name);
}

}  // namespace kestrune::system::testing
