// Colour on the console: one decision per process, one function per role of highlighted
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

// Decides whether colour is used, from CF_COLOR ("true" forces it on, "false" off, exactly
// and case-sensitively) and otherwise from whether standard output is a terminal. Reads the
// environment at each call; the last call decides.
void InitColorSupport();

// The decision itself, for a given CF_COLOR value (nullopt when unset) and terminal test.
void InitColorSupport(std::optional<std::string_view> cfColor, bool terminal);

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
