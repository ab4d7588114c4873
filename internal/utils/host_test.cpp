/*
 * Tests Host's reading, listing, resolving, writing, copying and locking of files against real
 * system calls, in a temporary tree that stands for the root of a machine. The HostFiles tests
 * start from a small tree made in SetUp, while the HostWrites tests build their own. Most writing
 * operations are rows of one table: each row arranges a tree, acts on it through Host, and then
 * has its status and the files left on disk compared with what it names. Errors are checked by
 * their exact text as well as by kind. The umask is state of the whole process, so each test that
 * changes it puts the old one back before it ends.
 */
#include "internal/utils/host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/utils/testing/testing.h"

namespace kestrune::utils {
namespace {

// GoogleTest builds a new object for each test, so every test starts with an untouched tree and
// can add links, FIFOs or files without affecting another. The size of os-release, 26 bytes (10
// for the first line, 16 for the second), is what the limits and offsets in the tests are worked
// out from.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Mkdir("/etc/dir");
    root_.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  }

  TempDir root_;
  // Host keeps a reference to its runner, not a copy. Each test makes its Host as a local
  // variable, which goes before this member does.
  FakeRunner runner_;
};

TEST_F(HostFiles, ReadFileTellsMissingFilesFromOtherErrors) {
  // A trailing slash on the root must not double the separator.
  Host host(root_.Root() + "/", runner_);
  EXPECT_EQ(host.Path("/etc/os-release"), root_.File("/etc/os-release"));

  const auto content = host.ReadFile("/etc/os-release");
  ASSERT_TRUE(content.Ok()) << content.Err().Message();
  EXPECT_EQ(content.Value(), "ID=debian\nVERSION_ID=\"12\"\n");

  // Opening follows the link and fails on its missing target, so a dangling link has to report the
  // same not-found error as a plain missing file.
  root_.Symlink("missing-target", "/etc/dangling");
  // Opening a FIFO for reading waits for a writer: the report would hang for ever.
  root_.Fifo("/etc/fifo");
  struct Row {
    const char* Name;
    const char* Path;
    const char* Message;
    // True only where the system reports that the file or a directory on the way does not exist. A
    // path that runs through a regular file fails to open too, but with "Not a directory", and
    // must not pass for a missing file.
    bool NotFound;
  };
  // The first word of the message shows how far the read came: "open" when the path could not be
  // opened, "read" when it was opened and then refused for what it is.
  const Row rows[] = {
      {"missing file", "/etc/missing", "open /etc/missing: No such file or directory", true},
      {"missing directory", "/nowhere/file", "open /nowhere/file: No such file or directory", true},
      {"dangling link", "/etc/dangling", "open /etc/dangling: No such file or directory", true},
      {"directory", "/etc/dir", "read /etc/dir: Is a directory", false},
      {"FIFO", "/etc/fifo", "read /etc/fifo: not a regular file", false},
      {"character device", "/dev/null", "read /dev/null: not a regular file", false},
      {"file used as a directory", "/etc/os-release/x", "open /etc/os-release/x: Not a directory", false},
  };
  Host system("/", runner_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // The device comes from the real root, because the temporary tree has no /dev/null of its own.
    // All other rows stay inside the tree.
    const auto result = std::string_view(row.Path) == "/dev/null" ? system.ReadFile(row.Path) : host.ReadFile(row.Path);
    ASSERT_FALSE(result.Ok());
    EXPECT_EQ(result.Err().Message(), row.Message);
    EXPECT_EQ(result.Err().IsNotFound(), row.NotFound);
  }
}

TEST_F(HostFiles, ReadFileRefusesWhatPassesTheLimit) {
  Host host(root_.Root(), runner_);
  const std::string text = "ID=debian\nVERSION_ID=\"12\"\n";
  // The limit is inclusive: a file of exactly 26 bytes passes a limit of 26, and a limit of 25
  // refuses it whole instead of returning the first 25 bytes.
  EXPECT_EQ(host.ReadFile("/etc/os-release", text.size()).Value(), text);
  const auto over = host.ReadFile("/etc/os-release", text.size() - 1);
  ASSERT_FALSE(over.Ok());
  EXPECT_EQ(over.Err().Message(), "read /etc/os-release: larger than 25 bytes");
  // /proc files announce a size of 0, so the limit must hold while reading too.
  Host system("/", runner_);
  const auto proc = system.ReadFile("/proc/self/status", 10);
  ASSERT_FALSE(proc.Ok());
  EXPECT_EQ(proc.Err().Message(), "read /proc/self/status: larger than 10 bytes");
  // The same file passes with the default limit, so the refusal above came from the 10 bytes and
  // not from the kind of file.
  EXPECT_TRUE(system.ReadFile("/proc/self/status").Ok());
}

