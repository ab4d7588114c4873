#include "internal/update/new_executable.h"

namespace kestrune::update {

utils::Status NewExecutable::Create() {
  // Only a file that is there is removed, so that a folder the agent may not write is named as
  // what it is: the new file cannot be created there.
  if (host_->Lstat(path_).Ok()) {
    if (auto removed = host_->Remove(path_); !removed.Ok() && !removed.Err().IsNotFound()) return removed;
  }
  auto created = host_->CreateFile(path_, 0700);
  if (!created.Ok()) return created.Err();
  file_.emplace(std::move(created.Value()));
  exists_ = true;
  return {};
}

utils::Status NewExecutable::Write(std::string_view bytes) { return file_->Write(bytes); }

utils::Status NewExecutable::Commit() {
  auto committed = file_->Commit();
  file_.reset();
  return committed;
}

utils::Status NewExecutable::ReplaceExecutable(const std::string& executable) {
  if (auto renamed = host_->Rename(path_, executable); !renamed.Ok()) return renamed;
  exists_ = false;
  return {};
}

utils::Status NewExecutable::Discard() {
  file_.reset();
  if (!exists_) return {};
  exists_ = false;
  if (auto removed = host_->Remove(path_); !removed.Ok() && !removed.Err().IsNotFound()) return removed;
  return {};
}

}  // namespace kestrune::update
