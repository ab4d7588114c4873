/*
 * Checks the APT readers on three levels. Table and single-case tests feed text straight to the
 * static parsers and compare the records, plus the debug messages for refused input. Further tests
 * run an APTManager over a host rooted in a fixture tree or a temporary directory, so paths such
 * as "/etc/apt/sources.list" resolve inside that root. A CaptureLogger collects what is logged,
 * and the tests look up entries by message and read their fields as text, because an unreadable
 * file shows itself only there and not in the returned list.
 */
#include "internal/repositories/apt.h"

#include <gtest/gtest.h>

#include "internal/repositories/testing/testing.h"
#include "internal/utils/testing/testing.h"

namespace kestrune::repositories {
namespace {

using models::Repository;

// Fills Repository by position, so the parameters follow its member order: name, URL,
// distribution, components, type, enabled, secure. Five of them are strings in a row, and the
// compiler would not notice two swapped.
Repository repo(std::string name, std::string url, std::string dist, std::string comps, std::string type, bool enabled,
                bool secure) {
  return Repository{std::move(name), std::move(url), std::move(dist), std::move(comps),
                    std::move(type), enabled,        secure};
}

// Each row gives one trimmed line beginning with "deb", as parseSourceLine requires; trimming and
// the filter on "deb" belong to parseSourcesList and are tested there.
TEST(ParseSourceLine, Table) {
  struct Row {
    const char* name;
    const char* line;
    // Absent when the line must be refused.
    std::optional<Repository> want;
    const char* logged;  // the debug message, or "" for none
  };
  // The group rows turn on field positions. "[arch=amd64 trusted=yes]" spans fields 1 and 2, so
  // the URL is field 3. An unclosed "[arch=amd64" falls back to field 2, and with 5 fields the
  // entry still has its component. When "c=d]" closes the group in field 3 of a four-field line,
  // the URL index becomes 4, past the end, and the entry counts as malformed. The cdrom entry is
  // split at its blanks, leaves "cdrom:[Debian" as its URL and is refused for that, before the
  // suite is looked at.
  const Row rows[] = {
      {"plain entry", "deb http://deb.debian.org/debian bookworm main contrib",
       repo("deb-debian-bookworm", "http://deb.debian.org/debian", "bookworm", "main contrib", "deb", true, false), ""},
      {"deb-src keeps its type", "deb-src https://deb.debian.org/debian bookworm main",
       repo("deb-debian-bookworm", "https://deb.debian.org/debian", "bookworm", "main", "deb-src", true, true), ""},
      {"options group in one field", "deb [arch=amd64] https://download.example.com/linux/debian bookworm stable",
       repo("download-example-bookworm-stable", "https://download.example.com/linux/debian", "bookworm", "stable",
            "deb", true, true),
       ""},
      {"options group with blanks inside the brackets",
       "deb [ arch=armhf signed-by=/etc/k.gpg ] http://raspbian.example.org/raspbian/ bookworm main rpi",
       repo("raspbian-example-bookworm", "http://raspbian.example.org/raspbian/", "bookworm", "main rpi", "deb", true,
            false),
       ""},
      {"options group never closed: field 2 is the URL", "deb [arch=amd64 http://deb.debian.org/debian bookworm main",
       repo("deb-debian-bookworm", "http://deb.debian.org/debian", "bookworm", "main", "deb", true, false), ""},
      {"group closing in a later field", "deb [arch=amd64 trusted=yes] http://x.example.org/ bookworm main",
       repo("x-example-bookworm", "http://x.example.org/", "bookworm", "main", "deb", true, false), ""},
      {"comment after the components joins them", "deb http://deb.debian.org/debian bookworm main # the archive",
       repo("deb-debian-bookworm", "http://deb.debian.org/debian", "bookworm", "main # the archive", "deb", true,
            false),
       ""},
      {"three fields: silent", "deb http://deb.debian.org/debian bookworm", std::nullopt, ""},
      {"options group and no component", "deb [arch=amd64] http://deb.debian.org/debian bookworm", std::nullopt,
       "Skipping malformed entry: not enough fields"},
      {"group closing in the last field", "deb [arch=amd64 a=b c=d]", std::nullopt,
       "Skipping malformed entry: not enough fields"},
      {"cdrom entry", "deb cdrom:[Debian GNU/Linux 12]/ bookworm main", std::nullopt,
       "Skipping unsupported source URL"},
      {"file entry", "deb file:/srv/mirror bookworm main", std::nullopt, "Skipping unsupported source URL"},
      {"bracket in the suite", "deb http://deb.debian.org/debian [bookworm] main", std::nullopt,
       "Skipping malformed distribution"},
      {"flat suite with a component", "deb https://repo.example.org/flat ./ main", std::nullopt,
       "Skipping invalid suite/components combination"},
      {"mirror+ is accepted but never secure", "deb mirror+https://mirrors.example.org/list bookworm main",
       repo("mirrors-example-bookworm", "mirror+https://mirrors.example.org/list", "bookworm", "main", "deb", true,
            false),
       ""},
  };
  // The lambda picks the two-argument overload; the bare name parseSourceLine would stand for
  // both.
  expectLines(rows,
              [](std::string_view line, utils::Logger& logger) { return APTManager::parseSourceLine(line, logger); });
}

// The message must carry enough to find the entry: the whole line, the number of fields and the
// index at which the URL was found. Here the group closes in field 1, so the URL is field 2, and 4
// fields leave no room for a component at index 4.
TEST(ParseSourceLine, MalformedEntryFields) {
  utils::CaptureLogger logger;
  const char* line = "deb [arch=amd64] http://deb.debian.org/debian bookworm";
  EXPECT_EQ(APTManager::parseSourceLine(line, logger), std::nullopt);
  const auto* entry = logger.Find("Skipping malformed entry: not enough fields");
  EXPECT_EQ(fieldOr(entry, "line"), line);
  EXPECT_EQ(fieldOr(entry, "fieldCount"), "4");
  EXPECT_EQ(fieldOr(entry, "fieldIndex"), "2");
}

// The input mixes what the line filter must cope with: an indented comment, a comment without a
// blank after "#", an empty line, another package format, tabs as separators, trailing blanks,
// "\r\n" endings and a last line without a newline. Trimming comes before the test for "deb", so
// the indented entry counts and the indented comment does not.
TEST(ParseSourcesList, SkipsCommentsAndOtherLines) {
  utils::CaptureLogger logger;
  const auto records = APTManager::parseSourcesList(
      "  # deb http://commented.example.org/debian bookworm main\r\n"
      "#deb http://commented.example.org/debian bookworm main\n"
      "\n"
      "rpm http://other.example.org/x bookworm main\n"
      "   deb\thttp://deb.debian.org/debian\tbookworm\tmain   \r\n"
      "deb http://deb.debian.org/debian bookworm-updates main",
      logger);
  ASSERT_TRUE(records.Ok());
  EXPECT_EQ(records.Value(),
            (std::vector<Repository>{
                repo("deb-debian-bookworm", "http://deb.debian.org/debian", "bookworm", "main", "deb", true, false),
                repo("deb-debian-bookworm-updates", "http://deb.debian.org/debian", "bookworm-updates", "main", "deb",
                     true, false)}));
  // Lines dropped by the filter never reach parseSourceLine, so they leave no debug message.
  EXPECT_TRUE(logger.Entries().empty());
}

// The first line is a good entry, yet the result is an error and not a list of one: a file is
// taken whole or not at all. The overlong line is a comment, which shows that the limit applies
// before the content is looked at.
TEST(ParseSourcesList, LineOf64KiBFailsTheFile) {
  utils::CaptureLogger logger;
  const std::string text = "deb http://deb.debian.org/debian bookworm main\n# " + longLine() + "\n";
  const auto records = APTManager::parseSourcesList(text, logger);
  ASSERT_FALSE(records.Ok());
  EXPECT_EQ(records.Err().Message(), "token too long");

  // The text before the padding is 49 bytes long, so this line has 65049 bytes and stays 487 below
  // the limit of 65536.
  const std::string justShort = "deb http://deb.debian.org/debian bookworm main # " + std::string(65000, 'y');
  ASSERT_TRUE(APTManager::parseSourcesList(justShort, logger).Ok());
}

// Two types, two URIs and two suites give 2 x 2 x 2 = 8 records. The suite changes fastest and the
// type slowest, so the record for deb-src, the first URI and the second suite sits at index 4 + 0
// + 1 = 5.
TEST(ParseDEB822Sources, RecordsOrderedByTypeThenURIThenSuite) {
  utils::CaptureLogger logger;
  const auto records = APTManager::parseDEB822Sources(
      "Types: deb deb-src\n"
      "URIs: https://a.example.org/debian http://b.example.org/debian\n"
      "Suites: bookworm bookworm-updates\n"
      "Components: main contrib\n",
      logger);
  ASSERT_TRUE(records.Ok());
  std::vector<Repository> want;
  for (const char* type : {"deb", "deb-src"}) {
    for (const char* uri : {"https://a.example.org/debian", "http://b.example.org/debian"}) {
      for (const char* suite : {"bookworm", "bookworm-updates"}) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. It works out the expected flag without calling isSecureURL, the function
        // that the parser uses.
        const bool secure = std::string(uri).rfind("https", 0) == 0;
        // The names come from the same function the parser calls, so this comparison covers order
        // and fields rather than naming. The literal name checked at the end ties one of them
        // down.
        want.push_back(
            repo(generateRepoName(uri, suite, "main contrib"), uri, suite, "main contrib", type, true, secure));
      }
    }
  }
  EXPECT_EQ(records.Value(), want);
  // Stops the test before want[0] is read should the loops have built nothing.
  ASSERT_EQ(want.size(), 8u);
  EXPECT_EQ(want[0].Name, "a-example-bookworm");
}

// Each row is the text of a whole file, since rules such as stanza splitting and the flush at the
// end show only there. Several texts end without a newline on purpose.
TEST(ParseDEB822Sources, StanzaRules) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<Repository> want;
  };
  const std::string uri = "http://deb.debian.org/debian";
  // Some rows guard less visible behaviour. In the row with URIs or Suites missing, each stanza
  // has just one of the two, so a stanza not cleared at the blank line would lend its Suites to
  // the next and produce a record. The key block row has "Comment: Suites: bogus", which is cut at
  // the first colon into the key "Comment" and so leaves Suites alone. In the repeated key row the
  // later URIs wins, and the three blanks in Components survive because that value is not split
  // and joined again.
  const Row rows[] = {
      {"Enabled: no lists the records as disabled",
       "Enabled: no\nTypes: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n",
       {repo("deb-debian-bookworm", uri, "bookworm", "main", "deb", false, false)}},
      {"Enabled: false as well",
       "Enabled: false\nURIs: http://deb.debian.org/debian\nSuites: sid\nComponents: main",
       {repo("deb-debian-sid", uri, "sid", "main", "deb", false, false)}},
      {"Enabled: No is a different word and enables",
       "Enabled: No\nURIs: http://deb.debian.org/debian\nSuites: sid\nComponents: main",
       {repo("deb-debian-sid", uri, "sid", "main", "deb", true, false)}},
      {"no Types means deb",
       "URIs: http://deb.debian.org/debian\nSuites: sid\nComponents: main",
       {repo("deb-debian-sid", uri, "sid", "main", "deb", true, false)}},
      {"flat suite without components",
       "Types: deb\nURIs: https://repo.example.net/flat/\nSuites: ./\n",
       {repo("repo-example--/", "https://repo.example.net/flat/", "./", "", "deb", true, true)}},
      {"flat suite with components refused",
       "Types: deb\nURIs: https://repo.example.net/flat/\nSuites: ./\nComponents: main\n",
       {}},
      {"X-Repolib-Name lowered, blanks to dashes, dots kept",
       "X-Repolib-Name: My PPA 2.x\nTypes: deb\nURIs: http://deb.debian.org/debian\nSuites: sid\nComponents: main",
       {repo("my-ppa-2.x", uri, "sid", "main", "deb", true, false)}},
      {"X-Repolib-Name lowered beyond ASCII",
       "X-Repolib-Name: ÄPFEL Ωmega\nTypes: deb\nURIs: http://deb.debian.org/debian\nSuites: sid\nComponents: main",
       {repo("äpfel-ωmega", uri, "sid", "main", "deb", true, false)}},
      {"comment between keys does not split the stanza",
       "Types: deb\n# a comment\nURIs: http://deb.debian.org/debian\n  # indented\nSuites: sid\nComponents: main",
       {repo("deb-debian-sid", uri, "sid", "main", "deb", true, false)}},
      {"continuation lines dropped; a colon in one makes a key",
       "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: sid\nComponents: main\nSigned-By:\n"
       " -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n Comment: Suites: bogus\n",
       {repo("deb-debian-sid", uri, "sid", "main", "deb", true, false)}},
      {"repeated key replaces, Components kept as written",
       "Types: deb\nURIs: http://old.example.org/x\nURIs: http://deb.debian.org/debian\nSuites: sid\n"
       "Components: main   contrib",
       {repo("deb-debian-sid", uri, "sid", "main   contrib", "deb", true, false)}},
      {"missing URIs or Suites yields nothing",
       "Types: deb\nSuites: sid\nComponents: main\n\nTypes: deb\n"
       "URIs: http://deb.debian.org/debian\nComponents: main\n",
       {}},
      {"several blank lines between stanzas",
       "URIs: http://deb.debian.org/debian\nSuites: a\nComponents: main\n\n\n\n"
       "URIs: http://deb.debian.org/debian\nSuites: b\nComponents: main\n\n\n",
       {repo("deb-debian-a", uri, "a", "main", "deb", true, false),
        repo("deb-debian-b", uri, "b", "main", "deb", true, false)}},
      {"key without a space after the colon",
       "URIs:http://deb.debian.org/debian\nSuites:sid\nComponents:main",
       {repo("deb-debian-sid", uri, "sid", "main", "deb", true, false)}},
  };
  expectRecords(rows, APTManager::parseDEB822Sources);
}

