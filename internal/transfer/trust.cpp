#include "internal/transfer/trust.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace kestrune::transfer {
namespace {

bool isType(const utils::Host& host, const std::string& hostPath, utils::FileType type) {
  const auto info = host.Stat(hostPath);
  return info.Ok() && info.Value().Type == type;
}

}  // namespace

utils::Result<TrustStore> FindTrustStore(const utils::Host& host, const EnvLookup& env) {
  TrustStore found;
  std::vector<std::string> tried;
  if (const std::string file = env("SSL_CERT_FILE"); !file.empty()) {
    if (isType(host, file, utils::FileType::Regular)) {
      found.File = host.Path(file);
    } else {
      tried.push_back("SSL_CERT_FILE=" + file);
    }
  }
  if (const std::string dirs = env("SSL_CERT_DIR"); !dirs.empty()) {
    std::string kept;
    for (std::size_t start = 0; start <= dirs.size();) {
      const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
      const std::string dir = dirs.substr(start, colon - start);
      start = colon + 1;
      if (dir.empty()) continue;
      if (isType(host, dir, utils::FileType::Directory)) {
        kept += (kept.empty() ? "" : ":") + host.Path(dir);
      } else {
        tried.push_back("SSL_CERT_DIR=" + dir);
      }
    }
    found.Dir = kept;
  }
  if (!found.File.empty() || !found.Dir.empty()) return found;
  for (const auto bundle : kTrustBundles) {
    const std::string path(bundle);
    if (isType(host, path, utils::FileType::Regular)) return TrustStore{host.Path(path), ""};
    tried.push_back(path);
  }
  std::string list;
  for (const auto& path : tried) list += (list.empty() ? "" : ", ") + path;
  return utils::Error("no trusted certificate authorities found: tried " + list +
                      " (set SSL_CERT_FILE to a bundle of PEM certificates)");
}

utils::Result<TrustStore> SystemTrustStore() {
  return FindTrustStore(utils::Host::System(), [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
  });
}

}  // namespace kestrune::transfer
