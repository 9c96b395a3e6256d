// What the host's configuration and terminal change, through the sandbox host as cf runs the
// plug-in: the metadata is stored without colour even when the plug-in runs on a terminal;
// `cf config --color` (ColorEnabled) decides the colours of a run between CF_COLOR and the
// terminal; `cf api --skip-ssl-validation` (SSLDisabled) lets the requests and the tunnel
// reach a platform whose certificates the machine does not trust, over TLS all the same.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "actions_fixture.h"
#include "harness.h"
#include "platform.h"

extern char** environ;

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kSslLine =
    "The cf configuration says SSLDisabled: the platform's certificates are not verified "
    "(cf api --skip-ssl-validation)\n";
const std::string kPlainStatus =
    "Showing status of app myapp in org org / space dev...\n"
    "The application is started in dev mode, and the runtime is "
    "running\n";
const std::string kColouredStatus =
    "Showing status of app " + Entity("myapp") + " in org " + Entity("org") + " / space " +
    Entity("dev") + "...\nThe application is " + Entity("started") + " in " + Entity("dev") +
    " mode, and the runtime is " + Entity("running") + "\n";
const std::string kPlainModeHelp =
    "Show the application mode and runtime status, change the mode to dev or normal";

// What a terminal showed: its bytes exactly (the terminal is raw: no CR added before LF).
struct Screen {
  int status = -1;
  std::string bytes;
};

