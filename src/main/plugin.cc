#include "main/plugin.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>
#include <variant>

#include "agent/agent.h"
#include "agent/infogetter.h"
#include "base/text.h"
#include "base/version.h"
#include "cli/cmdapp.h"
#include "cli/cmds.h"
#include "cli/factory.h"
#include "net/http_transport.h"
#include "net/tls_roots.h"
#include "resource/config.h"
#include "resource/runscope.h"
#include "security/securitymanager.h"
#include "terminal/color.h"
#include "trace/trace.h"

namespace entry {
namespace {

// Installs the trace logger that CF_TRACE asks for and tells whether tracing is on.
// "true" and "false" count in any letter case; anything else is a file path, used exactly
// as typed (lower-casing it would point the trace at another file).
bool setUpTracing() {
  const char* raw = std::getenv("CF_TRACE");
  std::string_view value = raw ? raw : "";
  if (value.empty()) return false;
  std::string folded = base::AsciiLower(value);
  bool keyword = folded == "true" || folded == "false";
  trace::NewLogger(keyword ? std::string_view(folded) : value);
  return folded != "false";
}

// The tokens of the host's configuration never reach the trace, whatever text repeats them
// (the access check adds those that a refresh brings).
void hideTokens() {
  if (auto access = resource::AccessToken(); access.ok()) trace::AddSecret(*access);
  if (auto refresh = resource::RefreshToken(); refresh.ok()) trace::AddSecret(*refresh);
}

// What the host's configuration says of the platform's certificates, for every TLS
// connection of the run: `cf api --skip-ssl-validation` writes "SSLDisabled": true, and then
// nothing is verified, the Cloud Controller, the agent and the tunnel alike. A file that
// cannot be read says nothing here; the access check reports it.
void applyCertificateSetting() {
  const bool disabled = resource::SSLDisabled();
  net::SetPeerVerification(!disabled);
  if (disabled) {
    trace::Logger().Printf(
        "The cf configuration says SSLDisabled: the platform's certificates are not verified "
        "(cf api --skip-ssl-validation)\n");
  }
}

// The stages after parsing: access check, route lookup, building and running the action.
base::Status runCommand(const cli::CmdApp& app) {
  security::RenewTokensOnRefusal();
  TRY_ASSIGN(std::string appGuid, security::CanAccessApp(app.TargetAppName, std::cout));
  TRY_ASSIGN(std::string appUrl, agent::GetAppUrlByGuid(appGuid));
  TRY_ASSIGN(auto action, cli::CreateAction(app, appUrl, std::cout));
  return agent::DoAction(action.get());
}

}  // namespace

host::PluginMetadata Metadata() {
  // The host stores these texts and prints them later, into pipes as well as terminals.
  terminal::ScopedColorOff plain;
  const auto rows = cli::CommandRows();
  std::vector<host::Command> commands(rows.size());
  for (const cli::CommandRow& row : rows) {
    std::map<std::string, std::string> options;
    for (const cli::OptionRow& option : row.options)
      options.emplace(option.name, option.hostHelp);
    commands.at(row.hostPosition) =
        host::Command{std::string(row.name), "", row.HostHelp(),
                      host::Usage{std::string(row.hostUsage), std::move(options)}};
  }
  return host::PluginMetadata{
      "tarnwick", host::VersionType{base::kVersionMajor, base::kVersionMinor, base::kVersionPatch},
      std::move(commands)};
}

void ReportFailure(const base::Error& error, bool tracing, std::ostream& out) {
  if (error.told()) return;
  out << terminal::FailureColor("Failed") << '\n';
  if (!tracing) out << "Please enable " << terminal::PromptColor("CF_TRACE") << " for diagnoses\n";
  // The reason is the trace's last line, as users read it (`... | tail -1`): a reply body's
  // own line ends and blank lines after it go.
  std::string_view reason = error.message();
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '\t')) {
    reason.remove_suffix(1);
  }
  trace::Logger().Printf("The following error occured: {}\n", reason);
}

int NimbaraRuntimeManageCli::Run(host::CliConnection& connection,
                                 const std::vector<std::string>& args) {
  const resource::RunScope run({.connection = &connection});
  return RunCmdApp([&args]() -> std::variant<cli::CmdApp, cli::Exit> {
    // cf's order, before anything is printed: CF_COLOR, then `cf config --color`, then the
    // terminal. A file that cannot be read sets nothing; the access check reports it.
    terminal::ApplyColorSetting(resource::ColorEnabled());
    return cli::NewCmdApp(args, std::cout, std::cerr);
  });
}

int RunCmdApp(const CommandLine& commandLine) {
  bool tracing = false;
  // Anything that escapes the road still ends in the one failure report.
  try {
    auto parsed = commandLine();
    if (const auto* exit = std::get_if<cli::Exit>(&parsed)) return exit->status;
    hideTokens();
    tracing = setUpTracing();
    applyCertificateSetting();
    net::PreloadTransport();  // libcurl loads while the access check asks cf for the token
    base::Status status = runCommand(std::get<cli::CmdApp>(parsed));
    if (status.ok()) return 0;
    ReportFailure(status.error(), tracing, std::cout);
  } catch (const std::exception& e) {
    ReportFailure(base::Error(e.what()), tracing, std::cout);
  } catch (...) {
    ReportFailure(base::Error("an unknown exception"), tracing, std::cout);
  }
  return 1;
}

}  // namespace entry