// Of the 2 x 2 x 2 = 8 combinations one survives. Each refusal happens at its own level of the
// loops and is logged once: "deb-debug" before any URI is tried, "cdrom:/media" before any suite,
// and "./" because a flat suite must not have components.
TEST(ProcessDEB822Entry, LogsSkippedTypesURIsAndSuites) {
  utils::CaptureLogger logger;
  // The stanza keeps views, which is fine here because string literals last for the whole program.
  const DEB822Stanza stanza{{"Types", "deb deb-debug"},
                            {"URIs", "cdrom:/media http://deb.debian.org/debian"},
                            {"Suites", "bookworm ./"},
                            {"Components", "main"}};
  const auto records = APTManager::processDEB822Entry(stanza, logger);
  EXPECT_EQ(records, (std::vector<Repository>{repo("deb-debian-bookworm", "http://deb.debian.org/debian", "bookworm",
                                                   "main", "deb", true, false)}));
  EXPECT_EQ(fieldOr(logger.Find("Skipping unsupported repo type"), "type"), "deb-debug");
  EXPECT_EQ(fieldOr(logger.Find("Skipping unsupported source URL"), "uri"), "cdrom:/media");
  const auto* invalid = logger.Find("Skipping invalid suite/components combination");
  EXPECT_EQ(fieldOr(invalid, "suite"), "./");
  EXPECT_EQ(fieldOr(invalid, "components"), "main");
}

