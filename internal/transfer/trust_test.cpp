#include "internal/transfer/trust.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/utils/testing/testing.h"

namespace kestrune::transfer {
namespace {

// Only the variables a case names: the process's own (set on some build machines) would hide a
// layout that nothing finds.
EnvLookup onlyThese(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    const auto found = vars.find(name);
    return found == vars.end() ? std::string() : found->second;
  };
}

TEST(FindTrustStore, TheVariablesThenTheBundlesOfEachLayout) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // a trailing "/" makes a directory
    std::map<std::string, std::string> env;
    std::string file;  // host paths, empty: none
    std::string dir;
  };
  const std::vector<Case> cases = {
      {"Debian and Alpine",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"},
       {},
       "/etc/ssl/certs/ca-certificates.crt",
       ""},
      {"RHEL family",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       "/etc/pki/tls/certs/ca-bundle.crt",
       ""},
      {"RHEL family without the compatibility link",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       ""},
      {"SUSE", {"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs/"}, {}, "/etc/ssl/ca-bundle.pem", ""},
      {"Debian's before the RHEL family's",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"},
       {},
       "/etc/ssl/certs/ca-certificates.crt",
       ""},
      {"a directory where a bundle would be is passed over",
       {"/etc/ssl/certs/ca-certificates.crt/", "/etc/ssl/ca-bundle.pem"},
       {},
       "/etc/ssl/ca-bundle.pem",
       ""},
      {"SSL_CERT_FILE before every bundle",
       {"/etc/ssl/certs/ca-certificates.crt", "/opt/ca.pem"},
       {{"SSL_CERT_FILE", "/opt/ca.pem"}},
       "/opt/ca.pem",
       ""},
      {"SSL_CERT_DIR alone",
       {"/etc/ssl/certs/ca-certificates.crt", "/opt/certs/"},
       {{"SSL_CERT_DIR", "/opt/certs"}},
       "",
       "/opt/certs"},
      {"both variables",
       {"/opt/ca.pem", "/opt/certs/"},
       {{"SSL_CERT_FILE", "/opt/ca.pem"}, {"SSL_CERT_DIR", "/opt/certs"}},
       "/opt/ca.pem",
       "/opt/certs"},
      {"a variable naming nothing falls back to the bundles",
       {"/etc/pki/tls/certs/ca-bundle.crt"},
       {{"SSL_CERT_FILE", "/gone.pem"}, {"SSL_CERT_DIR", "/gone"}},
       "/etc/pki/tls/certs/ca-bundle.crt",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::TempDir root;
    for (const auto& path : c.files) {
      if (path.back() == '/') {
        root.Mkdir(path.substr(1, path.size() - 2));
      } else {
        root.Write(path.substr(1), "-----BEGIN CERTIFICATE-----\n");
      }
    }
    utils::FakeRunner runner;
    const utils::Host host(root.Root(), runner);
    const auto found = FindTrustStore(host, onlyThese(c.env));
    ASSERT_TRUE(found.Ok()) << found.Err().Message();
    EXPECT_EQ(found.Value().File, c.file.empty() ? "" : host.Path(c.file));
    EXPECT_EQ(found.Value().Dir, c.dir.empty() ? "" : host.Path(c.dir));
  }
}

TEST(FindTrustStore, SSLCertDirKeepsTheDirectoriesOfItsListThatAreThere) {
  utils::TempDir root;
  root.Mkdir("a");
  root.Mkdir("c");
  utils::FakeRunner runner;
  const utils::Host host(root.Root(), runner);
  const auto found = FindTrustStore(host, onlyThese({{"SSL_CERT_DIR", "/a:/b::/c"}}));
  ASSERT_TRUE(found.Ok()) << found.Err().Message();
  EXPECT_EQ(found.Value().Dir, host.Path("/a") + ":" + host.Path("/c"));
}

TEST(FindTrustStore, NoneFoundNamesEveryPathTried) {
  utils::TempDir root;
  root.Mkdir("etc/ssl/certs");
  utils::FakeRunner runner;
  const utils::Host host(root.Root(), runner);
  const auto found = FindTrustStore(host, onlyThese({{"SSL_CERT_FILE", "/gone.pem"}}));
  ASSERT_FALSE(found.Ok());
  EXPECT_EQ(found.Err().Message(),
            "no trusted certificate authorities found: tried SSL_CERT_FILE=/gone.pem, "
            "/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, "
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem "
            "(set SSL_CERT_FILE to a bundle of PEM certificates)");
}

}  // namespace
}  // namespace kestrune::transfer
