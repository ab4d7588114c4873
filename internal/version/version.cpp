/*
 * Holds the version text that the build supplies as a macro, and drops one leading "v" from
 * version texts.
 */
#include "internal/version/version.h"

#ifndef KESTRUNE_VERSION_TEXT
#error "KESTRUNE_VERSION_TEXT comes from the build (project VERSION in CMakeLists.txt)"
#endif

namespace kestrune::version {

const std::string_view Version = KESTRUNE_VERSION_TEXT;

std::string stripV(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace kestrune::version