// Runs `cfhost <flags> <mode> <args>` as options describe it (plugin, script, record,
// metadataOut, platform, env) with a raw terminal for standard input, output and error,
// which the plug-in inherits as it does under cf in a terminal. Kills it after timeout.
Screen RunHostOnTerminal(const HostOptions& options, const std::string& mode,
                         const Lines& args = {}, std::chrono::seconds timeout = 60s) {
  Lines argv{CFHOST_BINARY, "-plugin", options.plugin};
  if (options.script) argv.insert(argv.end(), {"-script", options.script->string()});
  if (options.record) argv.insert(argv.end(), {"-record", options.record->string()});
  if (options.metadataOut)
    argv.insert(argv.end(), {"-metadata-out", options.metadataOut->string()});
  if (options.platform) argv.insert(argv.end(), {"-platform", *options.platform});
  argv.push_back(mode);
  argv.insert(argv.end(), args.begin(), args.end());

  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (auto eq = text.find('='); eq != std::string::npos)
      vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  Lines environment;
  for (const auto& [name, value] : vars)
    environment.push_back(name + "=" + value);
  std::vector<char*> argp, envp;
  for (auto& arg : argv)
    argp.push_back(arg.data());
  argp.push_back(nullptr);
  for (auto& var : environment)
    envp.push_back(var.data());
  envp.push_back(nullptr);

  termios raw{};
  ::cfmakeraw(&raw);
  winsize size{24, 120, 0, 0};
  int controller = -1;
  Screen screen;
  const pid_t pid = ::forkpty(&controller, nullptr, &raw, &size);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return screen;
  }
  if (pid == 0) {
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{controller, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "still running after " << timeout.count() << " s: " << screen.bytes;
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(controller, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: every holder of the terminal has closed it
    screen.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(controller);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  screen.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return screen;
}

class HostConfig : public ActionsTest {
 protected:
  // What the host's file says beyond Prepare's login and target.
  struct Settings {
    std::optional<std::string> target = std::nullopt;  // Prepare's plain URL when unset
    bool sslDisabled = false;
    std::string colorEnabled = "";
  };

  // A run against platform as Prepare sets it up, with settings in the host's file and env
  // on top.
  Prepared PrepareWith(const Platform& platform, const Settings& settings, const Env& env,
                       const std::filesystem::path& traceFile) {
    Prepared prepared = Prepare(platform, traceFile, env);
    CfConfig config{settings.target.value_or(platform.plainUrl()), kActionToken, "org", "s-1",
                    "dev"};
    config.sslDisabled = settings.sslDisabled;
    config.colorEnabled = settings.colorEnabled;
    WriteCfHome(dir, config);
    return prepared;
  }

  // `cf mode myapp` on a terminal (onTerminal) or into a pipe; the trace goes to a file.
  struct Shown {
    int status = -1;
    std::string out;  // standard output, or everything the terminal showed
    std::string trace;
  };
  Shown Status(const Platform& platform, const Settings& settings, const Env& env,
               bool onTerminal) {
    const std::string n = NextRun();
    const auto traceFile = dir.path() / ("trace" + n);
    Prepared prepared = PrepareWith(platform, settings, env, traceFile);
    if (!onTerminal) {
      HostRun run = RunPlugin(n, prepared.options, prepared.script, {"mode", "myapp"});
      EXPECT_EQ(run.outcome.err, "");
      return {run.outcome.status, run.outcome.out, ReadIfThere(traceFile)};
    }
    prepared.options.script = dir.Write("script" + n + ".json", prepared.script.dump());
    Screen screen = RunHostOnTerminal(prepared.options, "run", {"mode", "myapp"});
    return {screen.status, screen.bytes, ReadIfThere(traceFile)};
  }
};

// Installed from a terminal, the plug-in still sends plain texts, which the host stores and
// prints later wherever its output goes; CF_COLOR=true does not colour them either. The
// same terminal does get colour from the plug-in's own help.
TEST_F(HostConfig, MetadataIsPlainOnATerminalAndWithColourForced) {
  HostOptions options;
  options.env = {{"CF_COLOR", std::nullopt},
                 {"CF_HOME", dir.path().string()},
                 {"HOME", dir.path().string()},
                 {"CF_TRACE", std::nullopt}};
  struct Row {
    const char* name;
    bool onTerminal;
    std::optional<std::string> cfColor;
  };
  for (const Row& row :
       {Row{"terminal", true, std::nullopt}, Row{"terminal, CF_COLOR=true", true, "true"},
        Row{"pipe, CF_COLOR=true", false, "true"}}) {
    SCOPED_TRACE(row.name);
    options.env["CF_COLOR"] = row.cfColor;
    options.metadataOut = dir.path() / (std::string("metadata-") + NextRun() + ".json");
    const int status = row.onTerminal ? RunHostOnTerminal(options, "metadata").status
                                      : RunHost(options, "metadata").status;
    ASSERT_EQ(status, 0);
    const std::string stored = ReadFile(*options.metadataOut);
    EXPECT_EQ(stored.find("\\u001b"), std::string::npos) << stored;
    EXPECT_EQ(stored.find('\x1b'), std::string::npos) << stored;
    const auto metadata = nlohmann::json::parse(stored);
    ASSERT_EQ(metadata["Commands"].size(), 15u);
    EXPECT_EQ(metadata["Commands"][0]["HelpText"], kPlainModeHelp);
  }

  options.env["CF_COLOR"] = std::nullopt;
  options.metadataOut.reset();
  const Screen help = RunHostOnTerminal(options, "run", {"mode"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.bytes.find("change the mode to \x1b[1;38mdev\x1b[0m or \x1b[1;38mnormal\x1b[0m"),
            std::string::npos)
      << help.bytes;
}

// cf's order: CF_COLOR when "true" or "false", then ColorEnabled, then the terminal.
TEST_F(HostConfig, ColorEnabledDecidesBetweenCfColorAndTheTerminal) {
  Platform platform(State(App("STARTED", "dev")));
  struct Row {
    const char* name;
    std::string colorEnabled;
    std::optional<std::string> cfColor;
    bool onTerminal;
    bool coloured;
  };
  for (const Row& row : {
           Row{"false on a terminal", "false", std::nullopt, true, false},
           Row{"true into a pipe", "true", std::nullopt, false, true},
           Row{"CF_COLOR=true beats false", "false", "true", true, true},
           Row{"CF_COLOR=false beats true", "true", "false", false, false},
           Row{"unset: the terminal decides", "", std::nullopt, true, true},
       }) {
    SCOPED_TRACE(row.name);
    Shown shown = Status(platform, Settings{.colorEnabled = row.colorEnabled},
                         {{"CF_COLOR", row.cfColor}}, row.onTerminal);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, row.coloured ? kColouredStatus : kPlainStatus);
  }
}

// A platform whose certificates come from an authority that nobody trusts: with SSLDisabled
// the Cloud Controller and the agent answer over HTTPS, and the trace says why; without it
// the run fails on the first certificate, as it always did, before anything is served.
// SKIP_SSL keeps its own meaning beside it: plain HTTP.
TEST_F(HostConfig, SslDisabledSkipsVerificationButKeepsHttps) {
  enum class Ends { kSucceeding, kFailingBeforeTheAction, kFailingInTheAction };
  struct Row {
    const char* name;
    bool controllerTls;  // the Cloud Controller over HTTPS (else plain)
    bool agentTls;
    bool sslDisabled;
    bool skipSsl;
    Ends ends;
  };
  for (const Row& row : {
           Row{"both untrusted, SSLDisabled", true, true, true, false, Ends::kSucceeding},
           Row{"controller untrusted", true, true, false, false, Ends::kFailingBeforeTheAction},
           Row{"agent untrusted", false, true, false, false, Ends::kFailingInTheAction},
           Row{"agent untrusted, SSLDisabled", false, true, true, false, Ends::kSucceeding},
           Row{"SKIP_SSL beside SSLDisabled", false, false, true, true, Ends::kSucceeding},
       }) {
    SCOPED_TRACE(row.name);
    PlatformApp app = App("STARTED", "dev");
    app.agentTls = row.agentTls;
    PlatformState state = State(app);
    state.tlsFault = "unknown-ca";
    Platform platform(state);
    const std::string plainPort = platform.plainUrl().substr(platform.plainUrl().rfind(':') + 1);
    Settings settings{.sslDisabled = row.sslDisabled};
    // With SKIP_SSL an https target is sent plain: to the plain port.
    settings.target = row.skipSsl         ? "https://localhost:" + plainPort
                      : row.controllerTls ? platform.httpsUrl()
                                          : platform.plainUrl();
    Env env;
    if (row.skipSsl) env["SKIP_SSL"] = "true";
    Shown shown = Status(platform, settings, env, false);

    const auto requests = platform.Requests();
    switch (row.ends) {
      case Ends::kSucceeding:
        EXPECT_EQ(shown.status, 0);
        EXPECT_EQ(shown.out, kPlainStatus);
        EXPECT_EQ(platform.AgentRequests().size(), 1u);
        break;
      case Ends::kFailingBeforeTheAction:
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(shown.out, "Failed\n");
        EXPECT_TRUE(requests.empty());
        break;
      case Ends::kFailingInTheAction:
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(shown.out, StatusHeading() + "Failed\n");
        EXPECT_TRUE(platform.AgentRequests().empty());
        break;
    }
    if (row.ends != Ends::kSucceeding) {
      const auto error = shown.trace.find(kErrorLine);
      ASSERT_NE(error, std::string::npos) << shown.trace;
      EXPECT_NE(shown.trace.find("certificate", error), std::string::npos) << shown.trace;
    }
    // The controller's requests went where the target and SKIP_SSL send them, never plain
    // to an https target that SKIP_SSL leaves alone.
    const std::string listener = row.controllerTls && !row.skipSsl ? "https" : "http";
    for (const auto& request : requests) {
      if (request.listener != "agent") {
        EXPECT_EQ(request.listener, listener) << request.path;
      }
    }
    std::size_t lines = 0;
    for (auto at = shown.trace.find(kSslLine); at != std::string::npos;
         at = shown.trace.find(kSslLine, at + 1))
      ++lines;
    EXPECT_EQ(lines, row.sslDisabled ? 1u : 0u) << shown.trace;
  }
}

// The tunnel's TLS follows SSLDisabled too: an agent with an untrusted certificate carries
// the local program's bytes there and back.
TEST_F(HostConfig, SslDisabledTunnelReachesAnUntrustedAgent) {
  PlatformApp app = App("STARTED", "dev");
  app.agentTls = true;
  PlatformState state = State(app);
  state.tlsFault = "unknown-ca";
  Platform platform(state);
  const std::string n = NextRun();
  const auto traceFile = dir.path() / ("trace" + n);
  Prepared prepared = PrepareWith(platform, Settings{.sslDisabled = true}, {}, traceFile);
  prepared.options.plugin = TUNNEL_DRIVER_BINARY;
  prepared.options.script = dir.Write("script" + n + ".json", prepared.script.dump());
  Spawned host =
      StartHost(prepared.options, "run", {"lifecycleTunnel", "echo", "myapp", "localport=0"});
  const std::string listening = "The local server is listening on 127.0.0.1:";
  ASSERT_TRUE(host.WaitForOutput(listening, 20s)) << host.Out() << host.Err();
  const std::string out = host.Out();
  const int port = std::stoi(out.substr(out.find(listening) + listening.size()));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  const std::string bytes = "through an unverified TLS tunnel";
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  std::string echoed;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (echoed.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1) continue;
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    echoed.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  EXPECT_EQ(echoed, bytes);
  const auto records = platform.AwaitTunnels(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["toService"], bytes.size());
  EXPECT_NE(host.Out().find("Tunnel created to wss://" + platform.AgentRoute("myapp")),
            std::string::npos)
      << host.Out();
  EXPECT_NE(ReadIfThere(traceFile).find(kSslLine), std::string::npos);
}

}  // namespace
}  // namespace e2e
