#include "internal/client/versions.h"

#include <openssl/crypto.h>

#include "internal/transfer/curl_api.h"

namespace kestrune::client {

std::string OpenSSLVersion() { return std::string(OpenSSL_version(OPENSSL_VERSION)) + " (" KESTRUNE_OPENSSL_HOW ")"; }

std::string CurlVersion() {
  auto held = transfer::HoldCurl();
  if (!held.Ok()) return "not available: " + held.Err().Message();
  const curl_version_info_data* info = held.Value()->version_info(CURLVERSION_NOW);
  std::string text = info != nullptr && info->version != nullptr ? info->version : "unknown";
  if (info != nullptr && info->ssl_version != nullptr) text += std::string(" with ") + info->ssl_version;
  transfer::ReleaseCurl();
  return text + " (" KESTRUNE_CURL_HOW ")";
}

}  // namespace kestrune::client
