// APT sources: the same text read as a one-line ".list" file and as a deb822 ".sources" file.

#include "fuzz/fuzz_repositories_common.h"
#include "internal/repositories/apt.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  utils::Logger& logger = fuzz::QuietLogger();
  const auto valid = [](std::string_view url) { return repositories::isValidRepoURL(url); };
  const auto secure = [](std::string_view url) { return repositories::isSecureURL(url); };

  // Each reader's records are checked only when it accepted the text; the two outcomes are
  // compared at the end.
  auto list = repositories::APTManager::parseSourcesList(text, logger);
  if (list.Ok()) {
    fuzz::CheckRepositories(list.Value(), valid, secure);
    for (const auto& record : list.Value()) {
      fuzz::Check(record.IsEnabled, "one-line entry not enabled", record.URL);
      // The prefix test lets both "deb" and "deb-src" through, while the deb822 loop below
      // compares the whole type.
      fuzz::Check(utils::StartsWith(record.RepoType, "deb"), "one-line entry of another type", record.RepoType);
      fuzz::Check(!record.Distribution.empty(), "one-line entry without a suite", record.URL);
      fuzz::Check(repositories::isValidSuiteComponents(record.Distribution, record.Components),
                  "one-line entry with a suite/components mismatch", record.Distribution);
    }
  }

  auto deb822 = repositories::APTManager::parseDEB822Sources(text, logger);
  if (deb822.Ok()) {
    fuzz::CheckRepositories(deb822.Value(), valid, secure);
    for (const auto& record : deb822.Value()) {
      fuzz::Check(record.RepoType == "deb" || record.RepoType == "deb-src", "deb822 entry of another type",
                  record.RepoType);
      // A record holds a single suite, so a field that lists several must not end up in one
      // Distribution with its blanks.
      fuzz::Check(!record.Distribution.empty() && !fuzz::HasSpace(record.Distribution), "deb822 suite", record.URL);
    }
  }
  // Both readers refuse a text only for an over-long line.
  fuzz::Check(list.Ok() == deb822.Ok(), "one reader refused the text and the other did not");
  // One line of the limit's length makes the whole text at least that long, so a shorter text that
  // is refused breaks the rule. Testing one result is enough, since the check above has shown that
  // both agree.
  if (!list.Ok()) fuzz::Check(text.size() >= utils::kMaxLineLength, "sources refused below the line limit");
  return 0;
}
