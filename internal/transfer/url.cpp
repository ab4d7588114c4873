#include "internal/transfer/url.h"

#include "internal/utils/text.h"

namespace kestrune::transfer {
namespace {

// Splits an authority without user information into host and port (see SplitURL).
std::optional<HostPort> splitAuthority(std::string_view authority) {
  HostPort out;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    out.Host = std::string(authority.substr(1, close - 1));
    if (!after.empty()) out.Port = std::string(after.substr(1));
    return out;
  }
  const auto colon = authority.find(':');
  out.Host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) out.Port = std::string(authority.substr(colon + 1));
  return out;
}

}  // namespace

std::string URLScheme(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const std::string_view scheme = url.substr(0, sep);
  // A scheme is letters, digits, '+', '-' and '.'; anything else means "://" sits later on.
  for (const char c : scheme) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return "";
  }
  return utils::ASCIILower(scheme);
}

std::optional<URLParts> SplitURL(std::string_view url) {
  URLParts parts;
  parts.Scheme = URLScheme(url);
  if (parts.Scheme.empty()) return std::nullopt;
  const std::string_view rest = url.substr(parts.Scheme.size() + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  target = target.substr(0, target.find('#'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.UserInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  auto hostPort = splitAuthority(authority);
  if (!hostPort) return std::nullopt;
  parts.Host = std::move(hostPort->Host);
  parts.Port = std::move(hostPort->Port);
  parts.Target = std::string(target);
  return parts;
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  const bool bracketed = !text.empty() && text.front() == '[';
  if (!bracketed && text.find(':') != text.rfind(':')) return std::nullopt;  // bare IPv6 has several
  auto split = splitAuthority(text);
  if (!split || text.find(':', bracketed ? text.find(']') : 0) == std::string_view::npos) return std::nullopt;
  return split;
}

}  // namespace kestrune::transfer
