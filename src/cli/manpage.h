// The manual page tarnwick(1), made from the command table so that it lists exactly the
// commands that the parser and the host's listing know. Only the page's generator
// (tools/manpage.cc) uses it; the plug-in itself never links it in.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/cmds.h"

namespace cli {

// The page in roff with the man macros: NAME, SYNOPSIS, DESCRIPTION, one entry per row of
// `rows` in the host's listing order (the usage with `<appName>`, the listing's help text,
// what the command does and needs, and each option with its help), then dev mode, remote
// paths, ENVIRONMENT, EXIT STATUS, FILES and how to report a problem. `date` ("YYYY-MM-DD")
// and the version stand in the page's title line. Every text from a row is escaped for roff.
// Turns colour off for the process, so that no description carries escape codes.
std::string ManPage(std::span<const CommandRow> rows, std::string_view date);

// The escaping of ManPage for text that users type (command names, options, paths): "\" as
// "\e", "-" as the minus sign "\-", and "\&" before a leading "." or "'".
std::string RoffLiteral(std::string_view text);

}  // namespace cli