// Runs the whole path over a fixture tree: listing, choice by suffix, reading and both parsers.
// The two find calls each list the directory themselves, while GetRepositories shares one listing,
// so both ways are covered.
TEST(APTManager, ReadsListFilesThenSourcesFilesInNameOrder) {
  utils::FakeRunner runner;
  const utils::Host host(testdataRoot("debian12"), runner);
  utils::CaptureLogger logger;
  auto manager = NewAPTManager(logger, host);

  EXPECT_EQ(manager.findAptListFiles(),
            (std::vector<std::string>{"/etc/apt/sources.list", "/etc/apt/sources.list.d/00-backports.list",
                                      "/etc/apt/sources.list.d/vendor.list"}));
  EXPECT_EQ(manager.findDeb822SourcesFiles(), (std::vector<std::string>{"/etc/apt/sources.list.d/debian.sources",
                                                                        "/etc/apt/sources.list.d/zz-vendor.sources"}));

  const std::string debian = "http://deb.debian.org/debian";
  // The order is part of the expectation: records of the ".list" files first, then those of the
  // ".sources" files, each group by file name and, inside a file, by position. Duplicates are
  // kept, as the two entries named "deb-debian-bookworm" show; they differ in type. The last
  // record comes from a disabled stanza and is listed all the same, with its enabled flag false.
  const std::vector<Repository> want{
      repo("deb-debian-bookworm", debian, "bookworm", "main contrib non-free-firmware", "deb", true, false),
      repo("deb-debian-bookworm", debian, "bookworm", "main", "deb-src", true, false),
      repo("security-debian-bookworm-security", "https://security.debian.org/debian-security", "bookworm-security",
           "main", "deb", true, true),
      repo("example-bookworm-updates", "http://www.example.com:8080/debian", "bookworm-updates", "main", "deb", true,
           false),
      repo("deb-debian-bookworm-backports", debian, "bookworm-backports", "main contrib", "deb", true, false),
      repo("apt-bookworm", "mirror+file:/etc/apt/mirrors/debian.list", "bookworm", "main", "deb", true, false),
      repo("apt-vendor-example-stable", "https://apt.vendor.example.net/repo", "stable", "main # pinned", "deb", true,
           true),
      repo("deb-example-bookworm", "https://deb.example.org/debian", "bookworm", "main contrib", "deb", true, true),
      repo("deb-example-bookworm-updates", "https://deb.example.org/debian", "bookworm-updates", "main contrib", "deb",
           true, true),
      repo("mirror-example-bookworm", "http://mirror.example.net/debian", "bookworm", "main contrib", "deb", true,
           false),
      repo("mirror-example-bookworm-updates", "http://mirror.example.net/debian", "bookworm-updates", "main contrib",
           "deb", true, false),
      repo("deb-example-bookworm", "https://deb.example.org/debian", "bookworm", "main contrib", "deb-src", true, true),
      repo("deb-example-bookworm-updates", "https://deb.example.org/debian", "bookworm-updates", "main contrib",
           "deb-src", true, true),
      repo("mirror-example-bookworm", "http://mirror.example.net/debian", "bookworm", "main contrib", "deb-src", true,
           false),
      repo("mirror-example-bookworm-updates", "http://mirror.example.net/debian", "bookworm-updates", "main contrib",
           "deb-src", true, false),
      repo("security-debian-bookworm-security", "http://security.debian.org/debian-security", "bookworm-security",
           "main", "deb", true, false),
      repo("apt-example--/", "https://apt.example.com/flat/", "./", "", "deb", true, true),
      repo("vendor-tools-2.x", "https://packages.vendor.example/apt", "stable", "main", "deb", false, true),
  };
  const auto records = manager.GetRepositories();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(*records, want);

  // Debug messages are expected on this path, but a warning would mean that a file or the
  // directory could not be read.
  for (const auto& entry : logger.Entries()) EXPECT_NE(entry.EntryLevel, utils::Level::Warn) << entry.Message;
  const auto* extracted = logger.Find("Extracted repositories from deb822 file");
  EXPECT_EQ(fieldOr(extracted, "file"), "/etc/apt/sources.list.d/debian.sources");
  // Ten is the 8 records from two types, two URIs and two suites, plus the security entry and the
  // flat one. The remaining record, "vendor-tools-2.x", belongs to the second ".sources" file.
  EXPECT_EQ(fieldOr(extracted, "count"), "10");
  EXPECT_EQ(fieldOr(logger.Find("Found apt list files"), "count"), "3");
  EXPECT_EQ(fieldOr(logger.Find("Found deb822 sources files"), "count"), "2");
}

