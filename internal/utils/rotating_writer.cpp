/*
 * Appends log lines to one file and, when the next line would take it past its size limit, moves
 * the file aside under a UTC time stamp and starts a fresh one. Write drives everything: it opens
 * the file on first use, rotates when needed, then appends. Opening and rotating both lead to a
 * clean-up, which finds rotated copies by the stamp in their names, deletes the surplus and the
 * old, and gzips the rest. Write holds the mutex throughout, and the private methods rely on that
 * without locking again. A descriptor of -1 means no file is open, so the next Write opens one.
 */
#include "internal/utils/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "internal/utils/files.h"
#include "internal/utils/host.h"
#include "internal/utils/text.h"

namespace kestrune::utils {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";
constexpr std::size_t kStampLength = 23;  // YYYY-MM-DDTHH-MM-SS.mmm

struct NameParts {
  std::string Dir;   // with its final '/', or empty
  std::string Stem;  // file name without the extension
  std::string Ext;   // from the last '.' of the file name, or empty
};

// Looks for the dot in the file name alone, so a dotted directory is not taken for an extension:
// "/var/log.d/agent" gives "/var/log.d/", "agent" and "", while "logs/agent.log" gives "logs/",
// "agent" and ".log". Joining the three parts gives back the path.
NameParts splitName(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  const std::string_view file = path.substr(dir.size());
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) return {std::string(dir), std::string(file), ""};
  return {std::string(dir), std::string(file.substr(0, dot)), std::string(file.substr(dot))};
}

