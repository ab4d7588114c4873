#include "cmd/kestrune-agent/commands/command.h"

#include <algorithm>
#include <sstream>

namespace kestrune::commands {
namespace {

// The help listing pads command names to at least this width.
constexpr std::size_t kMinNamePadding = 11;

struct FlagLine {
  std::string Left;
  std::string Usage;
};

// Flag lines with the usage column aligned one space past the longest flag text.
std::string formatFlags(const std::vector<FlagLine>& lines) {
  std::size_t width = 0;
  for (const auto& line : lines) width = std::max(width, line.Left.size() + 1);
  std::string out;
  for (const auto& line : lines) {
    out += line.Left;
    // The longest entry is followed by three spaces, one from the width and two added here. With
    // entries of 12 and 21 characters the width is 22, so they get 12 and 3 spaces and both usage
    // texts start after 24 characters.
    out.append(width - line.Left.size() + 2, ' ');
    out += line.Usage;
    out.push_back('\n');
  }
  return out;
}

// The six leading spaces take the room of the short form in the help flag's line, so the long
// names line up. An empty default is left out of the text.
FlagLine flagLine(const Flag& flag) {
  FlagLine line{"      --" + flag.Name + " string", flag.Help};
  if (!flag.Default.empty()) line.Usage += " (default \"" + flag.Default + "\")";
  return line;
}

FlagLine helpFlagLine(const std::string& name) { return {"  -h, --help", "help for " + name}; }

// Text already at or over the width is returned whole, never cut.
std::string padRight(const std::string& text, std::size_t width) {
  std::string out = text;
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

Command::Command(std::string use, std::string shortHelp, std::string longHelp)
    : use_(std::move(use)), short_(std::move(shortHelp)), long_(std::move(longHelp)) {
  // The name is the first word of the use text: "help [command]" gives "help". Without a space,
  // find returns npos and the whole text is the name.
  name_ = use_.substr(0, use_.find(' '));
}

// The child keeps a plain pointer back to this node, so a node must not be moved once it has
// children. The returned reference stays valid when more children are added, since the vector
// holds pointers and not the commands themselves.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::root() { return parent_ == nullptr ? this : parent_->root(); }
const Command* Command::root() const { return parent_ == nullptr ? this : parent_->root(); }

std::string Command::CommandPath() const { return parent_ == nullptr ? name_ : parent_->CommandPath() + " " + name_; }

// Hidden commands are found too, which is what lets them run when named. The match is exact, and
// null means that no child has the name.
Command* Command::findChild(const std::string& name) const {
  for (const auto& child : children_) {
    if (child->name_ == name) return child.get();
  }
  return nullptr;
}

std::vector<const Command*> Command::shown() const {
  std::vector<const Command*> children;
  for (const auto& child : children_) {
    if (!child->hidden_) children.push_back(child.get());
  }
  return children;
}

// Starts at the parent, so a node's own flags are left out and the root gets an empty list. The
// pointers refer into the flag vectors and do not survive the adding of another flag.
std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> flags;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& flag : c->flags_) flags.push_back(&flag);
  }
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return flags;
}

// Entry i of the values belongs to entry i of the flags. The values are sized in Execute, so this
// and FlagValue may be called only after it has started. An unknown name reads as not given.
bool Command::FlagChanged(const std::string& name) const {
  const Command* r = root();
  for (std::size_t i = 0; i < r->flags_.size(); ++i) {
    if (r->flags_[i].Name == name) return r->values_[i].Changed;
  }
  return false;
}

// A flag that was not given returns its default, so FlagChanged is needed to tell the two apart.
// An unknown name gives an empty text.
std::string Command::FlagValue(const std::string& name) const {
  const Command* r = root();
  for (std::size_t i = 0; i < r->flags_.size(); ++i) {
    if (r->flags_[i].Name == name) return r->values_[i].Value;
  }
  return "";
}

