/*
 * Loads the stored credentials, pings the server and, for the command, prints two success lines.
 * Printing waits for pingServer's result, so a failure leaves the stream untouched and reaches the
 * caller as an error.
 */
#include "cmd/kestrune-agent/commands/connectivity.h"

#include <iostream>

#include "internal/client/client.h"

namespace kestrune::commands {

utils::Status runPing(Globals& globals) { return runPing(globals, std::cout); }

utils::Status runPing(Globals& globals, std::ostream& out) {
  auto ping = pingServer(globals);
  if (!ping.Ok()) return ping.Err();
  out << "✅ API credentials are valid\n"
      << "✅ Connectivity test successful\n";
  return {};
}

utils::Result<models::PingResponse> pingServer(Globals& globals) {
  // Loading comes first, because the client is built from the same manager.
  const utils::Status loaded = globals.Config.LoadCredentials();
  if (!loaded.Ok()) return utils::Wrap("failed to load credentials", loaded.Err());
  client::Client api = client::Client::New(globals.Config, globals.Logger);
  auto ping = api.Ping(utils::Context::Background());
  if (!ping.Ok()) return utils::Wrap("connectivity test failed", ping.Err());
  return ping;
}

}  // namespace kestrune::commands
