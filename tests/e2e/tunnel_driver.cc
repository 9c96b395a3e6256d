// The tunnel as the host would run it, had it a command for it: no command of the plug-in
// makes the tunnel's action, so the tests run this binary in the plug-in's place. It takes
//   <type> <id> <app> [localport=<value>] ...
// where type is the action type ("lifecycleTunnel" or "tunnel-remote"), id the tunnel's id
// (the agent's service: echo, sink or source) and value an integer, or any other text to
// pass a text. Everything else is the plug-in's own road, in a run set up as the plug-in's.
#include <charconv>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "cli/cmdapp.h"
#include "host/plugin.h"
#include "main/plugin.h"
#include "resource/runscope.h"
#include "terminal/color.h"

namespace {

class TunnelDriver final : public host::Plugin {
 public:
  host::PluginMetadata GetMetadata() override { return entry::Metadata(); }

  int Run(host::CliConnection& connection, const std::vector<std::string>& args) override {
    const resource::RunScope run({.connection = &connection});
    return entry::RunCmdApp([&args] { return commandOf(args); });
  }

 private:
  static std::variant<cli::CmdApp, cli::Exit> commandOf(const std::vector<std::string>& args) {
    if (args.size() < 3) {
      std::cout << "usage: <type> <id> <app> [localport=<value>]\n";
      return cli::Exit{2};
    }
    cli::CmdApp app;
    app.CmdType = args[0];
    app.cmdName = args[1];
    app.TargetAppName = args[2];
    action::OptionMap options;
    for (std::size_t i = 3; i < args.size(); ++i) {
      std::string_view option = args[i];
      std::size_t equals = option.find('=');
      std::string name(option.substr(0, equals));
      std::string value(equals == std::string_view::npos ? "" : option.substr(equals + 1));
      std::int64_t number = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (error == std::errc() && end == value.data() + value.size() && !value.empty()) {
        options[name] = number;
      } else {
        options[name] = value;
      }
    }
    if (!options.empty()) app.flags = std::move(options);
    return app;
  }
};

}  // namespace

int main(int argc, char** argv) {
  terminal::InitColorSupport();
  TunnelDriver driver;
  int status = host::Start(argc, argv, driver, std::cout);
  std::cout.flush();
  return status;
}
