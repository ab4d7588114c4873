// The network set-up of this machine, checked against ip and the resolver file.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "internal/network/network.h"
#include "internal/system/e2e_helpers.h"
#include "internal/utils/lines.h"
#include "internal/utils/testing.h"

namespace kestrune::network {
namespace {

using system::testing::HasTool;
using system::testing::ToolOutput;

TEST(NetworkE2E, GatewayAsIpRouteShowsIt) {
  if (!HasTool("ip")) GTEST_SKIP() << "no ip tool";
  // "default via 192.0.2.1 dev eth0 ..." or "default dev ppp0 ..." (no gateway: 0.0.0.0).
  std::string want;
  std::istringstream routes(ToolOutput("ip", {"-4", "route", "show", "table", "main", "default"}));
  std::string line;
  if (std::getline(routes, line)) {
    const auto fields = utils::SplitFields(line);
    want = fields.size() >= 3 && fields[1] == "via" ? std::string(fields[2]) : "0.0.0.0";
  }
  utils::CaptureLogger log;
  EXPECT_EQ(New(log).getGatewayIP(), want);
}

TEST(NetworkE2E, NameServersOfTheResolverFile) {
  std::vector<std::string> want;
  utils::SystemRunner runner;
  auto lines = runner.Exec("grep", {"-E", "^[[:space:]]*nameserver", "/etc/resolv.conf"});
  ASSERT_TRUE(lines.Ok());
  std::istringstream in(lines.Value().Stdout);
  for (std::string line; std::getline(in, line);) {
    const auto fields = utils::SplitFields(line);
    if (fields.size() >= 2) want.emplace_back(fields[1]);
  }
  utils::CaptureLogger log;
  EXPECT_EQ(New(log).getDNSServers(), want);
}

TEST(NetworkE2E, InterfacesAsIpAddrListsThem) {
  if (!HasTool("ip")) GTEST_SKIP() << "no ip tool";
  const auto links = nlohmann::json::parse(ToolOutput("ip", {"-j", "addr"}), nullptr, false);
  ASSERT_TRUE(links.is_array());
  std::vector<models::NetworkInterface> want;
  for (const auto& link : links) {
    std::set<std::string> flags;
    for (const auto& flag : link.value("flags", nlohmann::json::array())) flags.insert(flag.get<std::string>());
    if (flags.count("LOOPBACK") == 1) continue;
    models::NetworkInterface entry{link.value("ifname", ""), "", {}};
    entry.Type = interfaceType(entry.Name);
    for (const auto& address : link.value("addr_info", nlohmann::json::array())) {
      entry.Addresses.push_back({address.value("local", ""), address.value("family", "")});
    }
    if (!entry.Addresses.empty()) want.push_back(entry);
  }
  utils::CaptureLogger log;
  const auto interfaces = New(log).getNetworkInterfaces();
  if (want.empty()) {
    EXPECT_FALSE(interfaces.has_value());
  } else {
    ASSERT_TRUE(interfaces.has_value());
    EXPECT_EQ(*interfaces, want);
  }
}

}  // namespace
}  // namespace kestrune::network
