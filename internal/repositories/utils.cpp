/*
 * Holds the steps the collectors share: building a repository's display name, checking its URL and
 * suite, and reading one configuration file into a list. The name and check functions work on text
 * alone and keep no state. readRepositoryFile takes the parser and the log texts from its caller,
 * so reading, logging and error handling run the same way for each format.
 */
#include "internal/repositories/utils.h"

#include "internal/utils/text.h"
#include "internal/utils/unicode.h"

namespace kestrune::repositories {

namespace {

void removePrefix(std::string_view& text, std::string_view prefix) {
  if (utils::StartsWith(text, prefix)) text.remove_prefix(prefix.size());
}

void removeSuffix(std::string_view& text, std::string_view suffix) {
  if (utils::EndsWith(text, suffix)) text.remove_suffix(suffix.size());
}

// Adds at most one suffix. The order of kMarked decides between several matches: "updates
// security" gives "-security". With no marked word to add, a lone component other than "main" is
// used, so "contrib" gives "-contrib" while "main contrib" adds nothing.
void appendComponentSuffix(std::string& name, std::string_view components) {
  static constexpr std::string_view kMarked[] = {"security", "updates", "backports"};
  for (const std::string_view marked : kMarked) {
    if (utils::Contains(components, marked) && !utils::Contains(name, marked)) {
      name += '-';
      name += marked;
      return;
    }
  }
  if (!utils::Contains(components, " ") && components != "main") {
    name += '-';
    name += components;
  }
}

}  // namespace

std::string generateRepoName(std::string_view url, std::string_view distribution, std::string_view components) {
  // The third "/"-separated piece is the host of "scheme://host/...".
  const auto firstSlash = url.find('/');
  const auto secondSlash = firstSlash == std::string_view::npos ? firstSlash : url.find('/', firstSlash + 1);
  // Text without two slashes has no host part; the distribution is returned as it stands, with its
  // dots and capitals.
  if (secondSlash == std::string_view::npos) return std::string(distribution);
  std::string_view host = url.substr(secondSlash + 1);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  removePrefix(host, "www.");
  // The endings are tried one after another, so "a.net.org" is cut to "a", but "a.org.net" only to
  // "a.org".
  removeSuffix(host, ".com");
  removeSuffix(host, ".org");
  removeSuffix(host, ".net");

  std::string name;
  // The 2 is for the hyphens before the distribution and the suffix.
  name.reserve(host.size() + distribution.size() + components.size() + 2);
  name += host;
  name += '-';
  name += distribution;
  if (!components.empty()) appendComponentSuffix(name, components);
  for (char& c : name) {
    if (c == '.') c = '-';
  }
  return utils::UnicodeLower(name);
}

bool isValidRepoURL(std::string_view url) {
  static constexpr std::string_view kPrefixes[] = {"http://", "https://", "ftp://", "mirror://", "mirror+"};
  for (const std::string_view prefix : kPrefixes) {
    if (utils::StartsWith(url, prefix)) return true;
  }
  return false;
}

bool isSecureURL(std::string_view url) { return utils::StartsWith(url, "https://"); }

bool isValidSuiteComponents(std::string_view suite, std::string_view components) {
  // Both sides must agree: "stable/" needs empty components, and "bookworm" with empty components
  // is refused.
  return utils::EndsWith(suite, "/") == components.empty();
}

utils::Status readRepositoryFile(utils::Logger& logger, const utils::Host& host, const std::string& file,
                                 RepositoryFileParser parse, const RepositoryFileLog& log,
                                 std::vector<models::Repository>& into) {
  logger.Debug(log.Parsing, {{"file", file}});
  auto text = host.ReadFile(file, kMaxRepositoryFileBytes);
  // A failed read becomes a failed parse result, so both kinds of failure share one log line and
  // one return.
  auto records = text.Ok() ? parse(text.Value(), logger) : text.Err();
  if (!records.Ok()) {
    logger.Log(log.FailedLevel, log.Failed, {{"error", records.Err()}, {"file", file}});
    return records.Err();
  }
  logger.Debug(log.Extracted, {{"file", file}, {"count", records.Value().size()}});
  into.insert(into.end(), std::make_move_iterator(records.Value().begin()),
              std::make_move_iterator(records.Value().end()));
  return {};
}

}  // namespace kestrune::repositories
