/*
 * Decides whether a request goes through a proxy, and which one. ProxyEnvFromEnvironment takes a
 * snapshot of the variables; ProxyFor picks the setting for the request's scheme and then lets the
 * NO_PROXY list veto it, entry by entry. Host and entries are lower-cased first, so the matching
 * itself compares plain bytes. IPv4 and IPv6 addresses share one 16-byte form, which lets a single
 * comparison serve both.
 */
#include "internal/transfer/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/transfer/url.h"
#include "internal/utils/text.h"

namespace kestrune::transfer {
namespace {

using Address = std::array<unsigned char, 16>;  // IPv4 in IPv4-mapped IPv6 form

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::optional<Address> parseIP(std::string_view text, bool* isV4 = nullptr) {
  const std::string s(text);
  Address address{};
  unsigned char v4[4];
  if (::inet_pton(AF_INET, s.c_str(), v4) == 1) {
    address[10] = 0xFF;
    address[11] = 0xFF;
    std::memcpy(address.data() + 12, v4, 4);
    if (isV4 != nullptr) *isV4 = true;
    return address;
  }
  if (::inet_pton(AF_INET6, s.c_str(), address.data()) == 1) {
    if (isV4 != nullptr) *isV4 = false;
    return address;
  }
  return std::nullopt;
}

bool isLoopback(const Address& a) {
  static const Address kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped =
      std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) && a[10] == 0xFF && a[11] == 0xFF;
  return a == kLoopback6 || (mapped && a[12] == 127);
}

// Compares byte by byte, using up 8 bits each time. For 108 bits, 13 whole bytes are compared and
// the 14th under the mask F0, since 4 bits remain. Zero bits match every address.
bool prefixMatches(const Address& a, const Address& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[static_cast<std::size_t>(i)] & mask) != (net[static_cast<std::size_t>(i)] & mask)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry covers host:port. ip is set when host is an address.
bool entryMatches(std::string_view entry, std::string_view host, std::string_view port,
                  const std::optional<Address>& ip) {
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    bool v4 = false;
    const auto net = parseIP(entry.substr(0, slash), &v4);
    int bits = -1;
    const auto prefix = entry.substr(slash + 1);
    const auto parsed = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
    if (!net || parsed.ec != std::errc() || parsed.ptr != prefix.data() + prefix.size() || bits < 0 ||
        bits > (v4 ? 32 : 128)) {
      return false;
    }
    return ip && prefixMatches(*ip, *net, v4 ? bits + 96 : bits);
  }
  std::string_view entryHost = entry;
  std::string_view entryPort;
  const auto split = SplitHostPort(entry);
  if (split) {
    if (split->Host.empty()) return false;
    entryHost = split->Host;
    entryPort = split->Port;
  }
  if (!entryPort.empty() && entryPort != port) return false;
  // An entry that is an address is compared as one, so different spellings of the same IPv6
  // address match, and it never falls through to the domain suffix rules.
  if (const auto entryIP = parseIP(entryHost)) return ip && *ip == *entryIP;
  // Has to precede the front() call below, which needs a non-empty text.
  if (entryHost.empty()) return false;
  // Turns *.example.com into .example.com, so both forms take the subdomain-only branch.
  if (utils::StartsWith(entryHost, "*.")) entryHost.remove_prefix(1);
  if (entryHost.front() == '.') return utils::EndsWith(host, entryHost);
  return host == entryHost || (host.size() > entryHost.size() && utils::EndsWith(host, entryHost) &&
                               host[host.size() - entryHost.size() - 1] == '.');
}

bool useProxy(std::string_view noProxy, const std::string& host, std::string_view port) {
  if (host == "localhost") return false;
  const auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return false;
  // Each pass cuts one entry off the front. Without a comma the rest is the last entry, and blank
  // entries, as in "a,,b", are skipped.
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string entry = utils::ASCIILower(utils::TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (entryMatches(entry, host, port, ip)) return false;
  }
  return true;
}

std::string withScheme(const std::string& proxy) {
  const std::string scheme = URLScheme(proxy);
  if (scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h") return proxy;
  return "http://" + proxy;
}

}  // namespace

ProxyEnv ProxyEnvFromEnvironment() {
  return ProxyEnv{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                  envAny("NO_PROXY", "no_proxy")};
}

std::optional<std::string> ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                    std::string_view port) {
  const std::string lowerScheme = utils::ASCIILower(scheme);
  // Stays null for a scheme other than http and https, which then connects directly.
  const std::string* proxy = nullptr;
  if (lowerScheme == "https") {
    proxy = &env.HTTPSProxy;
  } else if (lowerScheme == "http") {
    proxy = &env.HTTPProxy;
  }
  if (proxy == nullptr || proxy->empty()) return std::nullopt;
  std::string_view effectivePort = port;
  // Filled in before matching, so that an entry ending in :443 also covers an https request that
  // names no port.
  if (effectivePort.empty()) effectivePort = lowerScheme == "https" ? "443" : "80";
  if (!useProxy(env.NoProxy, utils::ASCIILower(host), effectivePort)) return std::nullopt;
  return withScheme(*proxy);
}

}  // namespace kestrune::transfer
