#pragma once

#include <curl/curl.h>

#include "internal/utils/result.h"

namespace kestrune::transfer {

// libcurl, opened on first use rather than linked: the commands that never talk to the server
// (help, config show, diagnostics without a server) then start without mapping it and the TLS,
// Kerberos and LDAP libraries it pulls in, which costs several milliseconds and over a
// megabyte of private memory on small boards.
struct CurlAPI {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_version_info_data* (*version_info)(CURLversion);
};

// Holds on the loaded and globally initialised library, counted: the first hold opens it, and
// once the last is released it is closed again if closing when idle is on, so an idle service
// maps neither libcurl nor the TLS, Kerberos and LDAP libraries it pulls in. Every successful
// HoldCurl is paired with one ReleaseCurl. Thread-safe.
utils::Result<const CurlAPI*> HoldCurl();
void ReleaseCurl();

// Off by default: a one-shot command would only pay for opening the library again. The service
// turns it on, since it talks HTTP once an interval and idles in between.
void CloseCurlWhenIdle(bool on);

// Allows only http and https on handle: CURLOPT_PROTOCOLS_STR, or CURLOPT_PROTOCOLS on a
// library older than 7.85 that refuses it. An error when neither takes.
utils::Status AllowOnlyHTTP(const CurlAPI& api, CURL* handle);

}  // namespace kestrune::transfer
