#include <gtest/gtest.h>

#include <string>

#include "internal/client/client.h"

namespace kestrune::client {
namespace {

TEST(IsJSONContentType, ApplicationOrTextWithJSONSubtype) {
  struct Case {
    const char* value;
    bool want;
  };
  // Parameters after the semicolon do not count, so json as the charset of text/html is no match,
  // while a +json suffix is one. The main type matters too: text/json passes and image/json fails.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"application/vnd.api+json;v=2", true},
      {"text/plain", false},
      {"text/html; charset=json", false},
      {"image/json", false},
      {"", false},
      {"json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(isJSONContentType(c.value), c.want);
  }
}

TEST(ServerHost, HostOfAnHTTPURL) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://example.org", "example.org"},
      {"https://user:pw@example.org:8443/x", "example.org"},
      {"HTTPS://[::1]:8443", "::1"},
      {"http://h?q", "h"},
      {"http://", ""},
      {"https://", ""},
      {"http:/", ""},
      {"http:///api", ""},
      {"https://:8080/x", ""},
      {"http://user@/x", ""},
      {"ftp://example.org", ""},
      {"example.org:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ServerHost(c.url), c.want);
  }
}

}  // namespace
}  // namespace kestrune::client
