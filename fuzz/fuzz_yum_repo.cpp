// DNF/YUM ".repo" files: one record per remote URL of each enabled section.

#include "fuzz/fuzz_repositories_common.h"
#include "internal/repositories/dnf.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto records = repositories::DNFManager::parseRepoFile(text, fuzz::QuietLogger());
  // Stops on an error result, because Value() below needs a successful one.
  if (fuzz::Refused(records, text, "repo file refused below the line limit")) return 0;
  // The manager's own predicates are passed in, so the records are measured against the URL rules
  // it exposes itself.
  fuzz::CheckRepositories(records.Value(), repositories::DNFManager::isValidRepoURL,
                          repositories::DNFManager::isSecureURL, fuzz::URLBlanks::Kept);
  for (const auto& record : records.Value()) {
    fuzz::Check(record.RepoType == "rpm" && record.IsEnabled, "repo record of another type or disabled", record.URL);
    // A URL has to occur in the input byte for byte, so one altered in parsing trips this.
    fuzz::Check(text.find(record.URL) != std::string_view::npos, "repo URL not in the file", record.URL);
  }
  return 0;
}
