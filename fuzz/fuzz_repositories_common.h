#pragma once

// Invariants shared by the repository-file targets.

#include <vector>

#include "fuzz/fuzz_common.h"
#include "internal/repositories/utils.h"
#include "pkg/models/repository.h"

namespace kestrune::fuzz {

enum class URLBlanks { Refused, Kept };

// Kept: a ".repo" mirrorlist or metalink value is the whole text after "=", as written.
template <typename IsValidURL, typename IsSecureURL>
void CheckRepositories(const std::vector<models::Repository>& records, IsValidURL isValid, IsSecureURL isSecure,
                       URLBlanks blanks = URLBlanks::Refused) {
  for (const auto& record : records) {
    Check(!record.URL.empty(), "repository without a URL");
    Check(isValid(record.URL), "repository with an unsupported URL", record.URL);
    if (blanks == URLBlanks::Refused) Check(!HasSpace(record.URL), "repository URL holds blanks", record.URL);
    Check(record.IsSecure == isSecure(record.URL), "secure mark does not follow the URL", record.URL);
    Check(!record.RepoType.empty(), "repository without a type", record.URL);
    for (const std::string* value : {&record.Name, &record.URL, &record.Distribution, &record.Components}) {
      CheckLinePiece(*value, "repository field");
    }
  }
  (void)MustEncode(records, "repository list does not encode");
}

// Repository files are refused only for a line past the line limit: whether this one was.
template <typename Records>
bool Refused(const utils::Result<Records>& records, std::string_view text, std::string_view what) {
  if (records.Ok()) return false;
  Check(text.size() >= utils::kMaxLineLength, what);
  return true;
}

}  // namespace kestrune::fuzz
