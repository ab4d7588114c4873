#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::transfer {

// The proxy settings of the environment: each the upper-case variable, or the lower-case one
// when the upper-case one is unset or empty.
struct ProxyEnv {
  std::string HTTPProxy;   // HTTP_PROXY, http_proxy
  std::string HTTPSProxy;  // HTTPS_PROXY, https_proxy
  std::string NoProxy;     // NO_PROXY, no_proxy
};

ProxyEnv ProxyEnvFromEnvironment();

// The proxy URL for a request to scheme://host:port, or nullopt for a direct connection.
// https requests use HTTPSProxy and http requests HTTPProxy; a proxy given without a scheme
// is taken as http://. localhost and loopback addresses never go through a proxy. NoProxy is
// a comma-separated list of "*" (no proxy at all), IP addresses, CIDR ranges and domain
// names, each optionally with ":port"; a domain matches itself and its subdomains, with a
// leading "." (or "*.") only its subdomains. host is lower- or upper-case, IPv6 without brackets;
// an empty port means the scheme's default.
std::optional<std::string> ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                    std::string_view port);

}  // namespace kestrune::transfer
