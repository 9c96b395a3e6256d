// The plug-in object that the host drives: its metadata, and the road of one command run
// with the one place where failures are reported.
#pragma once

#include <ostream>
#include <string>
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

// The road of a command line already parsed: tracing as CF_TRACE asks, certificates
// verified unless the host's configuration says SSLDisabled (traced), the access check,
// the route, the action and the one failure report. Returns the exit status.
int RunCmdApp(host::CliConnection& connection, const cli::CmdApp& app);

class NimbaraRuntimeManageCli final : public host::Plugin {
 public:
  host::PluginMetadata GetMetadata() override { return Metadata(); }

  // Decides the colours with the host's configured setting (terminal::ApplyColorSetting),
  // parses the command line, sets up tracing from CF_TRACE and runs the command. Returns
  // 0 after success, help or a refusal that is no failure; 1 after a failure, a rejected
  // command line or a usage hint.
  int Run(host::CliConnection& connection, const std::vector<std::string>& args) override;
};

}  // namespace entry
