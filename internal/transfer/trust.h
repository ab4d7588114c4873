#pragma once

// Where the trusted certificate authorities are, found at run time by the HTTP client and the
// channel alike: the paths compiled into libcurl and OpenSSL are those of the distribution they
// were built on, which one executable for every distribution cannot rely on.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "internal/utils/host.h"
#include "internal/utils/result.h"

namespace kestrune::transfer {

// The bundles of the distribution families, in the order they are tried: Debian, Ubuntu and
// Alpine; the RHEL family (its compatibility link, then the file it points at); SUSE.
inline constexpr std::array<std::string_view, 4> kTrustBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
};

// Paths as this process opens them (under the host's root); either may be empty, not both.
struct TrustStore {
  std::string File;  // PEM certificates
  std::string Dir;   // certificates by hashed name; a colon-separated list as OpenSSL takes it
};

using EnvLookup = std::function<std::string(const std::string&)>;

// SSL_CERT_FILE and SSL_CERT_DIR where they are set and name what is there, as OpenSSL's own
// tools take them; else the first of kTrustBundles that is a file. An error naming every path
// tried when nothing is found.
utils::Result<TrustStore> FindTrustStore(const utils::Host& host, const EnvLookup& env);

// FindTrustStore on this host with this process's environment, looked up at each call (a few
// stat calls), so a bundle installed while the service runs is seen.
utils::Result<TrustStore> SystemTrustStore();

}  // namespace kestrune::transfer
