/*
 * Reduces a URL to scheme, host and port through libcurl's own URL parser, and rejects header
 * values that hold CR, LF or NUL. Both functions only inspect their input; nothing is sent.
 */
#include "internal/client/transport.h"

#include <algorithm>

namespace kestrune::client {

utils::Result<Target> parseTarget(const CurlAPI& curl, const std::string& url) {
  CURLU* handle = curl.url();
  if (handle == nullptr) return utils::Error("out of memory");
  Target target;
  // Accepting schemes libcurl was not built for lets the check below name the refused scheme in
  // its error.
  CURLUcode rc = curl.url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  const auto part = [&](CURLUPart which, std::string& out, unsigned flags) {
    char* text = nullptr;
    const CURLUcode got = curl.url_get(handle, which, &text, flags);
    if (got == CURLUE_OK) out = text;
    curl.free(text);
    return got;
  };
  if (rc == CURLUE_OK) rc = part(CURLUPART_SCHEME, target.Scheme, 0);
  if (rc == CURLUE_OK) rc = part(CURLUPART_HOST, target.Host, 0);
  // Without an explicit port the scheme's default is filled in: https gives "443".
  if (rc == CURLUE_OK) part(CURLUPART_PORT, target.Port, CURLU_DEFAULT_PORT);
  curl.url_cleanup(handle);
  if (rc != CURLUE_OK) return utils::Error(curl.url_strerror(rc));
  if (target.Scheme != "http" && target.Scheme != "https") {
    return utils::Error("unsupported protocol scheme \"" + target.Scheme + "\"");
  }
  // "[::1]" has size 5, so substr(1, 3) leaves "::1".
  if (target.Host.size() > 1 && target.Host.front() == '[') target.Host = target.Host.substr(1, target.Host.size() - 2);
  return target;
}

bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace kestrune::client
