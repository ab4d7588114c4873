#pragma once

// The one place URLs and "host:port" texts are taken apart. Only the shape is split here; what
// a part may hold (a scheme that can be requested, digits in a port) is each caller's rule.

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::transfer {

struct URLParts {
  std::string Scheme;    // lower case
  std::string UserInfo;  // before the last '@' of the authority, as written
  std::string Host;      // without the brackets of an IPv6 address; may be empty
  std::string Port;      // as written after the host's ':'; empty when none
  std::string Target;    // path and query as written, without the fragment; may be empty
};

// Splits "scheme://[userinfo@]host[:port][/path][?query][#fragment]". nullopt when there is no
// "scheme://" or a bracketed host is not closed or not followed by ':' or the end. A host
// without brackets ends at its first ':' ("a:b:c" has host "a" and port "b:c").
std::optional<URLParts> SplitURL(std::string_view url);

// The lower-case scheme before "://", or empty when the text has none.
std::string URLScheme(std::string_view url);

struct HostPort {
  std::string Host;  // without brackets
  std::string Port;
};

// Splits "host:port" or "[v6]:port"; nullopt when text has no port part or the host holds a
// ':' outside brackets (a bare IPv6 address).
std::optional<HostPort> SplitHostPort(std::string_view text);

}  // namespace kestrune::transfer
