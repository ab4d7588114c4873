#pragma once

#include <memory>
#include <string>

#include "cmd/kestrune-agent/commands/agent.h"
#include "internal/utils/result.h"

namespace kestrune::commands {

class Command;

// Builds the command tree with every command attached; the actions run with agent's objects.
std::unique_ptr<Command> newRootCommand(Agent& agent);

// The start-up hook's two steps.
void initialiseAgent(Agent& agent, const std::string& configFile);
void updateLogLevel(Agent& agent, const Command& command);

// Runs the command tree on the process arguments; prints a command's error with the usage.
utils::Status Execute(int argc, char** argv);

utils::Status checkRoot();

}  // namespace kestrune::commands