// A system may describe its repositories in deb822 files alone. The main list is always put on the
// list of files to read, so its absence costs one warning and the records of the other files still
// arrive.
TEST(APTManager, MissingSourcesListIsOneWarning) {
  utils::FakeRunner runner;
  const utils::Host host(testdataRoot("deb822-only"), runner);
  utils::CaptureLogger logger;
  const auto records = NewAPTManager(logger, host).GetRepositories();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), 2u);

  int warnings = 0;
  // The comparison counts as 1 or 0, so the sum is the number of warnings.
  for (const auto& entry : logger.Entries()) warnings += entry.EntryLevel == utils::Level::Warn;
  EXPECT_EQ(warnings, 1);
  const auto* warning = logger.Find("Failed to parse sources list");
  EXPECT_EQ(fieldOr(warning, "file"), "/etc/apt/sources.list");
  EXPECT_EQ(fieldOr(warning, "error"), "open /etc/apt/sources.list: No such file or directory");
}

// Everything can be read here, but the one entry is commented out and the directory is empty. The
// result must then be nullopt, not a list of length zero, which a caller would have to test for
// separately.
TEST(APTManager, NothingFoundIsAnAbsentList) {
  TempRoot root;
  root.Write("/etc/apt/sources.list", "# deb http://deb.debian.org/debian bookworm main\n");
  root.Mkdir("/etc/apt/sources.list.d");
  utils::FakeRunner runner;
  const utils::Host host(root.Root(), runner);
  utils::CaptureLogger logger;
  EXPECT_EQ(NewAPTManager(logger, host).GetRepositories(), std::nullopt);
}

