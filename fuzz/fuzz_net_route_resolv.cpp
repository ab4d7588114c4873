// /proc/net/route and /etc/resolv.conf, through the network collector's bounded reads (a
// file cut at its bound loses its last partial line) and its parsers.

#include <charconv>

#include "fuzz/fuzz_common.h"
#include "internal/network/network.h"
#include "internal/system/testing/testing.h"

using namespace kestrune;

namespace {

bool isDottedQuad(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    // With no dot left, the count is npos and the part is the rest of the text.
    const std::string_view part = text.substr(0, dot);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || error != std::errc() || end != part.data() + part.size() || value > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

// The same text serves as routing table and resolver file. The parsers' direct results then become
// the reference for what the manager reads from disk.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchRoot root;
  static system::FakeKernel kernel;
  const std::string_view text = fuzz::AsText(data, size);

  const std::string gateway = network::parseGatewayIP(text);
  fuzz::Check(gateway.empty() || isDottedQuad(gateway), "gateway is not an IPv4 address", gateway);
  if (!gateway.empty()) {
    fuzz::Check(text.find("00000000") != std::string_view::npos, "gateway without a default route", gateway);
  }

  const std::vector<std::string> servers = network::parseDNSServers(text);
  for (const auto& server : servers) {
    fuzz::Check(!server.empty() && !fuzz::HasSpace(server), "name server is empty or holds blanks", server);
    fuzz::Check(text.find(server) != std::string_view::npos, "name server not in the file", server);
  }

  // The scratch root outlives a single input, so both files must be written anew before the
  // manager reads them.
  root.WriteFile("/proc/net/route", text);
  root.WriteFile("/etc/resolv.conf", text);
  // Every program is reported as not installed, so no command's output can stand in for the files.
  fuzz::ScriptRunner runner(
      [](const std::string& name, const std::vector<std::string>&) { return fuzz::NotInstalled(name); });
  utils::Host host(root.Path(), runner);
  network::Manager manager(fuzz::QuietLogger(), host, kernel);
  // The files are far below their bounds here, so the collector sees what the parsers saw.
  if (text.size() < network::kMaxResolvConfBytes) {
    fuzz::Check(manager.getGatewayIP() == gateway, "collector and parser disagree on the gateway", gateway);
    fuzz::Check(manager.getDNSServers() == servers, "collector and parser disagree on the name servers");
  }
  return 0;
}
