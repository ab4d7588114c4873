/*
 * Tries package tools in a fixed order, so a host with both dnf and yum reports dnf.
 */
#include "internal/packages/detect.h"

namespace kestrune::packages {

std::string DetectPackageManager(utils::ProcessRunner& runner) {
  if (runner.LookPath("apk")) return "apk";
  // apt-get alone also reports "apt", a word for the family and not the command to run.
  if (runner.LookPath("apt") || runner.LookPath("apt-get")) return "apt";
  if (runner.LookPath("dnf")) return "dnf";
  if (runner.LookPath("yum")) return "yum";
  return "unknown";
}

}  // namespace kestrune::packages
