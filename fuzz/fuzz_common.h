#pragma once

// Shared pieces of the fuzz targets: invariant checks that abort, input sections, a quiet
// logger, a scripted runner and a scratch host root.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/utils/host.h"
#include "internal/utils/logger.h"
#include "internal/utils/text.h"
#include "internal/utils/utf8.h"

namespace kestrune::fuzz {

// A broken invariant is a finding: say which and abort, so libFuzzer keeps the input.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::string shown;
  for (const char c : detail.substr(0, 400)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  if (detail.size() > 400) shown += "...";
  std::fprintf(stderr, "invariant broken: %.*s [%s]\n", static_cast<int>(what.size()), what.data(), shown.c_str());
  std::abort();
}

inline void Check(bool condition, std::string_view what, std::string_view detail = {}) {
  if (!condition) Fail(what, detail);
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Inputs that feed several parsers are cut at NUL bytes, which no tool output or host file
// that the agent reads holds: "a\0b" gives {"a", "b"}; missing sections are empty.
inline std::vector<std::string_view> Sections(std::string_view text, std::size_t count) {
  std::vector<std::string_view> sections;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    sections.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  sections.push_back(text);
  sections.resize(count);
  return sections;
}

// A value taken from one line of input: never a line break, always below the line limit.
inline void CheckLinePiece(std::string_view value, std::string_view what) {
  Check(value.size() < utils::kMaxLineLength, what, "longer than a line may be");
  Check(value.find('\n') == std::string_view::npos, what, value);
}

inline bool HasSpace(std::string_view text) {
  for (const char c : text) {
    if (utils::IsSpace(c)) return true;
  }
  return false;
}

inline bool HasUpperASCII(std::string_view text) {
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
inline bool ValidUTF8(std::string_view text) { return utils::ValidUTF8(text); }

// Records hold no floating-point values that could be non-finite here, so encoding must work.
template <typename T>
std::string MustEncode(const T& value, std::string_view what) {
  auto encoded = json::EncodeJSON(value);
  if (!encoded.Ok()) Fail(what, encoded.Err().Message());
  return std::move(encoded).Value();
}

// A logger at debug level whose lines are formatted and dropped, so the log formatting of
// hostile values runs too.
inline utils::Logger& QuietLogger() {
  static utils::Logger* logger = [] {
    auto* made = new utils::Logger();
    made->SetLevel(utils::Level::Debug);
    made->SetOutput(std::make_shared<utils::DiscardWriter>());
    return made;
  }();
  return *logger;
}

// Answers every program through one function and keeps no record, so a long run stays flat.
class ScriptRunner : public utils::ProcessRunner {
 public:
  using Script =
      std::function<utils::Result<utils::ProcessResult>(const std::string&, const std::vector<std::string>&)>;

  explicit ScriptRunner(Script script, std::vector<std::string> programs = {})
      : script_(std::move(script)), programs_(std::move(programs)) {}

  bool LookPath(const std::string& name) override {
    for (const auto& program : programs_) {
      if (program == name) return true;
    }
    return false;
  }
  utils::Result<utils::ProcessResult> Exec(const std::string& name, const std::vector<std::string>& args,
                                           const utils::ExecOptions& /*options*/) override {
    return script_(name, args);
  }

 private:
  Script script_;
  std::vector<std::string> programs_;
};

inline utils::Result<utils::ProcessResult> NotInstalled(const std::string& name) {
  return utils::Error("exec: \"" + name + "\": executable file not found in $PATH");
}

// Answers one command line with output and status 0; its program is the only one installed.
inline ScriptRunner AnswerOne(const std::string& program, std::vector<std::string> args, std::string_view output) {
  return ScriptRunner(
      [=, args = std::move(args)](const std::string& name,
                                  const std::vector<std::string>& given) -> utils::Result<utils::ProcessResult> {
        if (name == program && given == args) return utils::ProcessResult{std::string(output), 0};
        return NotInstalled(name);
      },
      {program});
}

// A private directory on a memory file system (when there is one) that stands for the
// host's root; WriteFile replaces one host file under it.
class ScratchRoot {
 public:
  ScratchRoot();
  const std::string& Path() const { return root_; }
  void WriteFile(std::string_view hostPath, std::string_view content) const;
  void RemoveFile(std::string_view hostPath) const;

 private:
  std::string root_;
};

}  // namespace kestrune::fuzz
