#pragma once

// Pieces shared by the API client and the one-shot fetches.

#include <optional>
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
  // False when libcurl could not add the line; the list keeps what it had.
  bool Add(const std::string& line) {
    curl_slist* grown = curl_.slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* Get() const { return list_; }

 private:
  const CurlAPI& curl_;
  curl_slist* list_ = nullptr;
};

// Sets libcurl options on one handle and keeps the first one refused: a library that refuses
// one would otherwise send differently from what is asked (another protocol, a collapsed
// path, no limit), so every option is checked.
class OptionSetter {
 public:
  OptionSetter(const CurlAPI& api, CURL* curl) : api_(api), curl_(curl) {}

  template <typename Value>
  void operator()(CURLoption option, Value value) {
    const CURLcode code = api_.easy_setopt(curl_, option, value);
    if (code != CURLE_OK && failed_ == CURLE_OK) {
      failed_ = code;
      failedOption_ = option;
    }
  }
  // "cannot set libcurl option N: <reason>" for the first refusal.
  std::optional<utils::Error> Failure() const {
    if (failed_ == CURLE_OK) return std::nullopt;
    return utils::Error("cannot set libcurl option " + std::to_string(static_cast<int>(failedOption_)) + ": " +
                        api_.easy_strerror(failed_));
  }

 private:
  const CurlAPI& api_;
  CURL* curl_;
  CURLcode failed_ = CURLE_OK;
  CURLoption failedOption_{};
};

}  // namespace kestrune::client