// Nine paths, each a different way to go wrong but for "e-good.list". The letters in front of the
// names fix the order in which the files are read, and with it the order of the warnings.
TEST(APTManager, UnreadableFilesContributeNothing) {
  TempRoot root;
  const std::string good = "deb http://deb.debian.org/debian bookworm main\n";
  root.Mkdir("/etc/apt/sources.list");  // a directory where the file belongs
  root.Symlink("missing-target", "/etc/apt/sources.list.d/a-dangling.list");
  // Opening a pipe that has no writer normally blocks, so reading it like a plain file could hang
  // the test instead of failing it.
  root.Fifo("/etc/apt/sources.list.d/b-fifo.list");
  root.Write("/etc/apt/sources.list.d/c-binary.list", binaryText());
  // Good entries stand on both sides of the long line, and neither may show up: the single
  // expected record has to come from "e-good.list".
  root.Write("/etc/apt/sources.list.d/d-long.list", good + longLine() + "\n" + good);
  root.Write("/etc/apt/sources.list.d/e-good.list", good);
  root.Write("/etc/apt/sources.list.d/f-binary.sources", binaryText());
  // The first stanza is complete and already flushed at the blank line when the long line is met,
  // yet it must be discarded along with the rest of the file.
  root.Write("/etc/apt/sources.list.d/g-long.sources",
             "URIs: http://deb.debian.org/debian\nSuites: sid\nComponents: main\n\nX-Long: " + longLine());
  root.Fifo("/etc/apt/sources.list.d/h-fifo.sources");
  utils::FakeRunner runner;
  const utils::Host host(root.Root(), runner);
  utils::CaptureLogger logger;

  const auto records = NewAPTManager(logger, host).GetRepositories();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(*records, (std::vector<Repository>{repo("deb-debian-bookworm", "http://deb.debian.org/debian", "bookworm",
                                                    "main", "deb", true, false)}));

  struct Want {
    const char* message;
    std::string file;
    std::string error;
  };
  // Six of the nine paths warn. The good file does not, and neither do the two binary ones: they
  // can be read, and their content simply yields no records. The failures of opening, reading and
  // parsing all arrive under the message of their file format, so the error text is what tells
  // them apart.
  const std::vector<Want> wants{
      {"Failed to parse sources list", "/etc/apt/sources.list", "read /etc/apt/sources.list: Is a directory"},
      {"Failed to parse sources list", "/etc/apt/sources.list.d/a-dangling.list",
       "open /etc/apt/sources.list.d/a-dangling.list: No such file or directory"},
      {"Failed to parse sources list", "/etc/apt/sources.list.d/b-fifo.list",
       "read /etc/apt/sources.list.d/b-fifo.list: not a regular file"},
      {"Failed to parse sources list", "/etc/apt/sources.list.d/d-long.list", "token too long"},
      {"Failed to parse deb822 sources", "/etc/apt/sources.list.d/g-long.sources", "token too long"},
      {"Failed to parse deb822 sources", "/etc/apt/sources.list.d/h-fifo.sources",
       "read /etc/apt/sources.list.d/h-fifo.sources: not a regular file"},
  };
  std::vector<const utils::Entry*> warnings;
  for (const auto& entry : logger.Entries()) {
    if (entry.EntryLevel == utils::Level::Warn) warnings.push_back(&entry);
  }
  // Must hold before the loop, which indexes warnings by the positions of wants.
  ASSERT_EQ(warnings.size(), wants.size());
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].file);
    EXPECT_EQ(warnings[i]->Message, wants[i].message);
    EXPECT_EQ(fieldOr(warnings[i], "file"), wants[i].file);
    EXPECT_EQ(fieldOr(warnings[i], "error"), wants[i].error);
  }
}

