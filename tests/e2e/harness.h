// Runs real binaries the way the host does, for the end-to-end tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Outcome {
  int status = -1;  // exit status; 128+N when killed by signal N
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Environment changes for a child: a value sets the variable, nullopt removes it. Every
// other variable is inherited.
using Env = std::map<std::string, std::optional<std::string>>;

// Runs argv[0] with argv, the environment changed by env, standard input from /dev/null,
// and captures both outputs. Kills the child (and fails the current test) after timeout.
Outcome RunProcess(const std::vector<std::string>& argv, const Env& env = {},
                   std::chrono::seconds timeout = std::chrono::seconds(60));

// A fresh directory below the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes content to path()/name and returns the full path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);

// The sandbox host (`cfhost`), which serves the host's plug-in RPC interface with Go's
// net/rpc as `cf` does and runs the plug-in binary.
struct HostOptions {
  std::string plugin = TARNWICK_BINARY;              // -plugin
  std::optional<std::filesystem::path> script;       // -script: answers to core commands (JSON)
  std::optional<std::filesystem::path> record;       // -record: one JSON line per RPC call
  std::optional<std::filesystem::path> metadataOut;  // -metadata-out
  bool refuse = false;                               // -refuse: a port on which nothing listens
  // -platform: the sandbox platform's plain URL (Platform::plainUrl()). Core commands
  // without a script entry then change its applications: set-env, unset-env, restart.
  std::optional<std::string> platform{};
  Env env;  // for the host, inherited by the plug-in
};

// Runs `cfhost [flags] <mode> [args...]` (mode: metadata, run or uninstall).
Outcome RunHost(const HostOptions& options, const std::string& mode,
                const std::vector<std::string>& args = {});

// Reads the -record file: one JSON object per line, returned as the raw lines.
std::vector<std::string> RecordedCalls(const std::filesystem::path& record);

}  // namespace e2e
