#include "internal/client/proxy_tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::client {
namespace {

TEST(ParseProxyURL, SchemeDecidesTheTunnelAndItsDefaultPort) {
  const struct {
    const char* url;
    ProxyKind kind;
    const char* host;
    const char* port;
    const char* userInfo;
    const char* error;  // empty: parsed
  } rows[] = {
      {"proxy.example:3128", ProxyKind::HTTP, "proxy.example", "3128", "", ""},
      {"http://u:p@proxy.example", ProxyKind::HTTP, "proxy.example", "80", "u:p", ""},
      {"socks5://[::1]", ProxyKind::SOCKS5, "::1", "1080", "", ""},
      {"socks5h://s.example:9050", ProxyKind::SOCKS5Hostname, "s.example", "9050", "", ""},
      {"https://proxy.example", ProxyKind::HTTP, "", "", "",
       "proxy: unsupported proxy scheme \"https\" (http, socks5 and socks5h proxies tunnel WebSocket)"},
      {"http://proxy.example:80a", ProxyKind::HTTP, "", "", "", "proxy: invalid proxy URL"},
      {"http://proxy.example:123456", ProxyKind::HTTP, "", "", "", "proxy: invalid proxy URL"},
      {"http://:3128", ProxyKind::HTTP, "", "", "", "proxy: invalid proxy URL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const auto parsed = parseProxyURL(row.url);
    if (*row.error != '\0') {
      ASSERT_FALSE(parsed.Ok());
      EXPECT_EQ(parsed.Err().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(parsed.Ok()) << parsed.Err().Message();
    EXPECT_EQ(parsed.Value().Kind, row.kind);
    EXPECT_EQ(parsed.Value().Host, row.host);
    EXPECT_EQ(parsed.Value().Port, row.port);
    EXPECT_EQ(parsed.Value().UserInfo, row.userInfo);
  }
}

TEST(SocksMessages, AddressOrNameThenPortInNetworkOrder) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_EQ(socksConnect("10.1.2.3", "443").Value(), (Bytes{5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}));
  Bytes v6{5, 1, 0, 4};
  v6.insert(v6.end(), 15, 0);
  v6.insert(v6.end(), {1, 0x1F, 0x90});
  EXPECT_EQ(socksConnect("::1", "8080").Value(), v6);
  EXPECT_EQ(socksConnect("a.example", "80").Value(),
            (Bytes{5, 1, 0, 3, 9, 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 80}));
  EXPECT_EQ(socksConnect(std::string(256, 'a'), "80").Err().Message(), "proxy: host name too long for SOCKS5");

  EXPECT_EQ(socksLogin("me:pw").Value(), (Bytes{1, 2, 'm', 'e', 2, 'p', 'w'}));
  EXPECT_EQ(socksLogin("me").Value(), (Bytes{1, 2, 'm', 'e', 0}));
  for (const std::string& userInfo :
       {std::string(":pw"), std::string(256, 'u') + ":pw", "me:" + std::string(256, 'p')}) {
    EXPECT_FALSE(socksLogin(userInfo).Ok()) << userInfo.size();
  }
}

}  // namespace
}  // namespace kestrune::client