Error pathError(std::string_view op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(errnum),
               errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

// Rejects signs and spaces as well as letters. Empty text passes as 0 and overflow is not checked,
// so callers hand it slices of fixed width, here two to four digits.
bool parseDigits(std::string_view text, int& value) {
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

Status gzipInto(int src, int dst, const std::string& dstName) {
  // gzclose also closes the descriptor it was given. Working on a duplicate leaves dst open for
  // the caller, which still has to sync it.
  const int gzFd = ::dup(dst);
  if (gzFd < 0) return pathError("dup", dstName, errno);
  gzFile gz = ::gzdopen(gzFd, "wb");
  if (gz == nullptr) {
    ::close(gzFd);
    return Error("gzip " + dstName + ": out of memory");
  }
  std::vector<char> buffer(64 * 1024);
  while (true) {
    const ssize_t n = ::read(src, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because gzclose may itself change errno.
      const int readErrno = errno;
      ::gzclose(gz);
      return pathError("read", dstName, readErrno);
    }
    if (n == 0) break;
    // A read returns at most 65536 bytes, so both casts are lossless, and n is above zero here, so
    // gzwrite's error result of 0 cannot be mistaken for success.
    if (::gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int code = 0;
      // Copied before gzclose, which frees the stream that owns the text.
      const std::string message = ::gzerror(gz, &code);
      ::gzclose(gz);
      return Error("gzip " + dstName + ": " + message);
    }
  }
  // Closing writes out the data zlib still buffers and the gzip trailer, so a full disk may show
  // up only here.
  if (::gzclose(gz) != Z_OK) return Error("gzip " + dstName + ": failed to finish the stream");
  return {};
}

}  // namespace

std::string RotatedLogName(std::string_view path, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down, so 07.1239 seconds is stamped 07.123. Taking the day off the same rounded value
  // keeps date and clock time consistent at midnight.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss clock(ms - day);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  const NameParts parts = splitName(path);
  return parts.Dir + parts.Stem + "-" + stamp + parts.Ext;
}

std::optional<std::chrono::system_clock::time_point> parseRotatedLogTime(std::string_view stamp) {
  using namespace std::chrono;
  // The length is tested first, which makes the fixed positions below valid to index.
  if (stamp.size() != kStampLength || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' || stamp[13] != '-' ||
      stamp[16] != '-' || stamp[19] != '.') {
    return std::nullopt;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!parseDigits(stamp.substr(0, 4), y) || !parseDigits(stamp.substr(5, 2), mo) ||
      !parseDigits(stamp.substr(8, 2), d) || !parseDigits(stamp.substr(11, 2), h) ||
      !parseDigits(stamp.substr(14, 2), mi) || !parseDigits(stamp.substr(17, 2), s) ||
      !parseDigits(stamp.substr(20, 3), ms)) {
    return std::nullopt;
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Digits alone do not make a time: this turns away month 13, 30 February, hour 24 and second 60.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days(date) + hours(h) + minutes(mi) + seconds(s) +
                                                 milliseconds(ms));
}

Status compressLogFile(const std::string& src, const std::string& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return pathError("open", src, errno);
  FileCloser closeIn(in);
  struct stat st {};
  if (::fstat(in, &st) != 0) return pathError("stat", src, errno);

  // A reader never sees a partial archive: it appears under its name only when complete.
  std::string temp = dst + ".tmpXXXXXX";
  // mkostemp replaces the X's in temp itself, so temp then holds the real name for the rename or
  // unlink below. That ending also keeps a leftover temporary file from being listed as a rotated
  // log.
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return pathError("create", temp, errno);
  Status status = [&]() -> Status {
    FileCloser closeOut(out);
    if (::fchmod(out, st.st_mode & 07777) != 0) return pathError("chmod", temp, errno);
    Status zipped = gzipInto(in, out, temp);
    if (!zipped.Ok()) return zipped;
    // The data must reach the disk before the rename and the removal of src; otherwise a crash
    // could leave neither copy whole.
    if (::fsync(out) != 0) return pathError("sync", temp, errno);
    return {};
  }();
  if (status.Ok() && ::rename(temp.c_str(), dst.c_str()) != 0) status = pathError("rename", temp, errno);
  if (!status.Ok()) {
    ::unlink(temp.c_str());
    return status;
  }
  // A source that is already gone counts as removed.
  if (::unlink(src.c_str()) != 0 && errno != ENOENT) return pathError("remove", src, errno);
  return {};
}

RotatingWriter::RotatingWriter(RotatingWriterOptions options) : options_(std::move(options)) {
  if (!options_.Clock) options_.Clock = [] { return std::chrono::system_clock::now(); };
}

RotatingWriter::~RotatingWriter() { closeFile(); }

std::chrono::system_clock::time_point RotatingWriter::now() const { return options_.Clock(); }

Status RotatingWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (line.size() > options_.MaxSize) {
    return Error("write length " + std::to_string(line.size()) + " exceeds maximum file size " +
                 std::to_string(options_.MaxSize));
  }
  if (fd_ < 0) {
    Status opened = openExistingOrNew(line.size());
    if (!opened.Ok()) return opened;
  } else if (size_ + line.size() > options_.MaxSize) {
    // A line that fills the file exactly still fits: with a limit of 100, 90 bytes plus 10 are
    // appended, and 90 plus 11 rotate first. If rotation fails, the line is not written and the
    // next Write starts again from opening.
    Status rotated = rotate();
    if (!rotated.Ok()) return rotated;
  }
  // O_APPEND keeps whole lines together even when another process writes the same file.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("write", options_.Path, errno);
    // Counted after each partial write, so size_ includes what was written even if a later part
    // fails.
    size_ += static_cast<std::uint64_t>(n);
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status RotatingWriter::openExistingOrNew(std::size_t writeLength) {
  if (!cleanedAtOpen_) {
    // Set before the work, so this runs once per writer, at its first open. It picks up plain
    // copies that an earlier run left uncompressed.
    cleanedAtOpen_ = true;
    cleanup();
  }
  struct stat st {};
  if (::stat(options_.Path.c_str(), &st) != 0) {
    // ENOTDIR: a file stands where the directory should be; openNew says so.
    if (errno == ENOENT || errno == ENOTDIR) return openNew();
    return pathError("stat", options_.Path, errno);
  }
  const auto existing = static_cast<std::uint64_t>(st.st_size);
  // Stricter than the test in Write: a file that this line would fill exactly is rotated here.
  if (existing + writeLength >= options_.MaxSize) return rotate();
  const int fd = ::open(options_.Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return pathError("open", options_.Path, errno);
  fd_ = fd;
  size_ = existing;
  return {};
}

// Expects fd_ to be closed already, since it overwrites it without closing. A file standing at the
// path is moved to its stamped name, and its permission bits carry over to the new one.
Status RotatingWriter::openNew() {
  Status dir = MkdirAll(DirectoryOf(options_.Path), 0755);
  if (!dir.Ok()) return dir;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(options_.Path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    const std::string rotated = RotatedLogName(options_.Path, now());
    if (::rename(options_.Path.c_str(), rotated.c_str()) != 0) return pathError("rename", options_.Path, errno);
  }
  // No O_TRUNC: if another process has just created the new file, its lines stay.
  const int fd = ::open(options_.Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", options_.Path, errno);
  // The umask must not change the mode the replaced file had.
  (void)::fchmod(fd, mode);
  struct stat opened {};
  // Usually 0, but lines another process has already added count towards the limit.
  size_ = ::fstat(fd, &opened) == 0 ? static_cast<std::uint64_t>(opened.st_size) : 0;
  fd_ = fd;
  return {};
}

Status RotatingWriter::rotate() {
  closeFile();
  Status opened = openNew();
  if (!opened.Ok()) return opened;
  // Compressing and pruning inline rather than in a background task: a one-shot command may
  // exit right after its last entry, and a rotation happens only once per 10 MiB of log.
  cleanup();
  return {};
}

// May be called repeatedly: resetting fd_ prevents a second close of a number the system may have
// reused.
void RotatingWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

namespace {

// Name has no directory, and Time comes from the stamp in the name, so touching or copying a file
// does not change its age.
struct RotatedFile {
  std::string Name;
  std::chrono::system_clock::time_point Time;
};

// The rotated files of a log in its folder (plain and compressed, regular files only), newest
// first.
std::vector<RotatedFile> listRotatedFiles(const std::string& path) {
  const NameParts parts = splitName(path);
  const std::string prefix = parts.Stem + "-";
  const std::string gzExt = parts.Ext + std::string(kCompressSuffix);
  std::vector<RotatedFile> files;
  DIR* dir = ::opendir(DirectoryOf(path).c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!StartsWith(name, prefix)) continue;
    std::string_view stamp = name.substr(prefix.size());
    // The longer ending is tried first. For a log with no extension the plain ending is empty and
    // would match everything, leaving ".gz" on the stamp.
    if (EndsWith(stamp, gzExt)) {
      stamp.remove_suffix(gzExt.size());
    } else if (EndsWith(stamp, parts.Ext)) {
      stamp.remove_suffix(parts.Ext.size());
    } else {
      continue;
    }
    const auto time = parseRotatedLogTime(stamp);
    // Keeps other logs with a shared beginning out: for "agent.log", the file
    // "agent-errors-2025-03-04T05-06-07.123.log" leaves "errors-2025-…", which is no stamp.
    if (!time) continue;
    struct stat st {};
    // Links are not followed, so a symbolic link is never listed, whatever it points to.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::string(name), *time});
  }
  ::closedir(dir);
  // At equal times the greater name comes first, which puts X.log.gz directly before X.log.
  std::sort(files.begin(), files.end(), [](const RotatedFile& a, const RotatedFile& b) {
    return a.Time != b.Time ? a.Time > b.Time : a.Name > b.Name;
  });
  return files;
}

}  // namespace

// Goes from newest to oldest, so what exceeds the count is the oldest. With MaxBackups 5 and six
// distinct rotated logs, the sixth is deleted; X.log and X.log.gz share one place and stay or go
// together.
void RotatingWriter::cleanup() {
  const std::vector<RotatedFile> files = listRotatedFiles(options_.Path);
  const std::string base = DirectoryOf(options_.Path) + "/";
  std::vector<std::string> kept;  // rotated files as counted: X.log and X.log.gz are one
  const auto cutoff = now() - options_.MaxAge;
  // Points into files, which is const and outlives this list.
  std::vector<const RotatedFile*> survivors;
  for (const auto& file : files) {
    std::string counted = file.Name;
    if (EndsWith(counted, kCompressSuffix)) counted.resize(counted.size() - kCompressSuffix.size());
    if (std::find(kept.begin(), kept.end(), counted) == kept.end()) kept.push_back(counted);
    const bool tooMany = options_.MaxBackups > 0 && static_cast<int>(kept.size()) > options_.MaxBackups;
    const bool tooOld = options_.MaxAge.count() > 0 && file.Time < cutoff;
    if (tooMany || tooOld) {
      ::unlink((base + file.Name).c_str());
    } else {
      survivors.push_back(&file);
    }
  }
  // Runs after the deletions, so no time goes into compressing a file about to be removed. If
  // X.log survives beside X.log.gz, it is compressed again and the rename replaces the older
  // archive.
  for (const RotatedFile* file : survivors) {
    if (EndsWith(file->Name, kCompressSuffix)) continue;
    // A failed compression leaves the plain file, which the next clean-up tries again.
    (void)compressLogFile(base + file->Name, base + file->Name + std::string(kCompressSuffix));
  }
}

}  // namespace kestrune::utils