// A plain file stands where the directory belongs, so the listing fails although the path exists.
// The main list does not depend on the listing and still gives its one record.
TEST(APTManager, UnlistableDirectoryLeavesOnlySourcesList) {
  TempRoot root;
  root.Write("/etc/apt/sources.list", "deb http://deb.debian.org/debian bookworm main\n");
  root.Write("/etc/apt/sources.list.d", "not a directory\n");
  utils::FakeRunner runner;
  const utils::Host host(root.Root(), runner);
  utils::CaptureLogger logger;

  const auto records = NewAPTManager(logger, host).GetRepositories();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), 1u);
  // The directory is listed once, but each group of files reports the failure under its own
  // message, so both must be present with the same path and error.
  for (const char* message :
       {"Failed to read sources directory for .list files", "Failed to read sources directory for .sources files"}) {
    SCOPED_TRACE(message);
    const auto* warning = logger.Find(message);
    // Ends the test when the message is missing, since the next line dereferences the pointer.
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->EntryLevel, utils::Level::Warn);
    EXPECT_EQ(fieldOr(warning, "path"), "/etc/apt/sources.list.d");
    EXPECT_EQ(fieldOr(warning, "error"), "open /etc/apt/sources.list.d: Not a directory");
  }
}

}  // namespace
}  // namespace kestrune::repositories
