#include "main/plugin.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>
#include <variant>

#include "agent/agent.h"
#include "agent/infogetter.h"
#include "cli/cmdapp.h"
#include "resource/config.h"
#include "security/securitymanager.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/text.h"

namespace entry {
namespace {

host::Command command(std::string name, std::string help, std::string usage,
                      std::map<std::string, std::string> options = {}) {
  return host::Command{std::move(name), "", std::move(help),
                       host::Usage{std::move(usage), std::move(options)}};
}

// Installs the trace logger that CF_TRACE asks for and tells whether tracing is on.
// "true" and "false" count in any letter case; anything else is a file path, used exactly
// as typed (lower-casing it would point the trace at another file).
bool setUpTracing() {
  const char* raw = std::getenv("CF_TRACE");
  std::string_view value = raw ? raw : "";
  if (value.empty()) return false;
  std::string folded = util::AsciiLower(value);
  bool keyword = folded == "true" || folded == "false";
  trace::NewLogger(keyword ? std::string_view(folded) : value);
  return folded != "false";
}

// The stages after parsing: access check, route lookup, building and running the action.
util::Status runCommand(const cli::CmdApp& app) {
  auto appGuid = security::CanAccessApp(app.TargetAppName, std::cout);
  if (!appGuid.ok()) return std::move(appGuid).error();
  auto appUrl = agent::GetAppUrlByGuid(*appGuid);
  if (!appUrl.ok()) return std::move(appUrl).error();
  auto action = cli::CreateAction(app, *appUrl, std::cout);
  if (!action.ok()) return std::move(action).error();
  return agent::DoAction(action->get());
}

}  // namespace

host::PluginMetadata Metadata() {
  const std::string restartFileDeletes = "Restart the application runtime after file deletes";
  return host::PluginMetadata{
      "tarnwick",
      host::VersionType{1, 1, 0},
      {
          command("mode", cli::ModeDescription(), "cf mode <appName> [<dev|normal>]"),
          command("update-file", "Update files in the remote application",
                  "cf update-file <appName> <remotePath> <localPath>",
                  {{"expand", "Indicate whether the uploaded files need to be extracted"},
                   {"restart", "Restart the application runtime after file updates"}}),
          command("delete-file", "Delete file or directory in the remote application",
                  "cf delete-file <appName> <remotePath>", {{"restart", restartFileDeletes}}),
          command("delete-files", "Delete files in the remote application",
                  "cf delete-files <appName> <remotePath>,<remotePath>,...",
                  {{"restart", restartFileDeletes}}),
          command("start-inplace", "Start the remote application without destroying the container",
                  "cf start-inplace appName"),
          command("stop-inplace", "Stop the remote application without destroying the container",
                  "cf stop-inplace appName"),
          command("restart-inplace",
                  "Restart the remote application without destroying the container",
                  "cf restart-inplace appName"),
          command("invoke-handler", "Invoke the handler in the remote application container",
                  "cf invoke-handler <appName> <handlerName>"),
          command("apply-increment", "Apply increment change in the remote application container",
                  "cf apply-increment <appName>"),
          command("start-utility", "Start the application's utility", "cf start-utility appName"),
          command("stop-utility", "Stop the application's utility", "cf stop-utility appName"),
          command("restart-utility", "Restart the application's utility",
                  "cf restart-utility appName"),
          command("query-utility", "query the application's utility", "cf query-utility appName"),
          command("install-utility", "install the application's utility",
                  "cf install-utility appName"),
          command("uninstall-utility", "uninstall the application's utility",
                  "cf uninstall-utility appName"),
      }};
}

void ReportFailure(const util::Error& error, bool tracing, std::ostream& out) {
  if (error.told()) return;
  out << terminal::FailureColor("Failed") << '\n';
  if (!tracing) out << "Please enable " << terminal::PromptColor("CF_TRACE") << " for diagnoses\n";
  trace::Logger().Printf("The following error occured: {}\n", error.message());
}

int NimbaraRuntimeManageCli::Run(host::CliConnection& connection,
                                 const std::vector<std::string>& args) {
  bool tracing = false;
  resource::SetCliConnection(&connection);
  // Anything that escapes the road still ends in the one failure report.
  try {
    auto parsed = cli::NewCmdApp(args, std::cout, std::cerr);
    if (const auto* exit = std::get_if<cli::Exit>(&parsed)) return exit->status;
    tracing = setUpTracing();
    util::Status status = runCommand(std::get<cli::CmdApp>(parsed));
    if (status.ok()) return 0;
    ReportFailure(status.error(), tracing, std::cout);
  } catch (const std::exception& e) {
    ReportFailure(util::Error(e.what()), tracing, std::cout);
  } catch (...) {
    ReportFailure(util::Error("an unknown exception"), tracing, std::cout);
  }
  return 1;
}

}  // namespace entry
