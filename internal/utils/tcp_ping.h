#pragma once

#include <chrono>
#include <string>

namespace kestrune::utils {

// Whether a TCP connection to host (an IPv6 address without brackets) and port opens within
// the limit; it is closed at once and no data is sent. Name resolution counts against the limit. An empty host is this
// machine.
bool TcpPing(const std::string& host, const std::string& port,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kestrune::utils
