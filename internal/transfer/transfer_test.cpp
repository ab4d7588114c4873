#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <string>

#include "internal/transfer/curl_api.h"
#include "internal/transfer/proxy.h"
#include "internal/transfer/transfer.h"
#include "internal/transfer/url.h"

namespace kestrune::transfer {
namespace {

bool curlMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libcurl.so") != std::string::npos) return true;
  }
  return false;
}

// Opening and closing happen only where libcurl is opened at run time.
#ifdef KESTRUNE_LINK_CURL
#define SKIP_WHEN_LINKED() GTEST_SKIP() << "libcurl is linked in"
#else
#define SKIP_WHEN_LINKED() (void)0
#endif

TEST(CurlLibrary, ClosedWithTheLastTransferOnlyWhenIdleClosingIsOn) {
  SKIP_WHEN_LINKED();
  CloseCurlWhenIdle(true);
  {
    auto first = Transfer::New();
    ASSERT_TRUE(first.Ok()) << first.Err().Message();
    auto second = Transfer::New();
    ASSERT_TRUE(second.Ok());
    first = std::move(second);  // the moved-over handle ends, the library stays held
    EXPECT_TRUE(curlMapped());
  }
  EXPECT_FALSE(curlMapped());

  CloseCurlWhenIdle(false);
  { ASSERT_TRUE(Transfer::New().Ok()); }
  EXPECT_TRUE(curlMapped());
  CloseCurlWhenIdle(true);  // turning it on closes a library no transfer holds
  EXPECT_FALSE(curlMapped());
}

TEST(CurlLibrary, PreloadOpensItAndLetsIdleClosingCloseIt) {
  SKIP_WHEN_LINKED();
  CloseCurlWhenIdle(false);
  { const CurlPreload preload; }
  EXPECT_TRUE(curlMapped());  // it was opened, and it stays open while closing when idle is off
  CloseCurlWhenIdle(true);
  EXPECT_FALSE(curlMapped());
  { const CurlPreload preload; }
  EXPECT_FALSE(curlMapped());  // the preload's hold ended with it
}

