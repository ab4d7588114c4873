#include "internal/utils/testing/testing.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace kestrune::utils {

void FakeRunner::Answer(Argv argv, std::string stdoutText, int exitStatus) {
  // Has to precede the move below, which empties argv; front() needs at least one element.
  // Answering a program also makes LookPath find it.
  programs_.insert(argv.front());
  answers_[std::move(argv)] = ProcessResult{std::move(stdoutText), exitStatus};
}

// Leaves programs_ alone: LookPath reports the name only if Answer or AddProgram gave it.
void FakeRunner::FailToStart(Argv argv, std::string message) { answers_[std::move(argv)] = Error(std::move(message)); }

bool FakeRunner::LookPath(const std::string& name) { return programs_.count(name) > 0; }

Result<ProcessResult> FakeRunner::Exec(const std::string& name, const std::vector<std::string>& args,
                                       const ExecOptions&) {
  Argv argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  // Recorded before the lookup, so argvs that fail to start are listed too.
  record(argv);
  const auto found = answers_.find(argv);
  if (found == answers_.end()) {
    return Error("exec: \"" + name + "\": executable file not found in $PATH", ErrorKind::NotFound);
  }
  if (const auto* error = std::get_if<Error>(&found->second)) return *error;
  return std::get<ProcessResult>(found->second);
}

// The lock guards calls_ alone. answers_ and programs_ are read without it, so they must be filled
// before several threads use the runner.
void FakeRunner::record(Argv argv) {
  std::lock_guard<std::mutex> lock(callsLock_.Mutex);
  calls_.push_back(std::move(argv));
}

Status FakeRunner::Start(const std::string& name, const std::vector<std::string>& args) {
  Argv argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  record(argv);
  const auto found = answers_.find(argv);
  // Unlike Exec, an argv without an answer counts as started, and a canned ProcessResult is
  // ignored.
  if (found != answers_.end()) {
    if (const auto* error = std::get_if<Error>(&found->second)) return *error;
  }
  return {};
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

std::optional<std::string> CaptureLogger::Field(std::string_view message, std::string_view key) const {
  const Entry* entry = Find(message);
  return entry == nullptr ? std::nullopt : FieldOf(*entry, key);
}

LogWatch::LogWatch() {
  logger_.SetLevel(Level::Debug);
  logger_.SetOutput(std::make_shared<DiscardWriter>());
  logger_.SetObserver([this](const Entry& entry) {
    {
      // The inner scope releases the mutex before notify_all, so a woken waiter need not block on
      // it at once.
      std::lock_guard lock(mu_);
      entries_.push_back(entry);
    }
    changed_.notify_all();
  });
}

bool LogWatch::WaitFor(std::string_view message, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is also tested before the first wait, so entries logged before the call count.
  // On timeout the result is the predicate's last value.
  return changed_.wait_for(lock, timeout, [&] { return countLocked(message) >= count; });
}

std::size_t LogWatch::Count(std::string_view message) const {
  std::lock_guard lock(mu_);
  return countLocked(message);
}

std::vector<Entry> LogWatch::Entries() const {
  std::lock_guard lock(mu_);
  // Returned as a copy made under the lock, since other threads may still be appending.
  return entries_;
}

std::optional<Entry> LogWatch::Last(std::string_view message) const {
  std::lock_guard lock(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->Message == message) return *it;
  }
  return std::nullopt;
}

// The caller must hold mu_. Locking it again here would be undefined, as std::mutex is not
// recursive.
std::size_t LogWatch::countLocked(std::string_view message) const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Message == message; }));
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
  // which then holds the final path.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failures there instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TempDir::At(std::string_view path) const {
  // relative_path drops the leading slash: joining an absolute path would replace the root, so
  // "/etc/os-release" would name the host's file.
  return std::filesystem::path(root_) / std::filesystem::path(path).relative_path();
}

void TempDir::Write(std::string_view path, std::string_view content) const {
  const auto file = At(path);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string TempDir::Read(std::string_view path) const { return ReadText(At(path)); }

void TempDir::Mkdir(std::string_view path) const { std::filesystem::create_directories(At(path)); }

void TempDir::Symlink(const std::string& target, std::string_view path) const {
  std::filesystem::create_directories(At(path).parent_path());
  // The target is stored as given, not mapped through At, so an absolute one does not point into
  // this directory.
  std::filesystem::create_symlink(target, At(path));
}

void TempDir::Fifo(std::string_view path) const {
  std::filesystem::create_directories(At(path).parent_path());
  ::mkfifo(At(path).c_str(), 0644);
}

std::string FixturesDir() {
  const char* env = std::getenv("KESTRUNE_FIXTURES_DIR");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? env : KESTRUNE_FIXTURES_DIR;
}

std::vector<std::filesystem::path> FixtureFiles(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A missing folder sets ec, which ends the loop before its first step and gives an empty list.
  for (std::filesystem::directory_iterator it(FixturesDir() + "/" + folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting keeps runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

mode_t ModeOf(const std::filesystem::path& file) {
  struct stat st {};
  // The mask drops the file type but keeps setuid, setgid and sticky: 0100644 gives 0644. Symbolic
  // links are followed.
  return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A failed read throws from the stream buffer whatever the stream's exception mask: a
  // process's /proc file read just as the process ends fails with ESRCH.
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

NamespaceRun InPrivateMountNamespace(const std::vector<std::pair<std::string, std::string>>& bindMounts,
                                     const std::function<Status()>& body) {
  // An exit status that tells "could not be set up here" from the body's own failure, which exits
  // with 1.
  constexpr int kSkip = 77;
  int pipeFds[2];
  if (::geteuid() != 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) return {true, {}};
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kSkip);
    // Without this, mounts made below could propagate back to the host through shared mount
    // points.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kSkip);
    for (const auto& [source, target] : bindMounts) {
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kSkip);
    }
    const Status done = body();
    if (done.Ok()) ::_exit(0);
    const std::string& message = done.Err().Message();
    (void)!::write(pipeFds[1], message.data(), message.size());
    ::_exit(1);
  }
  ::close(pipeFds[1]);
  // Drain the pipe before waiting: a child blocked on writing a long message would never exit. End
  // of file comes only because the parent has closed its own write end.
  std::string message;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {}
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip) return {true, {}};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {false, {}};
  // A child killed by a signal sends no message, so the raw wait status is reported, such as 9 for
  // SIGKILL.
  return {false, Error(message.empty() ? "the child ended with status " + std::to_string(status) : message)};
}

pid_t SpawnWithPrivateState(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const std::string& stderrPath) {
  // Writable copies for execve, with both pointer arrays built before the fork: allocating in the
  // child could hang on a heap lock that another thread held.
  std::vector<std::string> words = args;
  std::vector<std::string> pairs = env;
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& pair : pairs) envp.push_back(pair.data());
  envp.push_back(nullptr);
  struct stat agentDir {};
  const bool hostHasAgentDir = ::stat("/etc/kestrune", &agentDir) == 0;
  // Setup or execve failures in the child reach the caller only as exit status 127, since fork has
  // already returned its ID.
  const pid_t child = ::fork();
  if (child != 0) return child;
  // Only system calls from here on: the parent may have other threads.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
      (hostHasAgentDir && ::mount("tmpfs", "/etc/kestrune", "tmpfs", 0, "mode=0755") != 0)) {
    ::_exit(127);
  }
  if (!stderrPath.empty()) {
    // O_CLOEXEC closes this descriptor at execve, while the copy that dup2 makes on 2 stays open.
    const int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace kestrune::utils
