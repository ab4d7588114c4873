/*
 * Checks the parts of the Docker client that work without a daemon: turning environment settings
 * into an endpoint, screening version strings and ordering versions. Settings are passed in as an
 * Environment, so the variables of the machine running the tests play no part.
 */
#include "internal/integrations/docker/engine.h"

#include <gtest/gtest.h>

namespace kestrune::docker {
namespace {

TEST(Engine, EndpointFromTheEnvironment) {
  struct Row {
    const char* name;
    Environment env;
    std::string socket;
    std::string base;
    bool tls;
    std::string ca;
  };
  // Each Environment is filled in field order: Host, APIVersion, CertPath, TLSVerify, Home. The
  // last row also has a trailing slash, which must vanish from the base URL, whereas a real path
  // after the host is refused further down.
  const Row rows[] = {
      {"default socket", {}, "/var/run/docker.sock", "http://localhost", false, ""},
      {"rootless socket",
       {"unix:///run/user/1000/docker.sock", "", "", "", ""},
       "/run/user/1000/docker.sock",
       "http://localhost",
       false,
       ""},
      {"plain tcp", {"tcp://10.0.0.5:2375", "", "", "", ""}, "", "http://10.0.0.5:2375", false, ""},
      {"tls with cert path",
       {"tcp://daemon:2376", "", "/certs", "1", ""},
       "",
       "https://daemon:2376",
       true,
       "/certs/ca.pem"},
      {"tls verify without cert path",
       {"tcp://daemon:2376/", "", "", "1", "/root"},
       "",
       "https://daemon:2376",
       true,
       "/root/.docker/ca.pem"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto endpoint = endpointFromEnvironment(row.env);
    ASSERT_TRUE(endpoint.Ok()) << endpoint.Err().Message();
    EXPECT_EQ(endpoint.Value().SocketPath, row.socket);
    EXPECT_EQ(endpoint.Value().BaseURL, row.base);
    EXPECT_EQ(endpoint.Value().TLS, row.tls);
    EXPECT_EQ(endpoint.Value().CAFile, row.ca);
  }
  for (const char* bad : {"ssh://user@host", "unix://relative.sock", "tcp://", "tcp://host/path", "npipe:////./pipe"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(endpointFromEnvironment({bad, "", "", "", ""}).Ok());
  }
}

TEST(Engine, OnlyPlainDottedNumbersAreVersions) {
  for (const char* good : {"1.43", "1.24", "2", "10.0.1"}) EXPECT_TRUE(validAPIVersion(good)) << good;
  // A daemon's header goes into every later path, so nothing else may pass.
  for (const char* bad : {"", "1.2/../x", "abc", ".1", "1.", "1..2", "1.43?", "v1.43", "12345678901234567"}) {
    // The 17-digit string is digits only, just like the accepted "2", so its size alone must get
    // it refused.
    EXPECT_FALSE(validAPIVersion(bad)) << bad;
  }
}

TEST(Engine, VersionsCompareAsNumbers) {
  // Compared as text, "1.9" would come after "1.41" because '9' is greater than '4'; as numbers, 9
  // is below 41.
  EXPECT_LT(compareAPIVersions("1.9", "1.41"), 0);
  EXPECT_GT(compareAPIVersions("1.43", "1.41"), 0);
  EXPECT_EQ(compareAPIVersions("1.41", "1.41"), 0);
  EXPECT_GT(compareAPIVersions("2.0", "1.99"), 0);
}

}  // namespace
}  // namespace kestrune::docker