TEST_F(HostFiles, ReadFileHeadStopsAtTheLimit) {
  Host host(root_.Root(), runner_);
  // Nine bytes end just before the first newline. Unlike ReadFile, passing the limit here cuts the
  // content and is no error, and neither a limit of 0 nor one beyond the end of the file fails.
  EXPECT_EQ(host.ReadFileHead("/etc/os-release", 9).Value(), "ID=debian");
  EXPECT_EQ(host.ReadFileHead("/etc/os-release", 0).Value(), "");
  EXPECT_EQ(host.ReadFileHead("/etc/os-release", 1000).Value(), "ID=debian\nVERSION_ID=\"12\"\n");
  EXPECT_TRUE(host.ReadFileHead("/etc/missing", 10).Err().IsNotFound());
  root_.Fifo("/etc/fifo");
  EXPECT_EQ(host.ReadFileHead("/etc/fifo", 10).Err().Message(), "read /etc/fifo: not a regular file");
}

TEST_F(HostFiles, StatFollowsLinksAndTellsMissingFiles) {
  Host host(root_.Root(), runner_);
  ::chmod(root_.File("/etc/os-release").c_str(), 0640);
  root_.Symlink("os-release", "/etc/link");
  root_.Fifo("/etc/fifo");
  const auto file = host.Stat("/etc/link");
  ASSERT_TRUE(file.Ok()) << file.Err().Message();
  EXPECT_EQ(file.Value().Type, FileType::Regular);
  // This is the size of the target. The link itself would give 10, the length of its text
  // "os-release", so the number also proves that the link was followed.
  EXPECT_EQ(file.Value().Size, 26u);
  EXPECT_EQ(file.Value().Mode, 0640u);
  EXPECT_EQ(host.Stat("/etc/dir").Value().Type, FileType::Directory);
  EXPECT_EQ(host.Stat("/etc/fifo").Value().Type, FileType::Other);
  EXPECT_TRUE(host.Stat("/etc/missing").Err().IsNotFound());
  // A regular file in the middle of the path is an error of its own, not a missing file, just as
  // for ReadFile.
  const auto through = host.Stat("/etc/os-release/x");
  ASSERT_FALSE(through.Ok());
  EXPECT_FALSE(through.Err().IsNotFound());
  EXPECT_EQ(through.Err().Message(), "stat /etc/os-release/x: Not a directory");
}

TEST_F(HostFiles, ListDirectorySortsByByteOrderAndReportsFailures) {
  Host host(root_.Root(), runner_);
  root_.Write("/d/b.list", "");
  root_.Write("/d/B.list", "");
  root_.Write("/d/a.list", "");
  root_.Mkdir("/d/c.list");
  // A link to a directory must count as a directory, while the FIFO below must be listed without
  // being taken for one.
  root_.Symlink("c.list", "/d/link");
  root_.Fifo("/d/fifo");
  root_.Write("/file", "");

  auto entries = host.ListDirectory("/d");
  ASSERT_TRUE(entries.Ok()) << entries.Err().Message();
  std::vector<std::string> names;
  // The slash puts the name and the directory flag into one string, so a single comparison covers
  // order and kind. In byte order "B" (0x42) comes before "a" (0x61), which a sort that ignores
  // case would not give.
  for (const auto& e : entries.Value()) names.push_back(e.Name + (e.IsDirectory ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"B.list", "a.list", "b.list", "c.list/", "fifo", "link/"}));

  EXPECT_TRUE(host.ListDirectory("/missing").Err().IsNotFound());
  EXPECT_EQ(host.ListDirectory("/file").Err().Message(), "open /file: Not a directory");
}

