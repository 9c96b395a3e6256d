// Runs real binaries the way the host does, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// A child that runs in the background while the test goes on: argv[0] with argv, the
// environment changed by env, standard input from /dev/null, both outputs captured through
// pipes. It leads a process group of its own, so that everything it starts (a host and the
// plug-in that the host runs) can be signalled at once. A failure to start fails the
// current test; pid() is then -1 and Wait() gives status -1.
class Spawned {
 public:
  explicit Spawned(const std::vector<std::string>& argv, const Env& env = {});
  // Kills the group and reaps the child, unless Wait() has already reaped it.
  ~Spawned();
  Spawned(Spawned&& other) noexcept;
  Spawned& operator=(Spawned&&) = delete;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  // The child's process ID, which is also its group's.
  pid_t pid() const { return pid_; }

  // Reads both outputs until standard output holds text (anywhere in what was read so
  // far), standard output ends, or timeout passes; tells whether text arrived.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds timeout);
  // Reads whatever has arrived on either output, without waiting for more.
  void Drain() const;
  // What was read so far from standard output and from standard error, drained first.
  std::string Out() const;
  std::string Err() const;

  // Sends sig to every process of the child's group.
  void SignalGroup(int sig) const;
  // Reads both outputs to their end and reaps the child; after timeout the group is
  // killed (SIGKILL) and the current test fails. The outcome holds everything read since
  // the start; a second call gives the same outcome.
  Outcome Wait(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  // One poll of the open outputs for up to timeoutMs, then one read of each ready one;
  // tells whether anything was read or reached its end.
  bool Pump(int timeoutMs) const;
  void CloseOutputs() const;

  std::string command_;  // for messages
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  mutable int outFd_ = -1;
  mutable int errFd_ = -1;
  mutable std::string out_;
  mutable std::string err_;
};

// The direct children of the process pid, those of all its threads, in ascending order;
// empty when there are none or /proc cannot tell.
std::vector<pid_t> ChildPids(pid_t pid);
// How many file descriptors the process pid holds open; -1 when /proc cannot tell (the
// process is gone, for one).
int OpenDescriptors(pid_t pid);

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
  // -drop-call: the host closes the plug-in's connection, unanswered, whenever the plug-in
  // calls this RPC method (such as "CallCoreCommand").
  std::optional<std::string> dropCall{};
  // -usage-out: the plug-in's resource use as JSON, with "signal" when a signal ended it
  // (the host's own exit status is then 1).
  std::optional<std::filesystem::path> usageOut{};
  // Further switches of the host, as written, before the mode (such as {"-poll-interval",
  // "200ms"}).
  std::vector<std::string> flags{};
  Env env;  // for the host, inherited by the plug-in
};

// The command line `cfhost [flags] <mode> [args...]` for options, for a test that starts it
// in a way of its own (on a terminal, say).
std::vector<std::string> HostCommand(const HostOptions& options, const std::string& mode,
                                     const std::vector<std::string>& args = {});

// A run on a pseudo-terminal of 120 columns and 40 lines, as a user at a terminal starts it:
// the child leads a session of its own whose controlling terminal that is, with standard
// input, output and error on it; so typing Ctrl-C ("\x03") makes the terminal echo "^C" and
// send SIGINT to the child's process group, as it does for a user.
struct TerminalRun {
  struct Piece {
    double seconds;     // since the start, when the piece was read from the terminal
    std::string bytes;  // as the terminal showed them: line ends as "\r\n"
  };
  int status = -1;  // exit status; 128+N when killed by signal N
  std::vector<Piece> pieces;

  std::string Shown() const;  // every piece, in order
  // The time at which text had been shown whole; -1 when it never was.
  double ShownAt(std::string_view text) const;
};
// Something typed at the terminal once `after` has been shown (empty: at once).
struct Keystroke {
  std::string after;
  std::string type;
};
TerminalRun RunOnTerminal(const std::vector<std::string>& argv, const Env& env = {},
                          const std::vector<Keystroke>& keys = {},
                          std::chrono::seconds timeout = std::chrono::seconds(60));

// Runs `cfhost [flags] <mode> [args...]` (mode: metadata, run or uninstall).
Outcome RunHost(const HostOptions& options, const std::string& mode,
                const std::vector<std::string>& args = {});
// Starts the same command in the background, for a plug-in that runs until it is told to
// stop (SignalGroup reaches the host and the plug-in alike).
Spawned StartHost(const HostOptions& options, const std::string& mode,
                  const std::vector<std::string>& args = {});

// Reads the -record file: one JSON object per line, returned as the raw lines.
std::vector<std::string> RecordedCalls(const std::filesystem::path& record);

}  // namespace e2e
