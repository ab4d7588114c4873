// Runs the collectors on this machine's own files and checks them against its own tools.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "internal/repositories/apt.h"
#include "internal/repositories/dnf.h"
#include "internal/repositories/utils.h"
#include "internal/utils/host.h"
#include "internal/utils/testing/testing.h"
#include "internal/utils/text.h"

namespace kestrune::repositories {
namespace {

std::string withoutTrailingSlash(std::string_view url) {
  while (utils::EndsWith(url, "/")) url.remove_suffix(1);
  return std::string(url);
}

TEST(RealHost, APTListsEverySourceThatAptReports) {
  utils::Host& host = utils::Host::System();
  if (!host.Runner().LookPath("apt-get")) GTEST_SKIP() << "apt-get is not installed";
  auto targets = host.Runner().Output("apt-get", {"indextargets", "--format", "$(SITE)\t$(RELEASE)\t$(TARGET_OF)"});
  ASSERT_TRUE(targets.Ok()) << targets.Err().Message();

  // A set, since apt prints a line per index target and the same site and suite come back many
  // times.
  std::set<std::pair<std::string, std::string>> reported;
  (void)utils::ForEachTrimmedLine(targets.Value(), [&](std::string_view line) {
    const auto first = line.find('\t');
    // When there is no first tab, npos is passed on unchanged: npos + 1 would wrap to 0 and search
    // from the start again. A line with fewer than two tabs thus ends with second at npos and is
    // skipped.
    const auto second = line.find('\t', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) return true;
    const std::string_view site = line.substr(0, first);
    const std::string_view type = line.substr(second + 1);
    // Sources with schemes we do not list (file:, cdrom:, tor+...) are not expected.
    if ((type == "deb" || type == "deb-src") && isValidRepoURL(site)) {
      reported.emplace(withoutTrailingSlash(site), std::string(line.substr(first + 1, second - first - 1)));
    }
    return true;
  });
  if (reported.empty()) GTEST_SKIP() << "apt-get indextargets reports no remote deb sources on this machine";

  utils::CaptureLogger logger;
  const auto records = NewAPTManager(logger.Get()).GetRepositories();
  // The collector returns no list when it finds nothing; apt has just reported at least one
  // source, so that is a failure here, and the loop below dereferences the list.
  ASSERT_TRUE(records.has_value());
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& record : *records) listed.emplace(withoutTrailingSlash(record.URL), record.Distribution);
  // Checked in one direction only: a record that apt does not report does not fail the test.
  for (const auto& pair : reported) {
    EXPECT_EQ(listed.count(pair), 1u) << "apt reports " << pair.first << " " << pair.second;
  }
}

TEST(RealHost, DNFReadsTheFilesDebianShips) {
  utils::Host& host = utils::Host::System();
  if (!host.Runner().LookPath("dpkg")) GTEST_SKIP() << "dpkg is not installed";
  std::vector<std::string> files;
  for (const char* package : {"dnf", "dnf-data", "python3-dnf", "libdnf2-common"}) {
    auto listing = host.Runner().Output("dpkg", {"-L", package});
    // dpkg -L fails for a package that is not installed; the files of the others are still used.
    if (!listing.Ok()) continue;
    (void)utils::ForEachTrimmedLine(listing.Value(), [&](std::string_view path) {
      // The main configuration uses the same section syntax as the ".repo" files.
      if (utils::EndsWith(path, ".repo") || path == "/etc/dnf/dnf.conf") files.emplace_back(path);
      return true;
    });
  }
  if (files.empty()) GTEST_SKIP() << "the dnf packages are not installed";

  for (const auto& file : files) {
    SCOPED_TRACE(file);
    utils::CaptureLogger logger;
    auto text = host.ReadFile(file, kMaxRepositoryFileBytes);
    ASSERT_TRUE(text.Ok()) << text.Err().Message();
    const auto records = DNFManager::parseRepoFile(text.Value(), logger.Get());
    ASSERT_TRUE(records.Ok()) << records.Err().Message();
    for (const auto& record : records.Value()) {
      EXPECT_FALSE(record.Name.empty());
      EXPECT_TRUE(DNFManager::isValidRepoURL(record.URL)) << record.URL;
    }
  }

  // Debian's dnf installs neither repository directory; that must stay quiet.
  utils::CaptureLogger logger;
  (void)NewDNFManager(logger.Get()).GetRepositories();
  for (const auto& entry : logger.Entries()) {
    EXPECT_EQ(entry.EntryLevel, utils::Level::Debug)
        << entry.Message << " " << utils::CaptureLogger::FieldOf(entry, "file").value_or("");
  }
}

}  // namespace
}  // namespace kestrune::repositories
