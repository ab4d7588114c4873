/*
 * Keeps one process-wide copy of libcurl's entry points and counts who is using it. HoldCurl loads
 * the library when it is not loaded and hands out the function table; ReleaseCurl gives the hold
 * back and may unload. One mutex covers loading, counting and unloading, so a second caller waits
 * for a load in progress. The build chooses between a linked libcurl and one opened at run time,
 * which differ only in load and closeLibrary. CurlPreload takes a hold from a background thread
 * for as long as it lives.
 */
#include "internal/transfer/curl_api.h"

#include <dlfcn.h>
#include <malloc.h>

#include <mutex>
#include <string>

#include "internal/transfer/transfer.h"

namespace kestrune::transfer {
namespace {

// The mutex guards the other fields. Callers keep a pointer to api after the lock is dropped, and
// it is their hold that keeps the functions behind it mapped.
struct Library {
  std::mutex mu;
  int holds = 0;
  bool closeWhenIdle = false;
  bool loaded = false;
  void* handle = nullptr;  // the opened libcurl; none when it is linked in
  void (*globalCleanup)() = nullptr;
  CurlAPI api{};
};

// A function-local static is initialised once even when several threads arrive together.
Library& library() {
  static Library* lib = new Library;  // never destroyed: holds may end during exit
  return *lib;
}

#ifdef KESTRUNE_LINK_CURL

// Linked in (the static builds, which cannot open libraries): only the global set-up is left
// to do on first use.
utils::Status load(Library& lib) {
  // On failure loaded stays false, so the next HoldCurl tries again.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return utils::Error("cannot initialise libcurl");
  lib.api = CurlAPI{curl_easy_init,    curl_easy_cleanup,  curl_easy_reset,   curl_easy_setopt,    curl_easy_getinfo,
                    curl_easy_perform, curl_easy_strerror, curl_slist_append, curl_slist_free_all, curl_version_info};
  lib.globalCleanup = curl_global_cleanup;
  lib.loaded = true;
  return {};
}

void closeLibrary(Library& /*lib*/) {}

#else

constexpr const char* kLibrary = "libcurl.so.4";

// Looks up one symbol and notes only the first name not found, so load can bind the whole list and
// check once at the end.
template <typename Function>
bool bind(void* library, const char* name, Function& function, std::string& missing) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (function == nullptr && missing.empty()) missing = name;
  return function != nullptr;
}

// Opens and initialises the library into lib (its mutex held).
utils::Status load(Library& lib) {
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a transfer;
  // RTLD_LOCAL keeps libcurl's symbols from resolving those of libraries loaded later.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return utils::Error(std::string("cannot load ") + kLibrary + ": " + ::dlerror());
  // Filled locally and copied into lib only after everything succeeded, so a failed load leaves
  // the shared table as it was.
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
  bind(library, "curl_version_info", api.version_info, missing);
  bind(library, "curl_global_cleanup", lib.globalCleanup, missing);
  // The order of the test matters: globalInit is called only when no symbol is missing, so never
  // through a null pointer.
  if (!missing.empty() || globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    ::dlclose(library);
    return utils::Error(missing.empty() ? std::string("cannot initialise ") + kLibrary
                                        : std::string(kLibrary) + " has no " + missing);
  }
  lib.handle = library;
  lib.api = api;
  lib.loaded = true;
  return {};
}

void closeLibrary(Library& lib) {
  ::dlclose(lib.handle);
  lib.handle = nullptr;
}

#endif

// Runs with the mutex held and no holds left. The global cleanup is code inside the library, so it
// has to come before the close.
void unload(Library& lib) {
  lib.globalCleanup();
  closeLibrary(lib);
  lib.loaded = false;
  // The connections, TLS sessions and answers of the exchanges just ended leave free heap
  // behind; an idle service gives it back rather than keep it resident until the next one.
  ::malloc_trim(0);
}

}  // namespace

utils::Status AllowOnlyHTTP(const CurlAPI& api, CURL* handle) {
  const CURLcode named = api.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  if (named == CURLE_OK) return {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const CURLcode bits = api.easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
  if (bits == CURLE_OK) return {};
  // Reports the reason for the first refusal, that of the option taking names, not the one for the
  // older bit mask.
  return utils::Error(std::string("cannot limit the protocols to http and https: ") + api.easy_strerror(named));
}

utils::Result<const CurlAPI*> HoldCurl() {
  Library& lib = library();
  std::lock_guard lock(lib.mu);
  if (!lib.loaded) {
    // A failed load returns before the count goes up, so the caller has no hold to release.
    if (auto loaded = load(lib); !loaded.Ok()) return loaded.Err();
  }
  ++lib.holds;
  return &lib.api;
}

void ReleaseCurl() {
  Library& lib = library();
  std::lock_guard lock(lib.mu);
  // With closing off, the library stays loaded at zero holds and the next HoldCurl reuses it.
  if (--lib.holds == 0 && lib.closeWhenIdle) unload(lib);
}

CurlPreload::CurlPreload() : thread_([this] { held_ = HoldCurl().Ok(); }) {}

CurlPreload::~CurlPreload() {
  // The thread writes held_, so it must be joined before the flag is read; a load that failed
  // leaves no hold to give back.
  thread_.join();
  if (held_) ReleaseCurl();
}

void CloseCurlWhenIdle(bool on) {
  Library& lib = library();
  std::lock_guard lock(lib.mu);
  lib.closeWhenIdle = on;
  // Turning it on while nothing is held unloads at once, as no later release would do so; the
  // loaded check covers a library not open at present.
  if (on && lib.holds == 0 && lib.loaded) unload(lib);
}

}  // namespace kestrune::transfer
