/*
 * Checks gateway, resolver and interface collection against prepared inputs, without using the
 * machine's own network. The parsers are called directly on text, while the collecting methods run
 * through a Rig, whose host reads files below a chosen root and whose kernel is a fake that the
 * test fills before it calls the manager. Results are compared together with the log, because a
 * failed read shows as an empty value plus a warning. Each case builds its own Rig, so log entries
 * do not carry over from one to the next.
 */
#include "internal/network/network.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/system/testing/helpers.h"
#include "internal/system/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::network {
namespace {

using system::ParseTestAddress;
using system::testing::ExpectLogged;
using system::testing::ExpectNoWarnings;
using system::testing::ReadText;
using utils::CaptureLogger;
using utils::Level;

// Members are built in declaration order, and that order matters: host takes runner, and manager
// keeps references to log, host and kernel, so manager comes last and is destroyed first.
struct Rig {
  explicit Rig(const std::string& root) : host(root, runner), manager(New(log, host, kernel)) {}

  utils::FakeRunner runner;
  system::FakeKernel kernel;
  CaptureLogger log;
  utils::Host host;
  Manager manager;
};

TEST(ParseHexByte, DigitsAndErrors) {
  struct Row {
    std::string in;
    int want;  // -1: an error
    std::string error;
  };
  // Each digit shifts the value by four bits: "C0" is 12 * 16 + 0 = 192. "1FF" would be 511, of
  // which one byte keeps 511 - 256 = 255. A blank or a sign is an error just like a letter beyond
  // F, since nothing is trimmed.
  const std::vector<Row> rows = {
      {"C0", 192, ""},
      {"a8", 168, ""},
      {"0", 0, ""},
      {"", 0, ""},
      {"1FF", 255, ""},  // the value is held in one byte
      {"G1", -1, "invalid hex character: G"},
      {"1 ", -1, "invalid hex character:  "},
      {"-1", -1, "invalid hex character: -"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto byte = parseHexByte(row.in);
    if (row.want < 0) {
      ASSERT_FALSE(byte.Ok());
      EXPECT_EQ(byte.Err().Message(), row.error);
    } else {
      ASSERT_TRUE(byte.Ok());
      EXPECT_EQ(byte.Value(), row.want);
    }
  }
}

TEST(HexToIP, EightDigitsReadBackToFront) {
  struct Row {
    std::string in;
    std::string want;
  };
  // Pairs are read from the end: "0101A8C0" gives C0, A8, 01, 01, that is 192.168.1.1. Seven or
  // nine digits yield empty text, and so does a wrong character among eight, as in "0x01A8C0".
  const std::vector<Row> rows = {
      {"0101A8C0", "192.168.1.1"},
      {"0170100a", "10.16.112.1"},
      {"00000000", "0.0.0.0"},
      {"FFFFFFFF", "255.255.255.255"},
      {"0101A8C", ""},
      {"0101A8C00", ""},
      {"0101A8CG", ""},
      {"0x01A8C0", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(hexToIP(row.in), row.want);
  }
}

TEST(GetGatewayIP, FirstValidDefaultRoute) {
  struct Row {
    std::string name;
    std::string root;
    std::string want;
    bool warned;
  };
  const std::vector<Row> rows = {
      // Lines with a 7-character or non-hex gateway are passed over; of the two default
      // routes the first listed wins, whatever the metrics.
      {"two default routes after bad lines", utils::Testdata("two-defaults"), "192.168.1.1", false},
      {"no default route", utils::Testdata("no-default"), "", false},
      {"no route file", utils::Testdata("no-such-root"), "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.root);
    EXPECT_EQ(rig.manager.getGatewayIP(), row.want);
    // A missing file and a file without a default route both give empty text; the warning is what
    // tells them apart.
    if (row.warned)
      ExpectLogged(rig.log, "Failed to read /proc/net/route", Level::Warn);
    else
      ExpectNoWarnings(rig.log);
  }
}

TEST(GetDNSServers, FileOrderDuplicatesKept) {
  Rig rig(utils::Testdata("two-defaults"));
  EXPECT_EQ(rig.manager.getDNSServers(), (std::vector<std::string>{"192.0.2.53", "192.0.2.53", "2001:db8::53"}));
  Rig none(utils::Testdata("no-default"));
  EXPECT_TRUE(none.manager.getDNSServers().empty());
  Rig missing(utils::Testdata("no-such-root"));
  EXPECT_TRUE(missing.manager.getDNSServers().empty());
  ExpectLogged(missing.log, "Failed to read /etc/resolv.conf", Level::Warn);
}

// An overlong line stops the parser instead of being skipped: the server before it is kept and the
// one after it is lost. In the route text the default route stands behind the long line, so no
// gateway is found.
TEST(ParseRoutesAndResolvers, ALineOf64KiBEndsTheReading) {
  const std::string longLine(64 * 1024, 'x');
  EXPECT_EQ(parseDNSServers("nameserver 192.0.2.1\n" + longLine + "\nnameserver 192.0.2.2\n"),
            (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(parseGatewayIP("Iface\tDestination\tGateway\n" + longLine + "\neth0\t00000000\t0101A8C0\n"), "");
}

TEST(GetDNSServers, RunawayFileIsBounded) {
  system::testing::TempRoot root;
  // The line has 26 bytes, so the bound of 262,144 holds 10,082 of them and 12 bytes more. That
  // rest reads "nameserver 1" and would add a server "1" if it were parsed. The numbers above 255
  // show that the field is taken as text, with no check that it is an address.
  std::string text;
  while (text.size() < 3 * kMaxResolvConfBytes) text += "nameserver 10.200.300.400\n";
  root.Write("/etc/resolv.conf", text);
  Rig rig(root.Root());
  const auto servers = rig.manager.getDNSServers();
  // Only whole lines inside the bound count; the line cut in two is dropped.
  EXPECT_EQ(servers.size(), kMaxResolvConfBytes / std::string("nameserver 10.200.300.400\n").size());
  for (const auto& server : servers) ASSERT_EQ(server, "10.200.300.400");
}

TEST(RealFixtures, RoutesAndResolvers) {
  const std::filesystem::path dir = system::testing::FixturesDir();
  if (!std::filesystem::is_directory(dir / "proc/net-route")) GTEST_SKIP() << "no fixture folder " << dir;
  struct Route {
    std::string file;
    std::string want;
  };
  const std::vector<Route> routes = {
      {"facter-proc_net_route", "10.16.112.1"},
      {"facter-proc_net_route_blackhole", "0.0.0.0"},
      {"facter-proc_net_route_empty", ""},
      {"jc-net_route", "192.168.71.2"},
  };
  for (const auto& row : routes) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(parseGatewayIP(ReadText(dir / "proc/net-route" / row.file)), row.want);
  }
  struct Resolver {
    std::string file;
    std::vector<std::string> want;
  };
  const std::vector<Resolver> resolvers = {
      {"jc-resolve.conf-1", {"75.75.75.75", "75.75.76.76", "2001:558:feed::1", "2001:558:feed::2"}},
      {"jc-resolve.conf-3", {"0.0.0.0", "111.22.3.5"}},
      {"moby-TestRCModify-Overrides.golden", {"2.3.4.5", "fdba:acdd:587c::53"}},
      {"systemd-resolved-stub-resolv.conf", {"127.0.0.53"}},
  };
  for (const auto& row : resolvers) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(parseDNSServers(ReadText(dir / "resolv-conf" / row.file)), row.want);
  }
  // Goes through the whole folder, so files without a row above are parsed too and must give no
  // empty server.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "resolv-conf")) {
    SCOPED_TRACE(entry.path().filename().string());
    for (const auto& server : parseDNSServers(ReadText(entry.path()))) EXPECT_FALSE(server.empty());
  }
}

TEST(InterfaceType, ByNamePrefix) {
  struct Row {
    std::string name;
    std::string want;
  };
  // The prefix counts from the first character: "virbr0" holds "br" only further in, and "bridge0"
  // lacks the hyphen of "br-", so both fall to "ethernet".
  const std::vector<Row> rows = {
      {"wlp2s0", "wifi"},     {"wlan0", "wifi"},     {"wifi0", "wifi"},
      {"br-3f2a", "bridge"},  {"docker0", "bridge"}, {"veth1a2b", "ethernet"},
      {"virbr0", "ethernet"}, {"eth0", "ethernet"},  {"bridge0", "ethernet"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(interfaceType(row.name), row.want);
  }
}

TEST(GetNetworkInterfaces, NonLoopbackWithAddresses) {
  Rig rig(utils::Testdata("no-such-root"));
  const auto up = IFF_UP | IFF_RUNNING;
  // The result is expected in the order of this list. lo drops out through its loopback flag,
  // while eth0 stays, because an interface need not be up to be reported.
  rig.kernel.SetInterfaces({{"lo", IFF_UP | IFF_LOOPBACK},
                            {"eth0", 0},  // down, still configured
                            {"wlp2s0", static_cast<unsigned>(up)},
                            {"br-3f2a", static_cast<unsigned>(up)},
                            {"veth1a2b", static_cast<unsigned>(up)},
                            {"virbr0", static_cast<unsigned>(up)},
                            {"docker0", static_cast<unsigned>(up)}});
  rig.kernel.SetAddresses("lo", {ParseTestAddress("127.0.0.1", 8), ParseTestAddress("::1", 128)});
  rig.kernel.SetAddresses("eth0", {ParseTestAddress("192.0.2.5"), ParseTestAddress("2001:db8::5", 64)});
  rig.kernel.SetAddresses("wlp2s0", {ParseTestAddress("fe80::fc:ff:fe00:1", 64)});
  // The IPv4-mapped address comes out in dotted form as "inet". The second address has no prefix
  // length and is left out of the result.
  rig.kernel.SetAddresses("br-3f2a",
                          {ParseTestAddress("::ffff:172.18.0.1", 112), ParseTestAddress("10.9.9.9", std::nullopt)});
  // An interface with no addresses and one whose address query fails are both dropped, the failure
  // with a warning. docker0, listed after them, shows that the collection goes on.
  rig.kernel.SetAddresses("veth1a2b", {});
  rig.kernel.FailAddresses("virbr0", "netlink: no buffer space available");
  rig.kernel.SetAddresses("docker0", {ParseTestAddress("172.17.0.1", 16)});

  const auto interfaces = rig.manager.getNetworkInterfaces();
  const std::vector<models::NetworkInterface> want = {
      {"eth0", "ethernet", {{"192.0.2.5", "inet"}, {"2001:db8::5", "inet6"}}},
      {"wlp2s0", "wifi", {{"fe80::fc:ff:fe00:1", "inet6"}}},
      {"br-3f2a", "bridge", {{"172.18.0.1", "inet"}}},
      {"docker0", "bridge", {{"172.17.0.1", "inet"}}},
  };
  ASSERT_TRUE(interfaces.has_value());
  EXPECT_EQ(*interfaces, want);
  ExpectLogged(rig.log, "Failed to get addresses for interface", Level::Warn);
  EXPECT_EQ(CaptureLogger::FieldOf(*rig.log.Find("Failed to get addresses for interface"), "interface"), "virbr0");
}

TEST(GetNetworkInterfaces, AbsentWhenNoneQualifiesEmptyOnFailure) {
  Rig loopbackOnly(utils::Testdata("no-such-root"));
  // ifb0 is given no addresses and lo is a loopback, so nothing qualifies and the value is absent.
  loopbackOnly.kernel.SetInterfaces({{"lo", IFF_UP | IFF_LOOPBACK}, {"ifb0", 0}});
  loopbackOnly.kernel.SetAddresses("lo", {ParseTestAddress("127.0.0.1", 8)});
  EXPECT_FALSE(loopbackOnly.manager.getNetworkInterfaces().has_value());

  Rig failing(utils::Testdata("no-such-root"));
  // A failed query gives a present but empty list, so a reader of the report can tell it from a
  // host where nothing qualified.
  failing.kernel.FailInterfaces("getifaddrs: permission denied");
  const auto interfaces = failing.manager.getNetworkInterfaces();
  ASSERT_TRUE(interfaces.has_value());
  EXPECT_TRUE(interfaces->empty());
  ExpectLogged(failing.log, "Failed to get network interfaces", Level::Warn);
}

TEST(GetNetworkInfo, ThreeResultsAndSummary) {
  Rig rig(utils::Testdata("two-defaults"));
  rig.kernel.SetInterfaces({{"eth0", IFF_UP}});
  rig.kernel.SetAddresses("eth0", {ParseTestAddress("192.168.1.20")});
  const NetworkInfo info = rig.manager.GetNetworkInfo();
  EXPECT_EQ(info.Gateway, "192.168.1.1");
  // The repeated server counts twice, here and in the summary's dns_servers field.
  EXPECT_EQ(info.DNSServers.size(), 3u);
  ASSERT_TRUE(info.Interfaces.has_value());
  EXPECT_EQ(info.Interfaces->size(), 1u);
  const auto* summary = rig.log.Find("Collected gateway, DNS, and interface information");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->EntryLevel, Level::Debug);
  EXPECT_EQ(CaptureLogger::FieldOf(*summary, "gateway"), "192.168.1.1");
  EXPECT_EQ(CaptureLogger::FieldOf(*summary, "dns_servers"), "3");
  EXPECT_EQ(CaptureLogger::FieldOf(*summary, "interfaces"), "1");
}

}  // namespace
}  // namespace kestrune::network
