#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/utils/result.h"

namespace kestrune::commands {

struct Flag {
  std::string Name;
  std::string Default;
  std::string Help;
};

class Command;
using Action = std::function<utils::Status(Command& command, const std::vector<std::string>& args)>;

// A node of the command tree: help texts, an optional action, an exact argument count,
// persistent flags (on the root) and a hook that runs before any action.
class Command {
 public:
  Command(std::string use, std::string shortHelp, std::string longHelp = "");

  Command& Add(std::unique_ptr<Command> child);
  void SetAction(Action action) { action_ = std::move(action); }
  void SetExactArgs(int count) { exactArgs_ = count; }
  void AddPersistentFlag(Flag flag) { flags_.push_back(std::move(flag)); }
  void SetPreRun(std::function<void(Command&)> hook) { preRun_ = std::move(hook); }
  // Runs when named but is left out of help and completion: for the agent's own use.
  void SetHidden() { hidden_ = true; }
  // Adds the "help" and "completion" commands; call once the tree is complete.
  void AddDefaultCommands();

  const std::string& Name() const { return name_; }
  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(action_); }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }

  // After parsing: whether a flag was given on the command line, and its value.
  bool FlagChanged(const std::string& name) const;
  std::string FlagValue(const std::string& name) const;

  // Where actions print for the user: the stream given to Execute.
  std::ostream& Out() const { return *root()->out_; }

  std::string UsageString() const;
  std::string HelpString() const;

  // Parses args (without the program name), runs the chosen command and prints errors and
  // help to the given streams.
  utils::Status Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

 private:
  struct FlagValueState {
    std::string Value;
    bool Changed = false;
  };
  // A command line read: the command it picks, its arguments, and whether help was asked for.
  struct ParsedLine {
    Command* Chosen = nullptr;
    std::vector<std::string> Positional;
    bool WantHelp = false;
    utils::Status Flags;
  };

  ParsedLine parseLine(const std::vector<std::string>& args);
  utils::Status parseFlag(const std::vector<std::string>& args, std::size_t& i);
  utils::Status runChosen(const ParsedLine& line, std::ostream& out, std::ostream& err);

  Command* root();
  const Command* root() const;
  Command* findChild(const std::string& name) const;
  std::vector<const Flag*> inheritedFlags() const;
  std::vector<const Command*> shown() const;
  std::string bashCompletion() const;
  std::string zshCompletion() const;
  std::string fishCompletion() const;

  std::string use_;
  std::string name_;
  std::string short_;
  std::string long_;
  Action action_;
  std::optional<int> exactArgs_;
  std::vector<Flag> flags_;
  std::vector<FlagValueState> values_;
  std::function<void(Command&)> preRun_;
  bool hidden_ = false;
  std::ostream* out_ = nullptr;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

}  // namespace kestrune::commands
