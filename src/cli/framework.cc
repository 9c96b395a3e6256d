/*
 * Parses a command line in two passes and runs the chosen command. App::Run works on a copy of the
 * application to which it adds the help and version options and the help command; it parses the
 * global options, looks up the first remaining word as a command and gives the words after it to
 * runCommand. That parses them against the command's own options and calls its routine. Both
 * passes go through ParseOptions, and the two help templates produce text that is aligned just
 * before it is written.
 */
#include "cli/framework.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/tabwriter.h"

namespace cli {

namespace {

constexpr int kIncorrectUsage = 1;
// Also the status of an unknown command, because Run passes such a command to the help routine as
// a topic.
constexpr int kUnknownTopic = 3;

// Returns nullopt for other spellings, such as "yes", "tRUE" or empty text, so that the caller can
// tell a bad value from false.
std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return false;
  return std::nullopt;
}

// The result points into `options`, so it holds only while that vector is neither changed nor
// destroyed.
const Option* findOption(const std::vector<Option>& options, std::string_view name) {
  for (const auto& option : options) {
    if (std::find(option.names.begin(), option.names.end(), name) != option.names.end()) {
      return &option;
    }
  }
  return nullptr;
}

// The first match wins, and Run appends its help command last: an application command named "help"
// or "h" takes precedence over it. The check for an empty short name keeps an empty word from
// matching a command that has none.
const Command* findCommand(const std::vector<Command>& commands, std::string_view name) {
  for (const auto& command : commands) {
    if (command.name == name || (!command.shortName.empty() && command.shortName == name)) {
      return &command;
    }
  }
  return nullptr;
}

Option helpOption() {
  return Option{{"help", "h"}, "show help", Option::Kind::Bool};
}

void showAppHelp(const App& app, std::ostream& out) {
  out << base::AlignColumns(app.appHelp(app));
}

// Runs one command on the words after its name.
std::optional<int> runCommand(const App& app, const Command& command,
                              std::span<const std::string> words, std::ostream& out) {
  std::vector<Option> options = command.options;
  options.push_back(helpOption());

  // Options may stand before or after the positional arguments: parsing starts at the first
  // word that looks like an option, and the words before it keep their place in front.
  const auto first = std::find_if(words.begin(), words.end(),
                                  [](const std::string& w) { return w.starts_with('-'); });
  // With no word starting with "-", `first` is the end and this parses nothing. Parsing stops
  // again at the next plain word: in "a --x b --y", with --x boolean, "b" and "--y" both end up as
  // positional arguments.
  auto parsed = ParseOptions(options, std::span<const std::string>(first, words.end()));
  if (!parsed) {
    out << "Incorrect Usage.\n\n";
    app.ShowCommandHelp(command, out);
    out << "\n";
    return kIncorrectUsage;
  }
  // at() finds the key because helpOption() was added above and ParseOptions enters each boolean
  // name, given or not. Help is answered before the routine runs, whatever the positional
  // arguments are.
  if (parsed->bools.at("help")) {
    app.ShowCommandHelp(command, out);
    return 0;
  }
  // For "a b --x c", with --x boolean, the words in front are {"a", "b"} and the rest is {"c"},
  // which gives {"a", "b", "c"}.
  std::vector<std::string> positional(words.begin(), first);
  positional.insert(positional.end(), std::make_move_iterator(parsed->rest.begin()),
                    std::make_move_iterator(parsed->rest.end()));
  return command.routine(Context{std::move(positional), std::move(parsed->bools), out});
}

}  // namespace

// {"help", "h"} with "show help" gives "--help, -h", a tab and "show help"; the tab ends the cell
// that AlignColumns lines up.
std::string OptionText(const Option& option) {
  std::string text;
  for (const auto& name : option.names) {
    if (!text.empty()) text += ", ";
    text += name.size() == 1 ? "-" : "--";
    text += name;
  }
  return text + "\t" + option.description;
}

