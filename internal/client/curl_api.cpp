#include "internal/client/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace kestrune::client {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

template <typename Function>
bool bind(void* library, const char* name, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  // Keeps the first name that was not found, so load can bind the whole table and check once at
  // the end.
  if (function == nullptr && missing.empty()) missing = name;
  return function != nullptr;
}

utils::Result<CurlAPI> load() {
  // Never closed: the library's global state lives as long as the process.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return utils::Error(std::string("cannot load ") + kLibrary + ": " + ::dlerror());
  CurlAPI api{};
  std::string missing;
  CURLcode (*globalInit)(long) = nullptr;
  bind(library, "curl_global_init", globalInit, missing);
  bind(library, "curl_easy_init", api.easy_init, missing);
  bind(library, "curl_easy_cleanup", api.easy_cleanup, missing);
  bind(library, "curl_easy_reset", api.easy_reset, missing);
  bind(library, "curl_easy_setopt", api.easy_setopt, missing);
  bind(library, "curl_easy_getinfo", api.easy_getinfo, missing);
  bind(library, "curl_easy_perform", api.easy_perform, missing);
  bind(library, "curl_easy_strerror", api.easy_strerror, missing);
  bind(library, "curl_slist_append", api.slist_append, missing);
  bind(library, "curl_slist_free_all", api.slist_free_all, missing);
  if (!missing.empty()) return utils::Error(std::string(kLibrary) + " has no " + missing);
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return utils::Error(std::string("cannot initialise ") + kLibrary);
  return api;
}

}  // namespace

utils::Status allowOnlyHTTP(const CurlAPI& api, CURL* handle) {
  const CURLcode named = api.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  if (named == CURLE_OK) return {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const CURLcode bits = api.easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
  if (bits == CURLE_OK) return {};
  return utils::Error(std::string("cannot limit the protocols to http and https: ") + api.easy_strerror(named));
}

const utils::Result<CurlAPI>& Curl() {
  static std::once_flag once;
  static std::optional<utils::Result<CurlAPI>> api;
  std::call_once(once, [] { api.emplace(load()); });
  return *api;
}

}  // namespace kestrune::client
