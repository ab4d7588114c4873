#include "internal/version/version.h"

#ifndef KESTRUNE_VERSION_TEXT
#define KESTRUNE_VERSION_TEXT "1.3.6"
#endif

namespace kestrune::version {

const std::string_view Version = KESTRUNE_VERSION_TEXT;

}  // namespace kestrune::version
