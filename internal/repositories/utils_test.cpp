/*
 * Checks the naming, URL and suite rules on plain strings, without a host or files. The tables run
 * each row under its own trace, so a failure tells which row broke, and many rows sit where two
 * rules meet and so fix the order in which these apply.
 */
#include "internal/repositories/utils.h"

#include <gtest/gtest.h>

namespace kestrune::repositories {
namespace {

TEST(GenerateRepoName, Table) {
  struct Row {
    const char* name;
    const char* url;
    const char* distribution;
    const char* components;
    const char* want;
  };
  const Row rows[] = {
      {"plain debian mirror", "http://deb.debian.org/debian", "bookworm", "main", "deb-debian-bookworm"},
      {"fewer than three pieces keeps the distribution as is", "cdrom:/media", "Bookworm.5", "main", "Bookworm.5"},
      {"no slash at all", "mirror+file:mirrors.txt", "Stable", "", "Stable"},
      {"www. and .com both removed", "https://www.example.com/apt", "stable", "", "example-stable"},
      {"suffixes removed in the order .com, .org, .net", "http://repo.example.net.org/x", "stable", "",
       "repo-example-stable"},
      {".org is tested before .net is removed", "http://repo.example.org.net/x", "stable", "",
       "repo-example-org-stable"},
      {"port dropped", "http://mirror.example.org:8080/debian", "bookworm", "main", "mirror-example-bookworm"},
      {"dots in the distribution become dashes", "http://archive.example.org/ubuntu", "22.04", "main",
       "archive-example-22-04"},
      {"single other component is appended", "https://apt.example.net/repo", "focal", "stable",
       "apt-example-focal-stable"},
      {"several plain components: no suffix", "http://deb.debian.org/debian", "bookworm", "main contrib non-free",
       "deb-debian-bookworm"},
      {"security among several components", "http://deb.debian.org/debian", "bookworm", "main security-extra",
       "deb-debian-bookworm-security"},
      {"security already in the name falls through to the single-word rule", "http://security.debian.org/x", "bookworm",
       "security", "security-debian-bookworm-security"},
      {"updates already in the distribution, several components", "http://deb.debian.org/debian", "bookworm-updates",
       "main updates", "deb-debian-bookworm-updates"},
      {"updates already in the distribution, one component", "http://deb.debian.org/debian", "bookworm-updates",
       "updates", "deb-debian-bookworm-updates-updates"},
      {"backports", "http://deb.debian.org/debian", "bookworm", "main backports", "deb-debian-bookworm-backports"},
      {"security wins over updates", "http://deb.debian.org/debian", "x", "updates security", "deb-debian-x-security"},
      {"upper case lowered", "HTTP://Mirror.Example.ORG/Debian", "Bookworm", "Main",
       "mirror-example-org-bookworm-main"},
      // One repository, one name: letters beyond A-Z are lowered as well.
      {"non-ASCII capitals lowered", "http://ÄPFEL.example.org/debian", "ÉTÉ", "Main", "äpfel-example-été-main"},
      {"non-ASCII mixed case", "http://Äpfel.example.org/debian", "Été", "main", "äpfel-example-été"},
  };
  for (const auto& row : rows) {
    // The trace carries the row's sentence, the only use of name.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(generateRepoName(row.url, row.distribution, row.components), row.want);
  }
}

TEST(URLRules, Table) {
  struct Row {
    const char* url;
    bool valid;
    bool secure;
  };
  const Row rows[] = {
      {"http://deb.debian.org/debian", true, false},
      {"https://deb.debian.org/debian", true, true},
      {"ftp://ftp.example.org/debian", true, false},
      {"mirror://mirrors.example.org/list", true, false},
      {"mirror+https://mirrors.example.org/list", true, false},
      {"mirror+file:/etc/apt/mirrors.txt", true, false},
      {"HTTPS://deb.debian.org/debian", false, false},
      {"file:/srv/mirror", false, false},
      {"cdrom:[Debian]/", false, false},
      {"tor+https://example.onion/debian", false, false},
      {"", false, false},
  };
  for (const auto& row : rows) {
    // These rows have no name, so the URL itself marks the failing one.
    SCOPED_TRACE(row.url);
    EXPECT_EQ(isValidRepoURL(row.url), row.valid);
    EXPECT_EQ(isSecureURL(row.url), row.secure);
  }
}

// Covers the four pairings of a flat or named suite with and without components; the two
// mismatched ones are refused.
TEST(IsValidSuiteComponents, FlatSuitesTakeNoComponents) {
  EXPECT_TRUE(isValidSuiteComponents("./", ""));
  EXPECT_FALSE(isValidSuiteComponents("./", "main"));
  EXPECT_FALSE(isValidSuiteComponents("stable", ""));
  EXPECT_TRUE(isValidSuiteComponents("stable", "main"));
}

}  // namespace
}  // namespace kestrune::repositories
