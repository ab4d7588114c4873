#include "internal/update/paths.h"

namespace kestrune::update {

std::string runFile(std::string_view name) { return std::string(kRunDirectory) + "/" + std::string(name); }

}  // namespace kestrune::update