std::string Command::UsageString() const {
  std::ostringstream out;
  out << "Usage:";
  // The use text is printed here instead of the name, because it also carries the argument
  // placeholders.
  if (Runnable()) out << "\n  " << (parent_ ? parent_->CommandPath() + " " : "") << use_ << " [flags]";
  if (!children_.empty()) out << "\n  " << CommandPath() << " [command]";
  if (!children_.empty()) {
    std::vector<const Command*> sorted;
    std::size_t padding = kMinNamePadding;
    for (const Command* child : shown()) {
      sorted.push_back(child);
      // The column starts at 11 and grows only for longer names, so a name of 13 characters moves
      // all the descriptions to fit.
      padding = std::max(padding, child->name_.size());
    }
    // Sorting by name makes the listing independent of the order in which commands were added.
    std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->name_ < b->name_; });
    out << "\n\nAvailable Commands:";
    for (const Command* child : sorted) out << "\n  " << padRight(child->name_, padding) << " " << child->short_;
  }
  // The root's own flags are local there and inherited ("global") everywhere else.
  std::vector<FlagLine> local;
  std::vector<const Flag*> ownFlags;
  for (const auto& flag : flags_) ownFlags.push_back(&flag);
  // Null stands in for the help flag, which has no Flag object of its own. The comparison below
  // reads it as "help", so it lands between flags such as "config" and "log-level".
  ownFlags.push_back(nullptr);  // the help flag
  std::sort(ownFlags.begin(), ownFlags.end(), [](const Flag* a, const Flag* b) {
    return (a ? a->Name : std::string("help")) < (b ? b->Name : std::string("help"));
  });
  for (const Flag* flag : ownFlags) local.push_back(flag ? flagLine(*flag) : helpFlagLine(name_));
  out << "\n\nFlags:\n" << formatFlags(local);
  const auto inherited = inheritedFlags();
  if (!inherited.empty()) {
    std::vector<FlagLine> global;
    for (const Flag* flag : inherited) global.push_back(flagLine(*flag));
    out << "\nGlobal Flags:\n" << formatFlags(global);
  }
  if (!children_.empty()) {
    out << "\nUse \"" << CommandPath() << " [command] --help\" for more information about a command.\n";
  }
  return out.str();
}

std::string Command::HelpString() const {
  const std::string& text = long_.empty() ? short_ : long_;
  std::string out;
  if (!text.empty()) out = text + "\n\n";
  return out + UsageString();
}

void Command::AddDefaultCommands() {
  auto help = std::make_unique<Command>("help [command]", "Help about any command",
                                        "Help provides help for any command in the application.\nSimply type " + name_ +
                                            " help [path to command] for full details.");
  // The words are followed down from the root, as in "help config show". An unknown word prints
  // the usage of the deepest command reached so far and still returns success.
  help->SetAction([](Command& self, const std::vector<std::string>& args) -> utils::Status {
    Command* target = self.root();
    for (const auto& word : args) {
      Command* child = target->findChild(word);
      if (child == nullptr) {
        self.Out() << "Unknown help topic [`" << word << "`]\n" << target->UsageString();
        return {};
      }
      target = child;
    }
    self.Out() << target->HelpString();
    return {};
  });

  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + name_ +
          " for the specified shell.\nSee each sub-command's help for details on how to use the generated script.");
  // Pairs a shell name with the member function that writes its script, so one loop can build all
  // three subcommands.
  struct Shell {
    const char* name;
    std::string (Command::*script)() const;
  };
  for (const Shell& shell : {Shell{"bash", &Command::bashCompletion}, Shell{"zsh", &Command::zshCompletion},
                             Shell{"fish", &Command::fishCompletion}}) {
    auto command =
        std::make_unique<Command>(shell.name, std::string("Generate the autocompletion script for ") + shell.name);
    // The member pointer is copied out because the action runs long after the loop's Shell objects
    // are gone.
    const auto script = shell.script;
    command->SetAction([script](Command& self, const std::vector<std::string>&) -> utils::Status {
      // The script is written from the root, not from the shell subcommand that runs, since it has
      // to list the whole tree. It is built at that moment and so includes the help and completion
      // commands as well.
      self.Out() << (self.root()->*script)();
      return {};
    });
    completion->Add(std::move(command));
  }
  Add(std::move(completion));
  Add(std::move(help));
}

