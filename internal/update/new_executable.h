#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/utils/host.h"

namespace kestrune::update {

// The ".new" file of one update, the only code that makes, writes, renames or removes it:
// created afresh and owner-only beside the executable, written as the download arrives, and
// removed when this object goes unless it was renamed over the executable.
class NewExecutable {
 public:
  NewExecutable(const utils::Host& host, const std::string& executable) : host_(&host), path_(executable + ".new") {}
  NewExecutable(const NewExecutable&) = delete;
  NewExecutable& operator=(const NewExecutable&) = delete;
  ~NewExecutable() { (void)Discard(); }

  // The host path.
  const std::string& Path() const { return path_; }

  // A stale file from an interrupted update (or a link planted in its place) goes first.
  utils::Status Create();
  utils::Status Write(std::string_view bytes);
  // Flushed to the disk and closed: only then may it replace the executable.
  utils::Status Commit();
  // Renames it over the executable; afterwards it is no longer this object's.
  utils::Status ReplaceExecutable(const std::string& executable);
  // Removes it now; a file already gone is no failure.
  utils::Status Discard();

 private:
  const utils::Host* host_;
  std::string path_;
  std::optional<utils::WritableFile> file_;
  bool exists_ = false;
};

}  // namespace kestrune::update