TEST_F(HostFiles, MkdirAllUsesTheExactModeUnderTheRoot) {
  Host host(root_.Root(), runner_);
  // With this mask a plain mkdir of 0755 would leave 0700. The old mask returns before the first
  // ASSERT, since a failed ASSERT leaves the test at once and would let the mask leak into later
  // tests.
  const mode_t oldMask = ::umask(0077);
  const Status made = host.MkdirAll("/var/lib/agent", 0755);
  ::umask(oldMask);
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  const auto info = host.Stat("/var/lib/agent");
  ASSERT_TRUE(info.Ok());
  EXPECT_EQ(info.Value().Type, FileType::Directory);
  EXPECT_EQ(info.Value().Mode, 0755u);
  // The message names the part of the path where creation stopped, not the path asked for, and
  // here it carries the temporary root in front.
  EXPECT_EQ(host.MkdirAll("/etc/os-release/x", 0755).Err().Message(),
            "mkdir " + root_.File("/etc/os-release") + ": Not a directory");
}

// What a path holds after a write operation: nullptr content means nothing is there.
struct Holds {
  const char* Path;
  const char* Content;
  // Compared only for entries that are not links.
  mode_t Mode = 0;
  // For a link only its being a link is checked, so Content is ignored but must not be nullptr,
  // which would mean that nothing is there.
  bool IsLink = false;
};

// One row of the table: Arrange prepares the tree, Act runs a single operation through Host, and
// the remaining fields say what must come of it.
struct WriteRow {
  const char* Name;
  std::function<void(const TempDir&)> Arrange;
  std::function<Status(const Host&)> Act;
  const char* Error;  // nullptr: succeeds
  // Compared only when the operation fails; rows that succeed carry ErrorKind::Other to fill the
  // place.
  ErrorKind Kind;
  // Checked after failures too, which is how a row shows that a refused operation left the old
  // file as it was.
  std::vector<Holds> After;
};

// Returns void because ASSERT_EQ needs that. A failed ASSERT ends only this function, so the
// calling loop goes on to its next check.
void checkHolds(const TempDir& root, const Holds& want) {
  SCOPED_TRACE(want.Path);
  struct stat st {};
  // lstat does not follow links, so a dangling link still counts as something being there, and a
  // link can be told from a file that replaced it.
  const int found = ::lstat(root.File(want.Path).c_str(), &st);
  if (want.Content == nullptr) {
    EXPECT_NE(found, 0);
    return;
  }
  ASSERT_EQ(found, 0);
  EXPECT_EQ(S_ISLNK(st.st_mode), want.IsLink);
  if (want.IsLink) return;
  EXPECT_EQ(root.Read(want.Path), want.Content);
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
  // file's 0100644 becomes 0644.
  EXPECT_EQ(st.st_mode & 07777, want.Mode);
}

// No temporary file may stay behind, whatever the outcome.
std::vector<std::string> hiddenEntries(const TempDir& root, std::string_view dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(root.At(dir), ec)) {
    const std::string name = entry.path().filename().string();
    // The iterator leaves out "." and "..", so a name with a leading dot is a real entry. A
    // leftover file under any other name would not be noticed here.
    if (name.front() == '.') names.push_back(name);
  }
  return names;
}

