/*
 * Wraps text in bold colour sequences, or leaves it plain, according to one flag, colorOn. The
 * flag starts from the terminal test; ApplyColorSetting and the shorter InitColorSupport overloads
 * all end in the three-argument one, which overwrites it. ColorizeBold reads it at each call, so
 * strings already built keep their look.
 */
#include "terminal/color.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

namespace terminal {
namespace {

// Decided once per process from the file descriptor, before anything is written to it.
const bool kTerminal = isatty(STDOUT_FILENO) == 1;
// Every platform this plug-in runs on renders SGR sequences.
constexpr bool kOsSupportsColors = true;

bool colorOn = kTerminal && kOsSupportsColors;

}  // namespace

bool TerminalSupportsColors() {
  return kTerminal;
}

bool DecideColor(std::optional<std::string_view> cfColor, std::optional<bool> configured,
                 bool terminal) {
  if (cfColor == "false") return false;
  if (cfColor == "true") return true;
  // Tests whether a setting exists, not its value: a configured false turns colour off even on a
  // terminal.
  if (configured) return *configured;
  return terminal && kOsSupportsColors;
}

void InitColorSupport(std::optional<std::string_view> cfColor, std::optional<bool> configured,
                      bool terminal) {
  colorOn = DecideColor(cfColor, configured, terminal);
}

void InitColorSupport(std::optional<std::string_view> cfColor, bool terminal) {
  InitColorSupport(cfColor, std::nullopt, terminal);
}

void ApplyColorSetting(std::optional<bool> configured) {
  // getenv gives null for an unset variable, from which no string_view may be built.
  const char* value = std::getenv("CF_COLOR");
  InitColorSupport(value ? std::optional<std::string_view>(value) : std::nullopt, configured,
                   kTerminal);
}

void InitColorSupport() {
  ApplyColorSetting(std::nullopt);
}

// An inner scope saves false and restores false, so colour stays off until the outermost one ends.
ScopedColorOff::ScopedColorOff() : saved_(colorOn) {
  colorOn = false;
}

ScopedColorOff::~ScopedColorOff() {
  colorOn = saved_;
}

std::string ColorizeBold(std::string_view message, Color color) {
  if (!colorOn) return std::string(message);
  // With colour on, "OK" and 32 give "\x1b[1;32mOK\x1b[0m". The final reset clears every
  // attribute, including those of a coloured text around it.
  return fmt::format("\x1b[{};{}m{}\x1b[0m", 1, color, message);
}

std::string HeaderColor(std::string_view message) {
  return ColorizeBold(message, 38);
}
std::string CommandColor(std::string_view message) {
  return ColorizeBold(message, 33);
}
std::string FailureColor(std::string_view message) {
  return ColorizeBold(message, 31);
}
std::string SuccessColor(std::string_view message) {
  return ColorizeBold(message, 32);
}
std::string EntityNameColor(std::string_view message) {
  return ColorizeBold(message, 36);
}
std::string PromptColor(std::string_view message) {
  return ColorizeBold(message, 36);
}
std::string WarningColor(std::string_view message) {
  return ColorizeBold(message, 35);
}

}  // namespace terminal
