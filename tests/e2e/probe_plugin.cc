// A minimal plug-in for the end-to-end tests of the host module: it registers one
// command and runs core commands of the host on request.
#include <iostream>

#include "host/plugin.h"

namespace {

class Probe final : public host::Plugin {
 public:
  host::PluginMetadata GetMetadata() override {
    return host::PluginMetadata{
        "probe",
        host::VersionType{0, 0, 1},
        {host::Command{"core", "", "runs core commands", host::Usage{"probe core <args...>", {}}}}};
  }

  int Run(host::CliConnection& connection, const std::vector<std::string>& args) override {
    if (args.empty() || args[0] != "core") {
      std::cout << "unknown\n";
      return 2;
    }
    auto lines = connection.CliCommandWithoutTerminalOutput({args.begin() + 1, args.end()});
    if (!lines) {
      std::cout << "error: " << lines.error().message() << '\n';
      return 1;
    }
    for (const std::string& line : *lines)
      std::cout << "out: " << line << '\n';
    std::cout << "ok\n";
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Probe probe;
  return host::Start(argc, argv, probe, std::cout);
}