// Completion scripts list the tree statically: no call back into the agent is needed.
std::string Command::bashCompletion() const {
  std::ostringstream out;
  out << "# bash completion for " << name_ << "\n_" << name_ << "_completions() {\n"
      << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" words=\"\"\n  case \"${COMP_WORDS[1]}\" in\n";
  // Bash counts the program itself as word 0, so position 1 is offered the top-level names and
  // position 2 the children of the command at position 1.
  std::string top;
  for (const Command* child : shown()) {
    top += child->name_ + " ";
    // A command without children gets no case of its own and falls to the last pattern, which
    // offers nothing past position 1.
    if (child->children_.empty()) continue;
    std::string sub;
    for (const auto& grandchild : child->children_) sub += grandchild->name_ + " ";
    out << "    " << child->name_ << ") [ \"$COMP_CWORD\" -eq 2 ] && words=\"" << sub << "\" ;;\n";
  }
  out << "    *) [ \"$COMP_CWORD\" -eq 1 ] && words=\"" << top << "\" ;;\n  esac\n";
  // A word that starts with a dash replaces the candidates chosen above. The flag names are
  // written out by hand in all three scripts, so a new root flag has to be added to each of them.
  out << "  case \"$cur\" in -*) words=\"--config --log-level --help\" ;; esac\n"
      << "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\ncomplete -F _" << name_ << "_completions " << name_
      << "\n";
  return out.str();
}

std::string Command::zshCompletion() const {
  std::ostringstream out;
  out << "#compdef " << name_ << "\n_" << name_ << "() {\n  local -a commands\n  if (( CURRENT == 2 )); then\n"
      << "    commands=(\n";
  // Zsh counts the program as word 1, so the top-level names belong to position 2. Each entry is a
  // name and a description inside single quotes, so the short help texts must not contain a single
  // quote.
  for (const Command* child : shown()) out << "      '" << child->name_ << ":" << child->short_ << "'\n";
  out << "    )\n    _describe 'command' commands\n  elif (( CURRENT == 3 )); then\n    case $words[2] in\n";
  for (const Command* child : shown()) {
    if (child->children_.empty()) continue;
    out << "      " << child->name_ << ") commands=(";
    for (const auto& grandchild : child->children_)
      out << " '" << grandchild->name_ << ":" << grandchild->short_ << "'";
    out << " ); _describe 'command' commands ;;\n";
  }
  out << "    esac\n  fi\n  _arguments '--config[config file path]:file:_files' "
      << "'--log-level[log level]:level:(debug info warn error)' '(-h --help)'{-h,--help}'[help]'\n}\n"
      // Autoloaded from fpath, the file is the function's body: complete now, or the first tab
      // would only define the function. Sourced, it registers the function.
      << "if [ \"$funcstack[1]\" = \"_" << name_ << "\" ]; then\n  _" << name_ << " \"$@\"\nelse\n  compdef _" << name_
      << " " << name_ << "\nfi\n";
  return out.str();
}

std::string Command::fishCompletion() const {
  std::ostringstream out;
  out << "# fish completion for " << name_ << "\ncomplete -c " << name_ << " -f\n";
  // The condition limits these names to the time before a subcommand has been typed. The inner
  // loop ties each child to its own parent in the same way.
  for (const Command* child : shown()) {
    out << "complete -c " << name_ << " -n __fish_use_subcommand -a " << child->name_ << " -d '" << child->short_
        << "'\n";
    for (const auto& grandchild : child->children_) {
      out << "complete -c " << name_ << " -n '__fish_seen_subcommand_from " << child->name_ << "' -a "
          << grandchild->name_ << " -d '" << grandchild->short_ << "'\n";
    }
  }
  out << "complete -c " << name_ << " -l config -r -d 'config file path'\n"
      << "complete -c " << name_ << " -l log-level -x -a 'debug info warn error' -d 'log level'\n";
  return out.str();
}