TEST(ProxyFor, SelectsByEnvironmentRules) {
  struct Case {
    const char* name;
    ProxyEnv env;
    std::string scheme, host, port;
    std::optional<std::string> want;
  };
  const ProxyEnv both{"http://p1:3128", "http://p2:3129", ""};
  const auto withNoProxy = [&](const std::string& noProxy) {
    return ProxyEnv{both.HTTPProxy, both.HTTPSProxy, noProxy};
  };
  const std::vector<Case> cases = {
      {"http uses HTTP_PROXY", both, "http", "api.example.org", "", "http://p1:3128"},
      {"https uses HTTPS_PROXY", both, "https", "api.example.org", "", "http://p2:3129"},
      {"https without HTTPS_PROXY is direct", ProxyEnv{"http://p1:3128", "", ""}, "https", "api.example.org", "",
       std::nullopt},
      {"no variables", ProxyEnv{}, "http", "api.example.org", "", std::nullopt},
      {"proxy without scheme is http", ProxyEnv{"p1:3128", "", ""}, "http", "a.example.org", "", "http://p1:3128"},
      {"socks proxy kept", ProxyEnv{"", "socks5h://p3:1080", ""}, "https", "a.example.org", "", "socks5h://p3:1080"},
      {"localhost never proxied", both, "http", "localhost", "8080", std::nullopt},
      {"loopback v4 never proxied", both, "http", "127.0.0.53", "", std::nullopt},
      {"loopback v6 never proxied", both, "https", "::1", "", std::nullopt},
      {"private address still proxied", both, "http", "10.1.2.3", "", "http://p1:3128"},
      {"NO_PROXY star", withNoProxy("*"), "https", "api.example.org", "", std::nullopt},
      {"NO_PROXY domain matches itself", withNoProxy("example.org"), "https", "example.org", "", std::nullopt},
      {"NO_PROXY domain matches subdomain", withNoProxy("example.org"), "https", "api.example.org", "", std::nullopt},
      {"NO_PROXY domain does not match suffix of a label", withNoProxy("example.org"), "https", "badexample.org", "",
       "http://p2:3129"},
      {"NO_PROXY leading dot: subdomains only", withNoProxy(".example.org"), "https", "example.org", "",
       "http://p2:3129"},
      {"NO_PROXY leading dot matches subdomain", withNoProxy(".example.org"), "https", "a.example.org", "",
       std::nullopt},
      {"NO_PROXY star-dot form", withNoProxy("*.example.org"), "https", "a.example.org", "", std::nullopt},
      {"NO_PROXY list with spaces and case", withNoProxy(" other.net , EXAMPLE.org "), "https", "Api.Example.Org", "",
       std::nullopt},
      {"NO_PROXY domain with matching port", withNoProxy("example.org:8443"), "https", "example.org", "8443",
       std::nullopt},
      {"NO_PROXY domain with other port", withNoProxy("example.org:8443"), "https", "example.org", "",
       "http://p2:3129"},
      {"NO_PROXY IP", withNoProxy("10.1.2.3"), "http", "10.1.2.3", "", std::nullopt},
      {"NO_PROXY IP with port", withNoProxy("10.1.2.3:80"), "http", "10.1.2.3", "", std::nullopt},
      {"NO_PROXY CIDR contains", withNoProxy("10.0.0.0/8"), "http", "10.200.0.1", "", std::nullopt},
      {"NO_PROXY CIDR excludes", withNoProxy("10.0.0.0/8"), "http", "11.0.0.1", "", "http://p1:3128"},
      {"NO_PROXY IPv6 CIDR", withNoProxy("fd00::/8"), "http", "fd12::1", "", std::nullopt},
      {"NO_PROXY IP does not match a name", withNoProxy("10.1.2.3"), "http", "a.example.org", "", "http://p1:3128"},
      {"empty NO_PROXY entries ignored", withNoProxy(",,"), "http", "a.example.org", "", "http://p1:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProxyFor(c.env, c.scheme, c.host, c.port), c.want);
  }
}

TEST(ProxyEnvFromEnvironment, UpperCaseFirstThenLowerCase) {
  ::setenv("HTTP_PROXY", "", 1);
  ::setenv("http_proxy", "http://lower:1", 1);
  ::setenv("HTTPS_PROXY", "http://upper:2", 1);
  ::setenv("https_proxy", "http://lower:2", 1);
  ::unsetenv("NO_PROXY");
  ::setenv("no_proxy", "example.org", 1);
  const ProxyEnv env = ProxyEnvFromEnvironment();
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"}) ::unsetenv(name);
  EXPECT_EQ(env.HTTPProxy, "http://lower:1");
  EXPECT_EQ(env.HTTPSProxy, "http://upper:2");
  EXPECT_EQ(env.NoProxy, "example.org");
}

TEST(SplitURL, SplitsTheShapeOnly) {
  struct Case {
    const char* url;
    std::optional<URLParts> want;
  };
  const Case cases[] = {
      {"https://k.example/api/v1?x=1#frag", URLParts{"https", "", "k.example", "", "/api/v1?x=1"}},
      {"HTTP://u:p@k.example:8080", URLParts{"http", "u:p", "k.example", "8080", ""}},
      {"ws://a@b@h/p", URLParts{"ws", "a@b", "h", "", "/p"}},
      {"http://[2001:db8::1]:81/x", URLParts{"http", "", "2001:db8::1", "81", "/x"}},
      {"http://[::1]", URLParts{"http", "", "::1", "", ""}},
      {"http://h:", URLParts{"http", "", "h", "", ""}},
      {"http://a:b:c/", URLParts{"http", "", "a", "b:c", "/"}},
      {"http://?q", URLParts{"http", "", "", "", "?q"}},
      {"http://[::1", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"k.example:80", std::nullopt},
      {"/path?u=http://h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = SplitURL(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Scheme, c.want->Scheme);
    EXPECT_EQ(got->UserInfo, c.want->UserInfo);
    EXPECT_EQ(got->Host, c.want->Host);
    EXPECT_EQ(got->Port, c.want->Port);
    EXPECT_EQ(got->Target, c.want->Target);
  }
}

TEST(SplitHostPort, NeedsAPortAndBracketsForIPv6) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"h:80", std::pair<std::string, std::string>{"h", "80"}},
      {"[fd00::1]:443", std::pair<std::string, std::string>{"fd00::1", "443"}},
      {"h:", std::pair<std::string, std::string>{"h", ""}},
      {"h", std::nullopt},
      {"fd00::1", std::nullopt},
      {"[fd00::1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = SplitHostPort(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::make_pair(got->Host, got->Port), *c.want);
    }
  }
}

// A library older than 7.85 refuses CURLOPT_PROTOCOLS_STR; the bit mask then limits the
// protocols, and a library that takes neither fails the request rather than allow all.
std::vector<CURLoption> gSetOptions;
CURLcode gRefuseNamed = CURLE_UNKNOWN_OPTION;
CURLcode gRefuseBits = CURLE_OK;

CURLcode fakeSetopt(CURL*, CURLoption option, ...) {
  gSetOptions.push_back(option);
  if (option == CURLOPT_PROTOCOLS_STR) return gRefuseNamed;
  return gRefuseBits;
}
const char* fakeStrerror(CURLcode) { return "Unknown option"; }

TEST(AllowOnlyHTTP, FallsBackToTheProtocolMask) {
  CurlAPI api{};
  api.easy_setopt = fakeSetopt;
  api.easy_strerror = fakeStrerror;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const CURLoption mask = CURLOPT_PROTOCOLS;
#pragma GCC diagnostic pop
  gSetOptions.clear();
  EXPECT_TRUE(AllowOnlyHTTP(api, nullptr).Ok());
  EXPECT_EQ(gSetOptions, (std::vector<CURLoption>{CURLOPT_PROTOCOLS_STR, mask}));

  gRefuseBits = CURLE_UNKNOWN_OPTION;
  const utils::Status refused = AllowOnlyHTTP(api, nullptr);
  gRefuseBits = CURLE_OK;
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Message(), "cannot limit the protocols to http and https: Unknown option");
}

}  // namespace
}  // namespace kestrune::transfer
