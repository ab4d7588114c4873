#pragma once

// The TLS and HTTP libraries in use, for the diagnostics: a static build carries its own and
// is re-released for their security fixes, a dynamic one uses the host's.

#include <string>

namespace kestrune::client {

// OpenSSL as the channel and the digests use it, e.g. "OpenSSL 3.0.22 1 Jul 2025 (linked in)".
std::string OpenSSLVersion();

// libcurl and the TLS library it uses, e.g. "7.88.1 with OpenSSL/3.0.22 (libcurl.so.4, opened
// at run time)", or why it cannot be loaded.
std::string CurlVersion();

}  // namespace kestrune::client
