#pragma once

// One update as its steps see it: what it runs with, and what each step leaves for the next.

#include <memory>
#include <optional>
#include <string>

#include "internal/client/client.h"
#include "internal/config/config.h"
#include "internal/crypto/signature.h"
#include "internal/system/machine.h"
#include "internal/update/lock.h"
#include "internal/update/new_executable.h"
#include "internal/update/options.h"
#include "internal/utils/logger.h"
#include "pkg/models/agent_version.h"

namespace kestrune::update {

struct Context {
  // The machine (its files and programs, how the process waits and ends) outlives the update.
  Context(utils::Logger& logger, const system::Machine& machine, Options limits, std::string configFile)
      : Logger(logger), Machine(machine), Limits(limits), ConfigFile(std::move(configFile)) {}

  utils::Host& host() const { return Machine.Host; }

  utils::Logger& Logger;
  const system::Machine& Machine;
  const Options Limits;
  // The configuration file that the command (the service) was started with.
  const std::string ConfigFile;

  // In the order of the road. The settings, read once for the whole update, and the server
  // client made from them; when they could not be read, why.
  std::unique_ptr<config::Manager> Settings;
  std::optional<utils::Error> SettingsFailure;
  std::optional<client::Client> Server;
  // The running executable's real file, E.
  std::string Executable;
  // The server's version answer, when it came; the running and the new version, without "v".
  std::optional<models::ServerVersionInfo> Info;
  std::string Current;
  std::string Next;
  // Set when a signature must vouch for the download, with the signature fetched.
  std::optional<crypto::SigningKey> Key;
  std::string Signature;
  std::unique_ptr<UpdateLock> Lock;
  std::unique_ptr<NewExecutable> File;
  models::ServerVersionResponse Download;
  std::string Backup;
};

}  // namespace kestrune::update
