// The plug-in object that the host drives: its metadata, and the road of one command run
// with the one place where failures are reported.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "cli/cmdapp.h"
#include "host/plugin.h"

namespace entry {

// Name, version and the 15 commands as the host lists them, without colour whatever CF_COLOR
// and the terminal say: the host keeps these texts and shows them wherever its own output
// goes.
host::PluginMetadata Metadata();

// Reports a failure of the road: "Failed" and, when tracing is off, the hint naming
// CF_TRACE on `out`; the message in the trace log. A failure already told to the user is
// not reported again.
void ReportFailure(const base::Error& error, bool tracing, std::ostream& out);

// How a run comes to its command: the command line parsed, or the exit status of a run
// that ends there (help, a usage hint, a rejected command line).
using CommandLine = std::function<std::variant<cli::CmdApp, cli::Exit>()>;

// The one road of a command run, in the seams that the caller's resource::RunScope set up
// (the host connection among them): the command from commandLine, then tracing as CF_TRACE
// asks, certificates verified unless the host's configuration says SSLDisabled (traced),
// the access check, the route and the action. The one failure report of the run is made
// here, also for an exception that escapes any of it. Returns the exit status.
int RunCmdApp(const CommandLine& commandLine);

class NimbaraRuntimeManageCli final : public host::Plugin {
 public:
  host::PluginMetadata GetMetadata() override { return Metadata(); }

  // Sets up the run's seams with connection, decides the colours with the host's
  // configured setting (terminal::ApplyColorSetting), parses the command line and runs it
  // (RunCmdApp). Returns 0 after success, help or a refusal that is no failure; 1 after a
  // failure, a rejected command line or a usage hint.
  int Run(host::CliConnection& connection, const std::vector<std::string>& args) override;
};

}  // namespace entry
