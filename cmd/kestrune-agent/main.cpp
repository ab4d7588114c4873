#include "cmd/kestrune-agent/commands/root.h"

int main(int argc, char** argv) {
  const auto status = kestrune::commands::Execute(argc, argv);
  return status.Ok() ? 0 : 1;
}
