// /etc/apk/repositories: one record per "[@tag] http(s)://.../alpine/<version>/<repo>" line.

#include "fuzz/fuzz_repositories_common.h"
#include "internal/repositories/apk.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto records = repositories::APKManager::parseRepoFile(text, fuzz::QuietLogger());
  // Value() is read only past this return, once the parse is known to have succeeded.
  if (fuzz::Refused(records, text, "repositories file refused below the line limit")) return 0;
  fuzz::CheckRepositories(records.Value(), repositories::APKManager::isValidRepoURL,
                          repositories::APKManager::isSecureURL);
  for (const auto& record : records.Value()) {
    fuzz::Check(record.RepoType == "apk" && record.IsEnabled, "apk record of another type or disabled", record.URL);
    fuzz::Check(!record.Distribution.empty(), "apk record without a distribution", record.URL);
    fuzz::Check(!fuzz::HasUpperASCII(record.Name), "apk repository name is not lower case", record.Name);
    // A record whose Distribution is "v3.19" must have "alpine/v3.19" somewhere in its URL.
    fuzz::Check(utils::Contains(record.URL, "alpine/" + record.Distribution), "distribution not from the path",
                record.URL);
  }
  // The hand-made matcher keeps to its pattern: a URL inside the line, a tag only with "@".
  const std::string_view firstLine = text.substr(0, text.find('\n'));
  // Calls the matcher directly on the first line, so its raw result is checked as well as the
  // finished records. With no newline, find gives npos and the whole text is taken as the line.
  if (auto match = repositories::matchRepoLine(firstLine)) {
    fuzz::Check(utils::StartsWith(match->URL, "http://") || utils::StartsWith(match->URL, "https://"),
                "matched URL without its scheme", match->URL);
    fuzz::Check(match->URL.size() > match->URL.find("://") + 3, "matched URL without a host", match->URL);
    fuzz::Check(match->Tag.empty() || utils::StartsWith(match->Tag, "@"), "tag without its @", match->Tag);
    fuzz::Check(!fuzz::HasSpace(match->URL) && !fuzz::HasSpace(match->Tag), "match holds blanks");
  }
  return 0;
}