// Each row runs in a tree of its own, under a umask that would alter the modes asked for. A new
// operation or edge case is added as a row, without touching the loop.
TEST(HostWrites, EachOperationUnderTheRoot) {
  const std::string big(100000, 'b');  // more than one copy buffer
  // The returned function keeps only the two pointers, so the text must outlive the rows: literals
  // do, and so does big, which lives until the end of the test. The separate chmod gives the file
  // its starting mode whatever the umask is.
  const auto file = [](const char* path, const char* content, mode_t mode) {
    return [=](const TempDir& root) {
      root.Write(path, content);
      ::chmod(root.File(path).c_str(), mode);
    };
  };
  const auto link = [](const char* target, const char* path) {
    return [=](const TempDir& root) { root.Symlink(target, path); };
  };
  // The parameters may refer to temporaries, as when both is nested in another call of both.
  // Capturing by value copies the functions themselves, so they are still there when the loop
  // calls them.
  const auto both = [](const std::function<void(const TempDir&)>& a, const std::function<void(const TempDir&)>& b) {
    return [=](const TempDir& root) {
      a(root);
      b(root);
    };
  };
  const auto nothing = [](const TempDir&) {};
  const auto create = [](const char* path, mode_t mode, const char* content) {
    // The return type is spelled out because the branches return an error in one place and a
    // Status in the others. The first step that fails decides the result, and the content counts
    // as written only once Commit succeeds.
    return [=](const Host& host) -> Status {
      auto made = host.CreateFile(path, mode);
      if (!made.Ok()) return made.Err();
      if (auto written = made.Value().Write(content); !written.Ok()) return written;
      return made.Value().Commit();
    };
  };
  // Messages can be fixed text because they name the host path without the temporary root, which
  // differs for each row. Links are followed differently by operation: WriteFile replaces the
  // target and keeps the link, CreateFile and CopyFile refuse a link, and Remove takes the link
  // alone. A dangling link is the exception for WriteFile, which puts a regular file in its place.
  const WriteRow rows[] = {
      {"write makes a new file with the exact mode",
       nothing,
       [](const Host& h) { return h.WriteFile("/etc/new.yml", "a: 1\n", 0644); },
       nullptr,
       ErrorKind::Other,
       {{"/etc/new.yml", "a: 1\n", 0644}}},
      {"write replaces content and mode",
       file("/etc/f", "old content\n", 0644),
       [](const Host& h) { return h.WriteFile("/etc/f", "new\n", 0600); },
       nullptr,
       ErrorKind::Other,
       {{"/etc/f", "new\n", 0600}}},
      {"write through a link replaces its target",
       both(file("/etc/target", "old", 0644), link("target", "/etc/link")),
       [](const Host& h) { return h.WriteFile("/etc/link", "new", 0640); },
       nullptr,
       ErrorKind::Other,
       {{"/etc/link", "", 0, true}, {"/etc/target", "new", 0640}}},
      {"write over a dangling link makes a file",
       link("missing", "/etc/link"),
       [](const Host& h) { return h.WriteFile("/etc/link", "new", 0600); },
       nullptr,
       ErrorKind::Other,
       {{"/etc/link", "new", 0600}, {"/etc/missing", nullptr}}},
      {"write into a missing directory",
       nothing,
       [](const Host& h) { return h.WriteFile("/nowhere/f", "x", 0644); },
       "open /nowhere/f: No such file or directory",
       ErrorKind::NotFound,
       {}},
      {"create makes a new file with the exact mode",
       nothing,
       create("/etc/new", 0666, "x"),
       nullptr,
       ErrorKind::Other,
       {{"/etc/new", "x", 0666}}},
      {"create refuses an existing file",
       file("/etc/f", "old", 0644),
       create("/etc/f", 0600, "x"),
       "open /etc/f: File exists",
       ErrorKind::Other,
       {{"/etc/f", "old", 0644}}},
      {"create never goes through a planted link",
       both(file("/etc/target", "old", 0644), link("target", "/etc/new")),
       create("/etc/new", 0600, "x"),
       "open /etc/new: File exists",
       ErrorKind::Other,
       {{"/etc/target", "old", 0644}}},
      {"copy streams the whole file with the exact mode",
       file("/bin/agent", big.c_str(), 0700),
       [](const Host& h) { return h.CopyFile("/bin/agent", "/bin/agent.backup", 0755); },
       nullptr,
       ErrorKind::Other,
       {{"/bin/agent", big.c_str(), 0700}, {"/bin/agent.backup", big.c_str(), 0755}}},
      {"copy cuts a longer destination",
       both(file("/bin/a", "short", 0644), file("/bin/b", "a longer old text", 0600)),
       [](const Host& h) { return h.CopyFile("/bin/a", "/bin/b", 0644); },
       nullptr,
       ErrorKind::Other,
       {{"/bin/b", "short", 0644}}},
      {"copy refuses a linked source",
       both(file("/bin/a", "x", 0644), link("a", "/bin/link")),
       [](const Host& h) { return h.CopyFile("/bin/link", "/bin/b", 0644); },
       "open /bin/link: Too many levels of symbolic links",
       ErrorKind::Other,
       {{"/bin/b", nullptr}}},
      {"copy never writes through a linked destination",
       both(file("/bin/a", "x", 0644), both(file("/bin/other", "keep", 0644), link("other", "/bin/b"))),
       [](const Host& h) { return h.CopyFile("/bin/a", "/bin/b", 0644); },
       "open /bin/b: Too many levels of symbolic links",
       ErrorKind::Other,
       {{"/bin/other", "keep", 0644}}},
      {"copy of a missing file",
       nothing,
       [](const Host& h) { return h.CopyFile("/bin/a", "/bin/b", 0644); },
       "open /bin/a: No such file or directory",
       ErrorKind::NotFound,
       {{"/bin/b", nullptr}}},
      {"rename moves the file",
       file("/etc/a", "x", 0640),
       [](const Host& h) { return h.Rename("/etc/a", "/etc/b"); },
       nullptr,
       ErrorKind::Other,
       {{"/etc/a", nullptr}, {"/etc/b", "x", 0640}}},
      {"rename of a missing file",
       nothing,
       [](const Host& h) { return h.Rename("/etc/a", "/etc/b"); },
       "rename /etc/a /etc/b: No such file or directory",
       ErrorKind::NotFound,
       {}},
      {"remove a file",
       file("/etc/a", "x", 0644),
       [](const Host& h) { return h.Remove("/etc/a"); },
       nullptr,
       ErrorKind::Other,
       {{"/etc/a", nullptr}}},
      {"remove a link, not its target",
       both(file("/etc/a", "x", 0644), link("a", "/etc/link")),
       [](const Host& h) { return h.Remove("/etc/link"); },
       nullptr,
       ErrorKind::Other,
       {{"/etc/link", nullptr}, {"/etc/a", "x", 0644}}},
      {"remove an empty directory",
       [](const TempDir& root) { root.Mkdir("/etc/d"); },
       [](const Host& h) { return h.Remove("/etc/d"); },
       nullptr,
       ErrorKind::Other,
       {{"/etc/d", nullptr}}},
      {"remove a missing file",
       nothing,
       [](const Host& h) { return h.Remove("/etc/a"); },
       "remove /etc/a: No such file or directory",
       ErrorKind::NotFound,
       {}},
      {"chmod sets the exact mode",
       file("/etc/a", "x", 0644),
       [](const Host& h) { return h.Chmod("/etc/a", 0600); },
       nullptr,
       ErrorKind::Other,
       {{"/etc/a", "x", 0600}}},
      {"chmod of a missing file",
       nothing,
       [](const Host& h) { return h.Chmod("/etc/a", 0600); },
       "chmod /etc/a: No such file or directory",
       ErrorKind::NotFound,
       {}},
      {"mkdir over a file",
       file("/etc/a", "x", 0644),
       [](const Host& h) { return h.Mkdir("/etc/a", 0700); },
       "mkdir /etc/a: File exists",
       ErrorKind::Other,
       {{"/etc/a", "x", 0644}}},
  };
  // A umask that would change every mode asked for.
  const mode_t oldMask = ::umask(0077);
  // The checks in this loop never leave the test early, so the umask is put back after the last
  // row even when rows fail.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // A new tree per row lets the rows reuse names such as /etc/a and keeps one row's leftovers
    // out of the next.
    TempDir root;
    root.Mkdir("/etc");
    root.Mkdir("/bin");
    row.Arrange(root);
    FakeRunner runner;
    const Host host(root.Root(), runner);
    const Status done = row.Act(host);
    if (row.Error == nullptr) {
      EXPECT_TRUE(done.Ok()) << done.Err().Message();
    } else if (done.Ok()) {
      // Handled apart because there is no error to read when an operation succeeds against
      // expectation.
      ADD_FAILURE() << "succeeded, expected " << row.Error;
    } else {
      EXPECT_EQ(done.Err().Message(), row.Error);
      EXPECT_EQ(done.Err().Kind(), row.Kind);
    }
    for (const auto& want : row.After) checkHolds(root, want);
    // Looked at after every row, failed ones included, in the two directories that the rows work
    // in.
    EXPECT_EQ(hiddenEntries(root, "/etc"), std::vector<std::string>{});
    EXPECT_EQ(hiddenEntries(root, "/bin"), std::vector<std::string>{});
  }
  ::umask(oldMask);
}

