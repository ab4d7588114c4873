#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/utils/logger.h"
#include "internal/utils/result.h"

namespace kestrune::utils {

inline constexpr std::uint64_t kLogMaxSize = 10 * 1024 * 1024;
inline constexpr int kLogMaxBackups = 5;
inline constexpr std::chrono::hours kLogMaxAge{14 * 24};

struct RotatingWriterOptions {
  std::string Path;
  std::uint64_t MaxSize = kLogMaxSize;
  int MaxBackups = kLogMaxBackups;                               // 0 keeps every rotated file
  std::chrono::hours MaxAge = kLogMaxAge;                        // 0 keeps rotated files of any age
  std::function<std::chrono::system_clock::time_point()> Clock;  // system_clock::now when empty
};

// The rotated copy's name: the base name, "-", the UTC time as YYYY-MM-DDTHH-MM-SS.mmm,
// then the extension, in the same directory (…/kestrune-agent-2025-03-04T05-06-07.123.log).
std::string RotatedLogName(std::string_view path, std::chrono::system_clock::time_point time);

// The time in a rotated name's stamp ("2025-03-04T05-06-07.123"), or nullopt if it is not one.
std::optional<std::chrono::system_clock::time_point> parseRotatedLogTime(std::string_view stamp);

// Writes src gzip-compressed to dst with src's mode, through a temporary file renamed into
// place, then removes src. On failure src stays and no dst or temporary file is left.
Status compressLogFile(const std::string& src, const std::string& dst);

// A log file that is rotated by size, with its rotated copies compressed, counted and aged.
// The file is opened (created with mode 0600, its directory with 0755) on the first write.
class RotatingWriter : public LogWriter {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  Status Write(std::string_view line) override;

 private:
  std::chrono::system_clock::time_point now() const;
  Status openExistingOrNew(std::size_t writeLength);
  Status openNew();
  Status rotate();
  void closeFile();
  void cleanup();

  RotatingWriterOptions options_;
  std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool cleanedAtOpen_ = false;
};

}  // namespace kestrune::utils
