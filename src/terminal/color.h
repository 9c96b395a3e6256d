// Colour on the console: one process-wide decision, one function per role of highlighted
// text. With colour off every role function returns its text unchanged, so callers never
// test the setting themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace terminal {

using Color = unsigned;

// True when standard output was a terminal at start-up.
bool TerminalSupportsColors();

// Whether colour is used, in cf's order: CF_COLOR when it is "true" or "false" (exactly and
// case-sensitively; any other value counts as unset); else the host's configured setting
// (`cf config --color true|false`; nullopt when it sets none); else whether standard output
// is a terminal.
bool DecideColor(std::optional<std::string_view> cfColor, std::optional<bool> configured,
                 bool terminal);

// Decides whether colour is used, from CF_COLOR and whether standard output was a terminal
// at start-up. Reads the environment at each call; the last call of any of the functions
// that decide it wins.
void InitColorSupport();

// Decides again with the host's configured setting too (resource::ColorEnabled()), as a
// command run does before it prints anything: CF_COLOR still comes first.
void ApplyColorSetting(std::optional<bool> configured);

// The decision for given inputs, as DecideColor takes them.
void InitColorSupport(std::optional<std::string_view> cfColor, bool terminal);
void InitColorSupport(std::optional<std::string_view> cfColor, std::optional<bool> configured,
                      bool terminal);

// Colour off while it lives, whatever was decided; the decision is back when it ends. For
// texts that are kept rather than shown: the host stores the metadata and prints it later,
// into pipes as well as terminals. Scopes nest.
class ScopedColorOff {
 public:
  ScopedColorOff();
  ~ScopedColorOff();
  ScopedColorOff(const ScopedColorOff&) = delete;
  ScopedColorOff& operator=(const ScopedColorOff&) = delete;

 private:
  bool saved_;
};

// Wraps message in the bold SGR sequence of color ("\x1b[1;<color>m...\x1b[0m") when colour
// is on; returns it unchanged when off.
std::string ColorizeBold(std::string_view message, Color color);

std::string HeaderColor(std::string_view message);      // 38
std::string CommandColor(std::string_view message);     // 33
std::string FailureColor(std::string_view message);     // 31
std::string SuccessColor(std::string_view message);     // 32
std::string EntityNameColor(std::string_view message);  // 36
std::string PromptColor(std::string_view message);      // 36
std::string WarningColor(std::string_view message);     // 35

}  // namespace terminal
