// The update's verification: who vouches for the download, its signature, and whether it
// runs here.

#include "cmd/kestrune-agent/commands/update_verify.h"

#include <elf.h>

#include <cstdint>

#include "cmd/kestrune-agent/commands/update_check.h"
#include "cmd/kestrune-agent/commands/version_update.h"
#include "internal/utils/files.h"
#include "internal/utils/lines.h"

namespace kestrune::commands {
namespace {

using utils::Error;
using utils::Wrap;

#if defined(__arm__)
// This pair describes the processor the agent itself is built for. There is no fallback branch, so
// compiling for any other processor fails where checkExecutableFormat uses the constants.
constexpr int kELFClass = ELFCLASS32;
constexpr int kELFMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr int kELFClass = ELFCLASS64;
constexpr int kELFMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr int kELFClass = ELFCLASS64;
constexpr int kELFMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kELFClass = ELFCLASS32;
constexpr int kELFMachine = EM_386;
#endif

}  // namespace

utils::Result<std::optional<client::SigningKey>> updateSigningKey(const models::Config& config,
                                                                  const std::string& configFile) {
  // A key of blanks counts as unset, whereas one that does not parse is an error and never falls
  // back to relying on the connection.
  if (!utils::TrimSpace(config.UpdateSigningKey).empty()) {
    auto key = client::SigningKey::Parse(config.UpdateSigningKey);
    if (!key.Ok()) return Wrap("invalid update_signing_key in " + configFile, key.Err());
    return std::optional<client::SigningKey>(std::move(key).Value());
  }
  const std::string server = utils::ToLower(config.KestruneServer);
  std::string why;
  if (server.rfind("https://", 0) != 0) {
    why = "the server URL is not https://";
  } else if (config.SkipSSLVerify) {
    why = "skip_ssl_verify is true";
  } else {
    return std::optional<client::SigningKey>();
  }
  return Error("update refused: " + why +
               ", so nothing vouches for the downloaded executable; set update_signing_key in " + configFile +
               " to the public key that signs the agent's builds, or use an https:// server with " +
               "certificate verification");
}

utils::Status verifySignature(const utils::Host& host, const std::string& path, const client::SigningKey& key,
                              std::string_view signature) {
  // The check needs the whole message at once: a mapping, not a copy on the heap.
  auto opened = host.OpenFile(path);
  if (!opened.Ok()) return opened.Err();
  auto mapped = opened.Value().Map();
  if (!mapped.Ok()) return mapped.Err();
  // opened and mapped stay alive through this call, which reads the bytes straight from the
  // mapping.
  return key.Verify(mapped.Value().Bytes(), signature);
}

// Reads just the first 20 bytes: 16 of identification, then e_type and e_machine with two each.
// Passing shows that the header fits this processor, not that the file is complete or runs.
utils::Status checkExecutableFormat(const utils::Host& host, const std::string& path) {
  auto opened = host.OpenFile(path);
  if (!opened.Ok()) return opened.Err();
  auto head = opened.Value().ReadAt(0, 20);
  if (!head.Ok()) return head.Err();
  const auto* header = reinterpret_cast<const unsigned char*>(head.Value().data());
  // The size test comes first, so a shorter file is refused before any of its bytes are looked at.
  if (head.Value().size() < 20 || header[EI_MAG0] != ELFMAG0 || header[EI_MAG1] != ELFMAG1 ||
      header[EI_MAG2] != ELFMAG2 || header[EI_MAG3] != ELFMAG3) {
    return Error("not an ELF file");
  }
  // Must come before the two-byte fields, which are put together low byte first: for x86-64 the
  // bytes 3E 00 give machine 62.
  if (header[EI_DATA] != ELFDATA2LSB) return Error("not a little-endian ELF file");
  const int type = header[16] | (header[17] << 8);
  // ET_DYN is accepted because position-independent executables carry that type, as shared
  // libraries do.
  if (type != ET_EXEC && type != ET_DYN)
    return Error("ELF file of type " + std::to_string(type) + " is not an executable");
  const int machine = header[18] | (header[19] << 8);
  if (machine != kELFMachine) {
    return Error("built for ELF machine " + std::to_string(machine) + ", this build runs on machine " +
                 std::to_string(kELFMachine));
  }
  // e_type and e_machine sit at the same place in both classes; the word size must match too.
  if (header[EI_CLASS] != kELFClass) {
    return Error(std::string("ELF class ") + std::to_string(header[EI_CLASS]) + " does not match this build's " +
                 std::to_string(kELFClass));
  }
  return {};
}

// Checks the format, then makes a trial run, then compares the reported version; only the first
// two can refuse the file. It must be committed by then, as it is run here, and newVersion must
// come without a leading "v" because the reported text is compared after stripV.
utils::Status Updater::validateNewExecutable(const NewExecutable& file, const std::string& newVersion) {
  // Nothing that is not an executable for this processor is ever run.
  if (auto format = checkExecutableFormat(host(), file.Path()); !format.Ok()) {
    return Wrap("new agent executable is invalid", format.Err());
  }
  logger_->Debug("Validating new executable...");
  utils::ProcessRunner& runner = host().Runner();
  const std::string program = host().Path(file.Path());
  // A failed run refuses the file while it still has its ".new" name, before it has replaced
  // anything.
  if (auto validated = runner.Run(program, {"check-version"}, options_.ValidationTimeout); !validated.Ok()) {
    return Wrap("new agent executable is invalid", validated.Err());
  }
  logger_->Debug("New executable validation passed");

  logger_->Debug("Verifying downloaded binary version...");
  auto reported = runner.Output(program, {"version"}, options_.ValidationTimeout);
  if (!reported.Ok()) {
    logger_->Debug("Could not verify binary version (non-critical)", {{"error", reported.Err()}});
    return {};
  }
  std::string_view text = utils::TrimSpace(reported.Value());
  // Both "Kestrune Agent v1.4.2" and a bare "v1.4.2" end up as "1.4.2". The result is copied into
  // actual because the string stripV returns does not outlive its statement.
  if (text.rfind("Kestrune Agent v", 0) == 0) text.remove_prefix(std::string_view("Kestrune Agent v").size());
  const std::string actual(utils::TrimSpace(stripV(text)));
  // Empty output is neither a mismatch nor a confirmation, so nothing is logged for it.
  if (!actual.empty() && actual != newVersion) {
    logger_->Warn("Downloaded binary version mismatch - this may indicate server issue, but proceeding",
                  {{"expected", newVersion}, {"actual", actual}});
  } else if (!actual.empty()) {
    logger_->Debug("Downloaded binary version verified", {{"version", actual}});
  }
  return {};
}

}  // namespace kestrune::commands
