#pragma once

// Pieces shared by the API client and the one-shot fetches.

#include <string>
#include <string_view>

#include "internal/client/curl_api.h"
#include "internal/utils/result.h"

namespace kestrune::client {

struct Target {
  std::string Scheme;
  std::string Host;
  std::string Port;
};

// The scheme, host and port of an http or https URL; anything else cannot be requested.
utils::Result<Target> parseTarget(const CurlAPI& curl, const std::string& url);

// A header value must not be able to end the header (the credentials come from a file).
bool validHeaderValue(std::string_view value);

class HeaderList {
 public:
  explicit HeaderList(const CurlAPI& curl) : curl_(curl) {}
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_.slist_free_all(list_); }
  void Add(const std::string& line) { list_ = curl_.slist_append(list_, line.c_str()); }
  curl_slist* Get() const { return list_; }

 private:
  const CurlAPI& curl_;
  curl_slist* list_ = nullptr;
};

}  // namespace kestrune::client