utils::Status Command::Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  values_.assign(flags_.size(), FlagValueState{});
  for (std::size_t i = 0; i < flags_.size(); ++i) values_[i].Value = flags_[i].Default;
  return runChosen(parseLine(args), out, err);
}

// Flags may stand anywhere; words that are not flags pick the command, then are arguments.
Command::ParsedLine Command::parseLine(const std::vector<std::string>& args) {
  ParsedLine line;
  line.Chosen = this;
  bool onlyArguments = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyArguments || arg.size() < 2 || arg[0] != '-') {
      Command* child = line.Positional.empty() && !onlyArguments ? line.Chosen->findChild(arg) : nullptr;
      if (child != nullptr) {
        line.Chosen = child;
      } else {
        line.Positional.push_back(arg);
      }
    } else if (arg == "--") {
      onlyArguments = true;
    } else if (arg == "-h" || arg == "--help") {
      line.WantHelp = true;
    } else {
      line.Flags = parseFlag(args, i);
      if (!line.Flags.Ok()) break;
    }
  }
  return line;
}

// The flag at args[i] (its value beside it after "=", or the next word, which i then passes).
utils::Status Command::parseFlag(const std::vector<std::string>& args, std::size_t& i) {
  const std::string& arg = args[i];
  std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
  std::optional<std::string> value;
  if (const auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  std::size_t index = flags_.size();
  if (arg[1] == '-') {
    for (std::size_t f = 0; f < flags_.size(); ++f) {
      if (flags_[f].Name == name) index = f;
    }
  }
  if (index == flags_.size()) {
    return utils::Error(arg[1] == '-' ? "unknown flag: --" + name
                                      : "unknown shorthand flag: '" + std::string(1, arg[1]) + "' in " + arg);
  }
  if (!value) {
    if (i + 1 >= args.size()) return utils::Error("flag needs an argument: --" + name);
    value = args[++i];
  }
  values_[index] = FlagValueState{*value, true};
  return {};
}

utils::Status Command::runChosen(const ParsedLine& line, std::ostream& out, std::ostream& err) {
  Command* command = line.Chosen;
  auto fail = [&](const utils::Error& error, bool withUsage) -> utils::Status {
    err << "Error: " << error.Message() << "\n";
    if (withUsage) {
      err << command->UsageString() << "\n";
    } else {
      err << "Run '" << command->CommandPath() << " --help' for usage.\n";
    }
    return error;
  };

  if (!line.Flags.Ok()) return fail(line.Flags.Err(), true);
  // A word that names no command is an error even with --help, which would otherwise show
  // the root's help and succeed.
  if (command == this && !line.Positional.empty()) {
    return fail(utils::Error("unknown command \"" + line.Positional.front() + "\" for \"" + name_ + "\""), false);
  }
  if (line.WantHelp || !command->Runnable()) {
    out << command->HelpString();
    return {};
  }
  if (command->exactArgs_ && static_cast<int>(line.Positional.size()) != *command->exactArgs_) {
    return fail(utils::Error("accepts " + std::to_string(*command->exactArgs_) + " arg(s), received " +
                             std::to_string(line.Positional.size())),
                true);
  }
  for (Command* c = command; c != nullptr; c = c->parent_) {
    if (c->preRun_) {
      c->preRun_(*command);
      break;
    }
  }
  out_ = &out;
  const utils::Status status = command->action_(*command, line.Positional);
  if (!status.Ok()) return fail(status.Err(), true);
  return {};
}

}  // namespace kestrune::commands
