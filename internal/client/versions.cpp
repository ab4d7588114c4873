#include "internal/client/versions.h"

#include <openssl/crypto.h>

#include "internal/client/curl_api.h"

namespace kestrune::client {

std::string OpenSSLVersion() {
#ifdef KESTRUNE_OPENSSL_LINKED_IN
  constexpr const char* kHow = " (linked in)";
#else
  constexpr const char* kHow = " (shared library)";
#endif
  return std::string(OpenSSL_version(OPENSSL_VERSION)) + kHow;
}

std::string CurlVersion() {
  auto held = HoldCurl();
  if (!held.Ok()) return "not available: " + held.Err().Message();
  const curl_version_info_data* info = held.Value()->version_info(CURLVERSION_NOW);
  std::string text = info != nullptr && info->version != nullptr ? info->version : "unknown";
  if (info != nullptr && info->ssl_version != nullptr) text += std::string(" with ") + info->ssl_version;
  ReleaseCurl();
#ifdef KESTRUNE_LINK_CURL
  return text + " (linked in)";
#else
  return text + " (libcurl.so.4)";
#endif
}

}  // namespace kestrune::client
