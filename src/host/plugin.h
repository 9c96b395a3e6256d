// The plug-in side of the host's plug-in interface: the start-up handshake, the metadata
// request and the core commands that a run asks the host to execute. The host speaks Go's
// net/rpc over encoding/gob on TCP to 127.0.0.1:<port>; this module implements both.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

namespace host {

// The host's metadata record, field names and kinds exactly as the host declares them
// (the host's own type has two more fields, LibraryVersion and MinCliVersion; gob matches
// fields by name, so leaving them out is right).
struct VersionType {
  int Major = 0;
  int Minor = 0;
  int Build = 0;
};

struct Usage {
  std::string Usage;
  std::map<std::string, std::string> Options;  // empty: not sent
};

struct Command {
  std::string Name;
  std::string Alias;
  std::string HelpText;
  host::Usage UsageDetails;
};

struct PluginMetadata {
  std::string Name;
  VersionType Version;
  std::vector<Command> Commands;
};

// What a run may ask of the host.
class CliConnection {
 public:
  virtual ~CliConnection() = default;

  // Runs a core command of the host as if typed after `cf`, with the host's own terminal
  // output suppressed, and returns its output lines. A connection or call failure is
  // returned unchanged (a command that the host knows but that failed comes back as the
  // host's RPC error text); a command that the host reports as not executed yields
  // "Error executing cli core command"; a failure to fetch the output yields
  // "something completely unexpected happened".
  virtual base::Result<std::vector<std::string>> CliCommandWithoutTerminalOutput(
      const std::vector<std::string>& args) = 0;
};

// The plug-in object that the start-up drives.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual PluginMetadata GetMetadata() = 0;
  // Runs one command (args: the command name and its words as typed after `cf`) and
  // returns the process exit status.
  virtual int Run(CliConnection& connection, const std::vector<std::string>& args) = 0;
};

// The plug-in start-up as the host expects it. argv[1] is the port of the host's RPC
// server. Pings the host (up to 5 connection attempts 200 ms apart; on failure prints the
// connection error to `out` and returns 1). With exactly the arguments <port> SendMetadata
// it sends GetMetadata() through "CliRpcCmd.SetPluginMetadata" on the ping's connection and
// returns 0 when the host answers true, 1 when it answers false or the call fails (the
// error printed to `out`). Otherwise it closes the ping's connection, calls plugin.Run with
// the words after the port and returns its status.
// Run by hand (argv[1] no port): "--version" or "-v" alone prints "<name> <version>" and
// returns 0; anything else prints that this is a cf plug-in, with the install command
// naming this binary's path, and returns 1.
int Start(int argc, const char* const* argv, Plugin& plugin, std::ostream& out);

}  // namespace host
