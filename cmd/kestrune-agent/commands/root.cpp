#include "cmd/kestrune-agent/commands/root.h"

#include <unistd.h>

#include <iostream>

#include "cmd/kestrune-agent/commands/command.h"
#include "cmd/kestrune-agent/commands/config.h"
#include "cmd/kestrune-agent/commands/connectivity.h"
#include "cmd/kestrune-agent/commands/diagnostics.h"
#include "cmd/kestrune-agent/commands/report.h"
#include "cmd/kestrune-agent/commands/serve.h"
#include "cmd/kestrune-agent/commands/update.h"
#include "internal/update/startup.h"
#include "internal/update/triggers.h"
#include "internal/utils/files.h"
#include "internal/utils/rotating_writer.h"
#include "internal/version/version.h"

namespace kestrune::commands {
namespace {

constexpr const char* kDefaultLogFile = "/etc/kestrune/logs/kestrune-agent.log";

// Looked at by the wrapper in newRootCommand only when an action is about to run, so help for a
// privileged command works without root.
enum class NeedsRoot { No, Yes };

// One command of the tree. A parent is looked up among the root's direct children, so a command
// can sit at most one group deep.
struct CommandRow {
  const char* parent;  // nullptr for the root, else the parent's name
  const char* use;
  const char* shortHelp;
  std::string longHelp;
  NeedsRoot root;
  std::function<utils::Status(Globals&, const std::vector<std::string>&)> action;  // empty for groups
  int exactArgs = -1;
  bool hidden = false;
};

std::vector<CommandRow> commandRows() {
  using Args = const std::vector<std::string>&;
  return {
      {nullptr, "report", "Report system and package information to server",
       "Collect and report system, package, and repository information to the Kestrune server.", NeedsRoot::Yes,
       [](Globals& g, Args) { return sendReport(g); }},
      {nullptr, "ping", "Test connectivity and credentials",
       "Test connectivity to the Kestrune server and validate API credentials.", NeedsRoot::Yes,
       [](Globals& g, Args) { return runPing(g); }},
      {nullptr, "config", "Configuration management commands", "Manage configuration settings for the Kestrune agent.",
       NeedsRoot::No, nullptr},
      {"config", "show", "Show current configuration",
       "Display the current configuration settings for the Kestrune agent.", NeedsRoot::No,
       [](Globals& g, Args) { return showConfig(g); }},
      {"config", "set-api <API_ID> <API_KEY> <SERVER_URL>", "Configure API credentials for this host",
       "Configure API credentials for the Kestrune server.\n\nExample:\n"
       "  kestrune-agent config set-api kestrune_1a2b3c4d "
       "a3f9c2e8b7d41f06e5a9c3b2d8f7e6a1c4b9d2e7f3a8c1b6d5e4f9a2c7b3d8 http://kestrune.example.com",
       NeedsRoot::Yes, [](Globals& g, Args args) { return configureCreds(g, args[0], args[1], args[2]); }, 3},
      {nullptr, "check-version", "Check for agent updates",
       "Check if there are any updates available for the Kestrune agent.", NeedsRoot::Yes,
       [](Globals& g, Args) { return checkVersion(g); }},
      {nullptr, "update-agent", "Update agent to latest version",
       "Download and install the latest version of the Kestrune agent.", NeedsRoot::Yes,
       [](Globals& g, Args) { return updateAgent(g); }},
      {nullptr, "diagnostics", "Show detailed system diagnostics",
       "Display comprehensive diagnostic information about the agent, system, and configuration.", NeedsRoot::No,
       [](Globals& g, Args) { return showDiagnostics(g); }},
      {nullptr, "serve", "Run the agent as a service with async updates", "", NeedsRoot::Yes,
       [](Globals& g, Args) {
         const LimitedReport report = [](Globals& globals, const client::Options& api, const update::Options& updates) {
           return sendReport(globals, api, updates);
         };
         auto served = runService(g, report);
         if (!served.Ok()) update::recordStartupFailure(g.Machine.Host, served.Err().Message());
         return served;
       }},
      // Started by the self-update from the backup of the running build, outside the service.
      {nullptr, "watch-update", "Roll back an update whose new version does not start", "", NeedsRoot::Yes,
       [](Globals& g, Args) { return watchUpdate(g); }, 0, true},
  };
}

}  // namespace

utils::Status checkRoot() {
  if (::geteuid() != 0)
    return utils::Error("this command requires root privileges, please run with sudo or as root user");
  return {};
}

void initialiseAgent(Agent& agent, const std::string& configFile) {
  agent.Logger.SetLevel(utils::Level::Info);
  agent.Config = config::Manager::New();
  agent.Config->SetConfigFile(configFile);
  // Reported by updateLogLevel, which loads again.
  (void)agent.Config->LoadConfig();

  // Read even if the load failed, since the members that did convert are kept; an empty name falls
  // back to the default file.
  std::string logFile = agent.Config->GetConfig().LogFile;
  if (logFile.empty()) logFile = kDefaultLogFile;
  (void)system::SystemMachine().Host.MkdirAll(utils::DirectoryOf(logFile), 0755);
  utils::RotatingWriterOptions options;
  options.Path = logFile;
  // The file becomes the output before updateLogLevel loads the config again, so that step's
  // warning about a bad config ends up in the log.
  agent.Logger.SetOutput(std::make_shared<utils::RotatingWriter>(std::move(options)));
}

// Settles the level in order: a flag given by the user, then a level in the config file, then
// info. The flag and the fallback are also written into the manager's config, which would
// otherwise still hold the file's value.
void updateLogLevel(Agent& agent, const Command& command) {
  const utils::Status loaded = agent.Config->LoadConfig();
  if (!loaded.Ok()) agent.Logger.Warn("Failed to load config", {{"error", loaded.Err()}});

  // Asks whether the flag was given, not what it holds: its default is info, which would otherwise
  // override a file that says warn.
  if (command.FlagChanged("log-level")) {
    const std::string flag = command.FlagValue("log-level");
    // An unknown level such as verbose sets the logger to info, while the config keeps the word as
    // typed.
    agent.Logger.SetLevel(utils::ParseLevel(flag).value_or(utils::Level::Info));
    agent.Config->UpdateConfig([&](models::Config& c) { c.LogLevel = flag; });
    return;
  }
  const std::string configured = agent.Config->GetConfig().LogLevel;
  if (!configured.empty()) {
    agent.Logger.SetLevel(utils::ParseLevel(configured).value_or(utils::Level::Info));
    return;
  }
  agent.Logger.SetLevel(utils::Level::Info);
  agent.Config->UpdateConfig([](models::Config& c) { c.LogLevel = "info"; });
}

std::unique_ptr<Command> newRootCommand(Agent& agent) {
  auto root = std::make_unique<Command>("kestrune-agent", "Kestrune Agent for package monitoring",
                                        "Kestrune Agent v" + std::string(version::Version) +
                                            "\n\nA monitoring agent that sends package information to Kestrune.");
  root->AddPersistentFlag({"config", config::kDefaultConfigFile, "config file path"});
  root->AddPersistentFlag({"log-level", "info", "log level (debug, info, warn, error)"});
  root->SetPreRun([&agent](Command& command) {
    initialiseAgent(agent, command.FlagValue("config"));
    updateLogLevel(agent, command);
  });

  for (auto& row : commandRows()) {
    Command* parent = root.get();
    if (row.parent != nullptr) {
      for (const auto& child : root->Children()) {
        if (child->Name() == row.parent) parent = child.get();
      }
    }
    auto command = std::make_unique<Command>(row.use, row.shortHelp, row.longHelp);
    if (row.exactArgs >= 0) command->SetExactArgs(row.exactArgs);
    if (row.hidden) command->SetHidden();
    if (row.action) {
      command->SetAction([&agent, row](Command&, const std::vector<std::string>& args) -> utils::Status {
        if (row.root == NeedsRoot::Yes) {
          utils::Status privileged = checkRoot();
          if (!privileged.Ok()) return privileged;
        }
        Globals globals{agent.Logger, *agent.Config, system::SystemMachine(), agent.Checks};
        return row.action(globals, args);
      });
    }
    parent->Add(std::move(command));
  }
  root->AddDefaultCommands();
  return root;
}

utils::Status Execute(int argc, char** argv) {
  Agent agent;
  auto root = newRootCommand(agent);
  std::vector<std::string> args(argv + 1, argv + argc);
  utils::Status status = root->Execute(args, std::cout, std::cerr);
  // A post-report check still waiting ends here; an update it has begun is waited for.
  agent.Checks.Finish();
  return status;
}

}  // namespace kestrune::commands
