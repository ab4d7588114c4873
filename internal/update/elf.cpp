#include "internal/update/elf.h"

#include <elf.h>

namespace kestrune::update {
namespace {

using utils::Error;

#if defined(__arm__)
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

utils::Status checkExecutableFormat(const utils::Host& host, const std::string& path) {
  auto opened = host.OpenFile(path);
  if (!opened.Ok()) return opened.Err();
  auto head = opened.Value().ReadAt(0, 20);
  if (!head.Ok()) return head.Err();
  const auto* header = reinterpret_cast<const unsigned char*>(head.Value().data());
  if (head.Value().size() < 20 || header[EI_MAG0] != ELFMAG0 || header[EI_MAG1] != ELFMAG1 ||
      header[EI_MAG2] != ELFMAG2 || header[EI_MAG3] != ELFMAG3) {
    return Error("not an ELF file");
  }
  if (header[EI_DATA] != ELFDATA2LSB) return Error("not a little-endian ELF file");
  const int type = header[16] | (header[17] << 8);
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

}  // namespace kestrune::update
