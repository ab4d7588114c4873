#pragma once

#include <string>
#include <string_view>

namespace kestrune::version {

// The project version from CMakeLists.txt, defined in version.cpp so that a test build can link
// the same agent with another version text.
extern const std::string_view Version;

// The architecture word sent with update requests, fixed by the build's target processor.
#if defined(__arm__)
inline constexpr std::string_view Architecture = "arm";
#elif defined(__aarch64__)
inline constexpr std::string_view Architecture = "arm64";
#elif defined(__x86_64__)
inline constexpr std::string_view Architecture = "amd64";
#elif defined(__i386__)
inline constexpr std::string_view Architecture = "386";
#else
#error "unsupported target processor"
#endif

// A version text without one leading "v", as versions from the server and the build are compared.
std::string stripV(std::string_view text);

}  // namespace kestrune::version
