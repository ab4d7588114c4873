/*
 * Stands in for running programs and for log output in tests. FakeRunner looks up the whole argv
 * among answers given beforehand and keeps a list of what was asked. CaptureLogger hooks an
 * observer into its own logger, so entries pile up in order for later searches.
 */
#include "internal/utils/testing.h"

#include <memory>

namespace kestrune::utils {

void FakeRunner::Answer(Argv argv, std::string stdoutText, int exitStatus) {
  // Must come before the move on the next line, and needs a non-empty argv. It also makes LookPath
  // find the program.
  programs_.insert(argv.front());
  answers_[std::move(argv)] = ProcessResult{std::move(stdoutText), exitStatus};
}

void FakeRunner::FailToStart(Argv argv, std::string message) {
  answers_[std::move(argv)] = Error(std::move(message));
}

bool FakeRunner::LookPath(const std::string& name) { return programs_.count(name) > 0; }

Result<ProcessResult> FakeRunner::Exec(const std::string& name, const std::vector<std::string>& args,
                                       std::chrono::milliseconds) {
  Argv argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  // Recorded before the lookup, so argvs that fail to start are listed too.
  calls_.push_back(argv);
  const auto found = answers_.find(argv);
  if (found == answers_.end()) {
    return Error("exec: \"" + name + "\": executable file not found in $PATH", ErrorKind::NotFound);
  }
  if (const auto* error = std::get_if<Error>(&found->second)) return *error;
  return std::get<ProcessResult>(found->second);
}

CaptureLogger::CaptureLogger() {
  logger_.SetLevel(Level::Debug);
  logger_.SetOutput(std::make_shared<DiscardWriter>());
  // The observer holds this, so the object must stay in place while its logger is used.
  logger_.SetObserver([this](const Entry& entry) { entries_.push_back(entry); });
}

const Entry* CaptureLogger::Find(std::string_view message) const {
  for (const auto& entry : entries_) {
    if (entry.Message == message) return &entry;
  }
  return nullptr;
}

std::optional<std::string> CaptureLogger::FieldOf(const Entry& entry, std::string_view key) {
  for (const auto& field : entry.EntryFields) {
    if (field.Key == key) return FieldText(field.Value);
  }
  return std::nullopt;
}

}  // namespace kestrune::utils