TEST(HostWrites, MkdirGivesTheExactMode) {
  TempDir root;
  FakeRunner runner;
  const Host host(root.Root(), runner);
  // Mkdir of 0750 under this mask would give 0700 if the umask were applied. As with MkdirAll, the
  // mask is put back before anything is asserted.
  const mode_t oldMask = ::umask(0077);
  const Status made = host.Mkdir("/private", 0750);
  ::umask(oldMask);
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  EXPECT_EQ(host.Stat("/private").Value().Mode, 0750u);
  EXPECT_EQ(host.Stat("/private").Value().Type, FileType::Directory);
}

TEST(HostWrites, LockFileExcludesOtherHolders) {
  TempDir root;
  FakeRunner runner;
  const Host host(root.Root(), runner);
  auto lock = host.LockFile("/agent.lock", 0600);
  ASSERT_TRUE(lock.Ok()) << lock.Err().Message();
  // flock locks belong to the open file, so a second open stands for another process.
  const int other = ::open(root.File("/agent.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // LOCK_NB makes flock fail at once when the lock is held; without it the test would wait for a
  // lock that it holds itself.
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  { [[maybe_unused]] const FileLock released = std::move(lock.Value()); }
  // The lock was moved into an inner scope and dropped there, so it must be free now even though
  // the variable lock still exists.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);

  // The link points at a file that does not exist. Opening it with creation allowed would make
  // that file, so the test checks both the refusal and that no target appeared.
  root.Symlink("target", "/planted.lock");
  EXPECT_EQ(host.LockFile("/planted.lock", 0600).Err().Message(),
            "open /planted.lock: Too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(root.At("/target")));
}

TEST_F(HostFiles, LinksAreReadAndResolvedAsHostPaths) {
  Host host(root_.Root(), runner_);
  root_.Symlink("../etc/os-release", "/bin/relative");
  root_.Symlink("/etc/os-release", "/bin/absolute");
  // Resolving /bin/up/tmp through this link lands on the real /tmp, outside the temporary tree.
  // The machine running the test needs a /tmp, or the result would be a missing path instead.
  root_.Symlink("/", "/bin/up");

  // The same link is seen both ways: Lstat describes the link, Stat the file behind it.
  EXPECT_EQ(host.Lstat("/bin/relative").Value().Type, FileType::Symlink);
  EXPECT_EQ(host.Stat("/bin/relative").Value().Type, FileType::Regular);
  EXPECT_EQ(host.ReadLink("/bin/absolute").Value(), "/etc/os-release");
  // The link text is taken from the link's own directory, /bin, so "../etc/os-release" becomes
  // /etc/os-release. The result comes back without the temporary root and can be passed to Host
  // again.
  EXPECT_EQ(host.ResolvePath("/bin/relative").Value(), "/etc/os-release");
  EXPECT_EQ(host.ResolvePath("/etc/dir/../os-release").Value(), "/etc/os-release");
  // The root itself comes back as "/", not as an empty path.
  EXPECT_EQ(host.ResolvePath("/").Value(), "/");
  // An absolute link means the real host's path, which a fixture root cannot name.
  EXPECT_EQ(host.ResolvePath("/bin/up/tmp").Err().Message(), "realpath /bin/up/tmp: leads out of the host root");
  EXPECT_TRUE(host.ResolvePath("/bin/missing").Err().IsNotFound());
  // The system answers "Invalid argument" when asked for the link text of something that is not a
  // link, so this is not a not-found error.
  EXPECT_EQ(host.ReadLink("/etc/os-release").Err().Message(), "readlink /etc/os-release: Invalid argument");
  EXPECT_TRUE(host.Lstat("/missing").Err().IsNotFound());
}

TEST_F(HostFiles, OpenFileReadsAtAnyPlace) {
  Host host(root_.Root(), runner_);
  auto file = host.OpenFile("/etc/os-release");
  ASSERT_TRUE(file.Ok()) << file.Err().Message();
  EXPECT_EQ(file.Value().Size(), 26u);
  // Offset 3 skips "ID=". Offset 21 is the 10 bytes of the first line plus the 11 of
  // "VERSION_ID=", which leaves 5 bytes to read although 100 are asked for.
  EXPECT_EQ(file.Value().ReadAt(3, 6).Value(), "debian");
  EXPECT_EQ(file.Value().ReadAt(21, 100).Value(), "\"12\"\n");
  // Reading exactly at the end succeeds with no bytes, so a caller can tell the end of the file
  // from a failure.
  EXPECT_EQ(file.Value().ReadAt(26, 10).Value(), "");
  root_.Fifo("/etc/fifo");
  EXPECT_EQ(host.OpenFile("/etc/fifo").Err().Message(), "read /etc/fifo: not a regular file");
  EXPECT_TRUE(host.OpenFile("/etc/missing").Err().IsNotFound());
}

}  // namespace
}  // namespace kestrune::utils