// `i` is the index of the next word not yet consumed. It moves past an option before the value is
// looked at, so a text option can take words[i], and at the end it marks where `rest` begins.
base::Result<ParsedOptions> ParseOptions(const std::vector<Option>& options,
                                         std::span<const std::string> words) {
  ParsedOptions result;
  // Entering false under each name first lets callers use at() on a boolean option that was not
  // given. Text options get no entry until they are given.
  for (const auto& option : options) {
    if (option.kind != Option::Kind::Bool) continue;
    for (const auto& name : option.names)
      result.bools[name] = false;
  }

  std::size_t i = 0;
  while (i < words.size()) {
    const std::string_view word = words[i];
    // Stops without consuming the word, so a lone "-", an empty word or a plain word becomes the
    // first of `rest`.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Error(fmt::format("bad flag syntax: {}", word));
    }
    ++i;

    std::optional<std::string_view> value;
    // Only the first "=" splits: "--a=b=c" has the name "a" and the value "b=c". "--a=" has an
    // empty value, which is an error for a boolean option and valid for a text option.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* option = findOption(options, name);
    if (option == nullptr) {
      return base::Error(fmt::format("flag provided but not defined: -{}", name));
    }

    if (option->kind == Option::Kind::Bool) {
      bool state = true;
      if (value) {
        const auto parsedValue = parseBool(*value);
        if (!parsedValue) {
          return base::Error(fmt::format("invalid boolean value \"{}\" for -{}", *value, name));
        }
        state = *parsedValue;
      }
      // Stored under each name, so a lookup by the long or the short name agrees; when an option
      // is repeated, the last one wins.
      for (const auto& n : option->names)
        result.bools[n] = state;
    } else {
      // A text option without "=" takes the next word, whatever it looks like.
      if (!value) {
        if (i == words.size()) {
          return base::Error(fmt::format("flag needs an argument: -{}", name));
        }
        value = words[i++];
      }
      for (const auto& n : option->names)
        result.texts[n] = std::string(*value);
    }
  }
  result.rest.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return result;
}

// Uses find, not at(), since the map may lack the name: Run calls the help routine with no option
// values at all.
bool Context::Bool(const std::string& name) const {
  const auto it = bools.find(name);
  return it != bools.end() && it->second;
}

std::string Command::Names() const {
  return shortName.empty() ? name : name + ", " + shortName;
}

void App::ShowCommandHelp(const Command& command, std::ostream& out) const {
  out << base::AlignColumns(commandHelp(command));
}

std::optional<int> App::Run(const std::vector<std::string>& args, std::ostream& out,
                            std::ostream& err) const {
  // Run is const, so the additions go into a copy. `full` must stay where it is until Run returns,
  // as the help routine holds a reference to it.
  App full = *this;
  full.options.push_back(helpOption());
  full.options.push_back(Option{{"version", "v"}, "print the version", Option::Kind::Bool});
  // The help command needs the completed application; it lives no longer than `full`.
  full.commands.push_back(
      Command{"help",
              "h",
              "Shows a list of commands or help for one command",
              "",
              {},
              [&full, &out, &err](const Context& context) -> std::optional<int> {
                if (context.args.empty()) {
                  showAppHelp(full, out);
                  return 0;
                }
                // Searches the completed list, so "help help" works too. Words after the topic are
                // ignored.
                const Command* topic = findCommand(full.commands, context.args.front());
                if (topic == nullptr) {
                  err << "No help topic for '" << context.args.front() << "'\n";
                  return kUnknownTopic;
                }
                full.ShowCommandHelp(*topic, out);
                return 0;
              }});
  // Refers into the vector, so no command may be added after this point.
  const Command& helpCommand = full.commands.back();

  std::span<const std::string> words(args);
  // The check is needed because subspan(1) of an empty span is undefined; empty `args` thus count
  // as no words and show the application's help.
  if (!words.empty()) words = words.subspan(1);  // the program's name
  auto globals = ParseOptions(full.options, words);
  if (!globals) {
    out << "Incorrect Usage.\n\n";
    showAppHelp(full, out);
    out << "\n";
    return kIncorrectUsage;
  }
  if (globals->bools.at("help")) {
    showAppHelp(full, out);
    return 0;
  }
  if (globals->bools.at("version")) {
    out << fmt::format("{} version {}\n", full.name, full.version);
    return 0;
  }

  const std::vector<std::string>& rest = globals->rest;
  const Command* command = rest.empty() ? nullptr : findCommand(full.commands, rest.front());
  // An empty `rest` prints the application's help and returns 0; {"foo"} prints "No help topic for
  // 'foo'" to `err` and returns 3.
  if (command == nullptr) {
    // No command, or one that does not exist: answer as "help" would, naming it as topic.
    return helpCommand.routine(Context{rest, {}, out});
  }
  return runCommand(full, *command, std::span<const std::string>(rest).subspan(1), out);
}

}  // namespace cli
