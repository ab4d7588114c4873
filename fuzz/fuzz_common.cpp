/*
 * Creates a uniquely named directory, writes and removes files beneath it, and deletes it at
 * process exit. Host paths are appended to the root as plain text, so they must begin with a
 * slash.
 */
#include "fuzz/fuzz_common.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace kestrune::fuzz {

ScratchRoot::ScratchRoot() {
  std::error_code ec;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : (tmp != nullptr ? tmp : "/tmp");
  std::string pattern = base + "/kestrune-fuzz-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated buffer.
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) Fail("cannot create a scratch root", pattern);
  root_.assign(name.data());
  // A stopped run leaves at most this one small directory behind.
  static std::vector<std::string> created;
  created.push_back(root_);
  // Registered after the static list is built, so it runs before that list is destroyed.
  std::atexit([] {
    for (const auto& dir : created) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  });
}

void ScratchRoot::WriteFile(std::string_view hostPath, std::string_view content) const {
  // Joined as strings because path's operator/ would drop the root before an absolute path.
  const std::filesystem::path path = root_ + std::string(hostPath);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Tested after close, so failed opens, writes and flushes all show here.
  if (!out) Fail("cannot write a scratch file", path.string());
}

void ScratchRoot::RemoveFile(std::string_view hostPath) const {
  std::error_code ec;
  std::filesystem::remove(root_ + std::string(hostPath), ec);
}

}  // namespace kestrune::fuzz
