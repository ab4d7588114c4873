// The network set-up of this machine, checked against ip and the resolver file.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/network/network.h"
#include "internal/network/testing/testing.h"
#include "internal/system/testing/helpers.h"
#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"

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
  // With no default route ip prints no line, and the expected gateway stays empty as
  // parseGatewayIP leaves it. Only the first line counts, since the parser stops at the first
  // usable route.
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
  // The pattern allows leading blanks because parseDNSServers works on trimmed lines.
  auto lines = runner.Exec("grep", {"-E", "^[[:space:]]*nameserver", "/etc/resolv.conf"});
  ASSERT_TRUE(lines.Ok());
  std::istringstream in(lines.Value().Stdout);
  for (std::string line; std::getline(in, line);) {
    const auto fields = utils::SplitFields(line);
    if (fields.size() >= 2) want.emplace_back(fields[1]);
  }
  utils::CaptureLogger log;
  // Comparing whole vectors makes order and duplicates count too.
  EXPECT_EQ(New(log).getDNSServers(), want);
}

// The interfaces as "ip -j addr" shows them, in the form getNetworkInterfaces gives.
std::vector<models::NetworkInterface> interfacesOfIp(const std::string& json) {
  // With exceptions turned off, malformed text gives a discarded value that is not an array, so
  // the check below reports it instead of a throw ending the test.
  const auto links = nlohmann::json::parse(json, nullptr, false);
  EXPECT_TRUE(links.is_array()) << json.substr(0, 200);
  std::vector<models::NetworkInterface> want;
  // EXPECT only records the failure, and ASSERT cannot be used in a function that returns a value,
  // so the return is explicit.
  if (!links.is_array()) return want;
  for (const auto& link : links) {
    std::set<std::string> flags;
    for (const auto& flag : link.value("flags", nlohmann::json::array())) flags.insert(flag.get<std::string>());
    if (flags.count("LOOPBACK") == 1) continue;
    models::NetworkInterface entry{link.value("ifname", ""), "", {}};
    // The type comes from the same function the Manager uses, so this comparison covers names,
    // order and addresses but not the choice of type. The labelled test spells its types out.
    entry.Type = interfaceType(entry.Name);
    for (const auto& address : link.value("addr_info", nlohmann::json::array())) {
      // The family is already "inet" or "inet6" in ip's output, the same words the Manager writes.
      entry.Addresses.push_back({address.value("local", ""), address.value("family", "")});
    }
    if (!entry.Addresses.empty()) want.push_back(entry);
  }
  return want;
}

void expectInterfaces(const std::optional<std::vector<models::NetworkInterface>>& interfaces,
                      const std::vector<models::NetworkInterface>& want) {
  if (want.empty()) {
    // No qualifying interface must give an absent value; an empty list would mean the query had
    // failed.
    EXPECT_FALSE(interfaces.has_value());
  } else {
    // Stops before the dereference below, which is undefined on an absent value.
    ASSERT_TRUE(interfaces.has_value());
    EXPECT_EQ(*interfaces, want);
  }
}

TEST(NetworkE2E, InterfacesAsIpAddrListsThem) {
  if (!HasTool("ip")) GTEST_SKIP() << "no ip tool";
  const auto want = interfacesOfIp(ToolOutput("ip", {"-j", "addr"}));
  utils::CaptureLogger log;
  expectInterfaces(New(log).getNetworkInterfaces(), want);
}

// The inventory of a namespace, read from a thread inside it.
std::optional<std::vector<models::NetworkInterface>> inventoryIn(testing::TestNamespace& ns, utils::Logger& log) {
  std::optional<std::vector<models::NetworkInterface>> interfaces;
  // setns moves only the calling thread, so the test's own thread stays in the host's namespace.
  // Joining at once keeps the captured references valid and makes the result readable after it.
  std::thread([&] {
    // A failed Enter leaves the result absent, which the callers' has_value assertion turns into a
    // test failure.
    if (!ns.Enter()) return;
    interfaces = New(log).getNetworkInterfaces();
    ns.Leave();
  }).join();
  return interfaces;
}

// An address keeps its interface whatever its label: a free label ("vip", as keepalived or
// systemd-networkd's Label= give) or one that begins with another interface's name.
TEST(NetworkE2E, LabelledAddressesStayWithTheirInterface) {
  testing::TestNamespace ns("labels");
  if (!ns.Error().empty()) GTEST_SKIP() << ns.Error();
  // The labels cover a free name, the usual "va0:1" form, and "va0:peer" placed on vb0, which
  // would land on va0 if labels were matched by prefix. With nodad the IPv6 address skips
  // duplicate address detection.
  const auto made = ns.Batch(
      "link add va0 type veth peer name vb0\n"
      "addr add 192.0.2.10/24 dev va0 label vip\n"
      "addr add 192.0.2.11/24 dev va0 label va0:1\n"
      "addr add 2001:db8::10/64 dev va0 nodad\n"
      "addr add 198.51.100.1/24 dev vb0 label va0:peer\n");
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  utils::CaptureLogger log;
  const auto interfaces = inventoryIn(ns, log);
  // The order matters: vb0 comes first because the kernel registers a veth peer before the end
  // named in the command.
  const std::vector<models::NetworkInterface> want = {
      {"vb0", "ethernet", {{"198.51.100.1", "inet"}}},
      {"va0", "ethernet", {{"192.0.2.10", "inet"}, {"192.0.2.11", "inet"}, {"2001:db8::10", "inet6"}}},
  };
  ASSERT_TRUE(interfaces.has_value());
  EXPECT_EQ(*interfaces, want);
  // Checks the handwritten list's result against ip as well, so both agree on the same namespace.
  const auto listed = ns.Ip({"-j", "addr"});
  ASSERT_TRUE(listed.Ok());
  EXPECT_EQ(*interfaces, interfacesOfIp(listed.Value()));
}

// 1,000 links read in one dump each of links and addresses; every one with its two addresses.
TEST(NetworkE2E, ThousandInterfacesInANamespace) {
  testing::TestNamespace ns("thousand");
  if (!ns.Error().empty()) GTEST_SKIP() << ns.Error();
  const auto made = ns.Batch(testing::VethPairs(500));
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  utils::CaptureLogger log;
  const auto interfaces = inventoryIn(ns, log);
  ASSERT_TRUE(interfaces.has_value());
  // 500 pairs with two ends each; the namespace's own loopback is skipped, and the links count
  // although they are down.
  EXPECT_EQ(interfaces->size(), 1000u);
  const auto listed = ns.Ip({"-j", "addr"});
  ASSERT_TRUE(listed.Ok());
  EXPECT_EQ(*interfaces, interfacesOfIp(listed.Value()));
}

}  // namespace
}  // namespace kestrune::network
