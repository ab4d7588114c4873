#include <unistd.h>

#include <cstdio>

#include "cmd/kestrune-agent/commands/root.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRUNE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRUNE_SANITIZED 1
#endif

int main(int argc, char** argv) {
  const int code = kestrune::commands::Execute(argc, argv).Ok() ? 0 : 1;
#ifdef KESTRUNE_SANITIZED
  // The sanitizers' leak and race reports run at exit.
  return code;
#else
  // All that is worth keeping is written by now (the log goes out line by line), and what a
  // normal exit would still do is give memory back and tidy the TLS library's tables: work the
  // kernel makes moot, and a twentieth of a short report's run.
  std::fflush(nullptr);
  ::_exit(code);
#endif
}
