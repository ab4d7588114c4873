#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/system/machine.h"
#include "internal/utils/logger.h"
#include "internal/utils/result.h"

namespace kestrune::commands {

// The two process-wide objects, made by the start-up hook, and the machine they run on,
// passed to every action.
struct Globals {
  utils::Logger& Logger;
  config::Manager& Config;
  system::Machine& Machine;
};

class Command;

// The process-wide objects behind Globals; they live until the process ends.
struct Agent {
  utils::Logger Logger;
  std::unique_ptr<config::Manager> Config;
};

// Builds the command tree with every command attached; the actions run with agent's objects.
std::unique_ptr<Command> newRootCommand(Agent& agent);

// The start-up hook's two steps.
void initialiseAgent(Agent& agent, const std::string& configFile);
void updateLogLevel(Agent& agent, const Command& command);

// Runs the command tree on the process arguments; prints a command's error with the usage.
utils::Status Execute(int argc, char** argv);

utils::Status checkRoot();

}  // namespace kestrune::commands
