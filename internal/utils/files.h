#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/utils/result.h"

namespace kestrune::utils {

// Owns one open file descriptor and closes it when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~FileDescriptor() { Reset(); }
  int Get() const { return fd_; }
  // Gives the descriptor up without closing it (for a close whose error matters).
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Sizes as statfs(2) gives them; BlockSize is the unit of the three block counts.
struct StatfsInfo {
  std::uint64_t BlockSize = 0;
  std::uint64_t Blocks = 0;
  std::uint64_t BlocksFree = 0;
  std::uint64_t BlocksAvailable = 0;  // free blocks an unprivileged user may use
};

// statfs(2) of the filesystem holding path; NotFound when nothing is there.
Result<StatfsInfo> Statfs(const std::string& path);

// The directory part of a path, as dirname(1) gives it for the paths the agent uses: "." for
// a bare name, "/" for a file at the root.
std::string DirectoryOf(std::string_view path);

// Creates path and its missing parents, each new one with exactly mode (umask not applied),
// as mkdir -p -m does; directories that already exist are left as they are.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace kestrune::utils
