#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/utils/result.h"

namespace kestrune::commands {

inline constexpr const char* kUpdateMarker = "/etc/kestrune/.last_update_timestamp";
// The word by which the server tells this kind of agent from others in the version query.
inline constexpr const char* kAgentKind = "kestrune";

// The version text without one leading "v".
std::string stripV(std::string_view text);
// The compact duration form: "1m23.456s", "4.5s", "300ms", "0s".
std::string formatDuration(std::chrono::nanoseconds duration);
// A server URL such as "http:/" has no host of its own: joined with the path it would make
// "api" the host and send the credentials there. An empty one fails in the request itself.
utils::Status checkServerHost(const std::string& server, const std::string& url);

}  // namespace kestrune::commands
