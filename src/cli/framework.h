// A small command-line framework: an application with global options and commands, each
// command with boolean options, help output and a routine. Options follow the rules
// of Go's flag package; help is rendered by the application's own templates and aligned by
// the elastic tab writer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace cli {

// One option. A boolean option is set by its name alone or by name=<bool>; a text option
// takes name=<value> or the next word as its value.
struct Option {
  enum class Kind { Bool, Text };

  std::vector<std::string> names;  // the first is the long name; e.g. {"help", "h"}
  std::string description;
  Kind kind = Kind::Bool;
};

// The option's line in help output: its dashed names ("--" before a long name, "-" before a
// one-letter name) joined by ", ", a tab and its description.
std::string OptionText(const Option& option);

// The outcome of parsing words against a set of options.
struct ParsedOptions {
  std::map<std::string, bool> bools;         // every boolean option under each of its names
  std::map<std::string, std::string> texts;  // the text options that were given
  std::vector<std::string> rest;             // the words from the first non-option word on
};

// Parses options the way Go's flag package does: "-name" or "--name", optionally "=value";
// parsing stops at the first word that is not an option (a lone "-" is not one) and after
// "--", which is dropped. Boolean values use Go's spellings (1, t, T, TRUE, true, True and
// 0, f, F, FALSE, false, False). Fails on an undefined option, a bad boolean value, a text
// option without value and malformed words such as "---x" or "-=x".
base::Result<ParsedOptions> ParseOptions(const std::vector<Option>& options,
                                         std::span<const std::string> words);

// What a command's routine is given: the positional arguments left after option parsing (the
// command name not among them), the option values and the stream for user output.
struct Context {
  std::vector<std::string> args;
  std::map<std::string, bool> bools;
  std::ostream& out;

  // The state of a boolean option, by any of its names; false for an unknown name.
  bool Bool(const std::string& name) const;
};

// A command's routine either accepts the command line (nullopt) or ends the run with an exit
// status, having told the user why.
using Routine = std::function<std::optional<int>(const Context&)>;

// A command: how help names and describes it, its options (the framework adds help, -h, to
// each) and the routine that receives its positional arguments.
struct Command {
  std::string name;
  std::string shortName;  // empty when the command has none
  std::string usage;      // the usage line
  std::string description;
  std::vector<Option> options;
  Routine routine;

  // The name, then ", " and the short name where there is one.
  std::string Names() const;
};

struct App;

// Render help as text in which tab-terminated cells are aligned into columns.
using AppHelpTemplate = std::function<std::string(const App&)>;
using CommandHelpTemplate = std::function<std::string(const Command&)>;

// The application: its name, usage and version as help shows them, its commands and global
// options, and the two templates that render help.
struct App {
  std::string name;
  std::string usage;
  std::string version;
  std::vector<Command> commands;
  std::vector<Option> options;  // global options
  AppHelpTemplate appHelp;      // both templates must be set before Run
  CommandHelpTemplate commandHelp;

  // Runs the application on `args`: the program's name (ignored), then global options, the
  // command name and the command's words. The framework adds the global options help (-h)
  // and version (-v), and a command "help" (short "h") listed after the application's own.
  //
  // A command's words are parsed from the first word that begins with "-": the words before
  // it are the first positional arguments, followed by what option parsing leaves. Help and
  // usage errors go to `out`, an unknown help topic to `err`. Returns nullopt when a
  // command's routine accepted the command line, else the exit status: 0 after help or the
  // version, 1 after "Incorrect Usage.", 3 for an unknown command or help topic, or what the
  // routine returned.
  std::optional<int> Run(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err) const;

  // Writes the help of `command` with the command help template, aligned.
  void ShowCommandHelp(const Command& command, std::ostream& out) const;
};

}  // namespace cli
