// The plug-in start-up and the host connection, against Go's net/rpc serving the host's
// plug-in service (gobpeer serve).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/gob.h"
#include "host/plugin.h"
#include "host/rpc.h"
#include "host_peer.h"

namespace {

namespace fs = std::filesystem;
using host_test::LocalPort;
using host_test::PeerServer;
using Lines = std::vector<std::string>;

// The metadata that gobpeer expects (its "metadata" case).
host::PluginMetadata ExpectedMetadata() {
  // The odd entries exercise the encoding: a usage with no options, a command with neither alias
  // nor help, a non-ASCII option name, and a help text with a zero byte inside. That text needs
  // its length, 10 + 1 + 7 = 18, because a plain literal would stop at the zero. The option name
  // is split in two literals because the c of "code" is a hex digit and would otherwise join the
  // \xaf escape.
  return host::PluginMetadata{
      "tarnwick",
      host::VersionType{1, 1, 0},
      {
          host::Command{"mode", "m", "Show or switch the mode",
                        host::Usage{"cf mode APP [normal|dev]",
                                    {{"f", "force"},
                                     {"log-level", "Set the log level"},
                                     {"\xc3\xbcn\xc3\xaf"
                                      "code",
                                      std::string("text with \0 inside", 18)},
                                     {"empty-help", ""}}}},
          host::Command{"bare", "", "", {}},
          host::Command{"status", "", "Show the status", host::Usage{"cf status APP", {}}},
      }};
}

// A plug-in whose run is a test's callback; the status is 7 so that its passing-on shows.
class TestPlugin final : public host::Plugin {
 public:
  // Open to change before Start, so that a test can announce another name.
  host::PluginMetadata metadata = ExpectedMetadata();
  // May stay empty; Run then only records its arguments.
  std::function<void(host::CliConnection&)> run;
  std::vector<Lines> runs;  // the args of each Run

  host::PluginMetadata GetMetadata() override { return metadata; }
  int Run(host::CliConnection& connection, const Lines& args) override {
    runs.push_back(args);
    if (run) run(connection);
    return 7;
  }
};

// Calls the plug-in's entry point as main would, with "probe" as the program name, so args begin
// at argv[1]. What the start-up prints replaces the old content of out.
int Start(const Lines& args, host::Plugin& plugin, std::string& out) {
  std::vector<const char*> argv{"probe"};
  // These pointers borrow from args, which outlives the call below.
  for (const auto& a : args)
    argv.push_back(a.c_str());
  std::ostringstream stream;
  int status = host::Start(static_cast<int>(argv.size()), argv.data(), plugin, stream);
  out = stream.str();
  return status;
}

std::string SelfPath() {
  char self[4096] = {};
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// A copy of this binary that ByHandNamesWhatToInstall starts with this variable set prints
// what the by-hand start-up says there, and ends before any test runs.
constexpr const char* kByHandCopy = "TARNWICK_TEST_BY_HAND_COPY";
// Works as the initialiser of a namespace-scope variable, which runs before main hands over to the
// test framework. In an ordinary run the variable is unset and this is just false.
[[maybe_unused]] const bool kIsByHandCopy = [] {
  if (std::getenv(kByHandCopy) == nullptr) return false;
  TestPlugin plugin;
  std::string out;
  const int status = Start({"--help"}, plugin, out);
  std::fputs(out.c_str(), stdout);
  // _Exit flushes no stdio buffers, so without this the line could be lost when standard output is
  // a pipe.
  std::fflush(stdout);
  std::_Exit(status);
}();

// The calls that the host received, in order.
Lines Calls(const std::string& port) {
  // Asks over a connection of its own. A failure comes back as a one-element list holding the
  // error message, so the caller's comparison fails and shows the reason.
  auto client = host::RpcClient::Dial(port);
  if (!client) return {client.error().message()};
  host::GobTypeSet set;
  auto calls = (*client)->Call("Peer.Calls", host::GobType::Bool(), host::GobValue::Bool(true),
                               set.Slice(host::GobType::String()));
  if (!calls) return {calls.error().message()};
  Lines out;
  for (const auto& item : calls->items())
    out.push_back(item.AsString());
  return out;
}

// Goes through an accepted, a refused and an unexpected name, with a new server for each so that
// the recorded calls start empty. SendMetadata must never reach the plug-in's Run.
TEST(PluginTest, SendsMetadataAndExitsWithTheHostsAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"tarnwick", 0, ""},
      {"refuse", 1, ""},
      {"other", 1, "unexpected metadata main.PluginMetadata{Name:\"other\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerServer peer;
    TestPlugin plugin;
    plugin.metadata.Name = c.name;
    std::string out;
    EXPECT_EQ(Start({peer.port(), "SendMetadata"}, plugin, out), c.status);
    // Compares only as many characters as the case gives, so the case can list just the start of a
    // long message.
    EXPECT_EQ(out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(out.empty() || out.back() == '\n', true);
    EXPECT_TRUE(plugin.runs.empty());
    EXPECT_EQ(Calls(peer.port()), Lines{"SetPluginMetadata " + c.name});
  }
}

// A host that listens only after `late`, so that the ping's first tries are refused. It
// serves the connections one at a time, in the order they come, answers the first request
// on each with true, and keeps what arrived on each until Finish.
class LateHost {
 public:
  // The socket is bound before the thread starts, so port() is valid at once, while connections
  // are refused until the thread calls listen.
  explicit LateHost(std::chrono::milliseconds late) : socket_(/*listen=*/false) {
    thread_ = std::thread([this, late] {
      std::this_thread::sleep_for(late);
      if (::listen(socket_.fd(), 8) != 0) return;
      pollfd waiting{socket_.fd(), POLLIN, 0};
      // The 50 ms timeout lets the loop notice finished_ while no connection comes. Once it is set
      // the timeout is 0: connections already queued are still taken one by one, and the first
      // poll that finds none ends the thread.
      while (::poll(&waiting, 1, finished_ ? 0 : 50) >= 0) {
        if ((waiting.revents & POLLIN) == 0) {
          if (finished_) return;
          continue;
        }
        const int fd = ::accept(socket_.fd(), nullptr, nullptr);
        if (fd < 0) return;
        // Serve returns only when the peer closes, fails or stays silent for 5 seconds, so a
        // second connection waits in the backlog until then. received_ needs no lock, as Finish
        // reads it after joining this thread.
        received_.push_back(Serve(fd));
        ::close(fd);
      }
    });
  }
  ~LateHost() { Finish(); }
  LateHost(const LateHost&) = delete;
  LateHost& operator=(const LateHost&) = delete;

  const std::string& port() const { return socket_.port(); }
  // Takes the connections still waiting to be accepted, then stops; returns what arrived on
  // each connection.
  const std::vector<std::string>& Finish() {
    // The flag must be set before the join, or the thread would go on polling and the join would
    // not return. A second call, such as the destructor's after a test's own, finds nothing to
    // join and returns the same list.
    finished_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Reads until the plug-in closes the connection, answering its first request.
  static std::string Serve(int fd) {
    std::string in;
    std::array<char, 4096> buf{};
    pollfd readable{fd, POLLIN, 0};
    // Five seconds of silence also end the connection, so a plug-in that never closes it cannot
    // hang the test.
    while (::poll(&readable, 1, 5000) == 1) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      // True only for the first chunk, since the append comes after this check; later chunks get
      // no answer.
      if (in.empty()) {
        const std::string answer = Answer();
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      in.append(buf.data(), static_cast<size_t>(n));
    }
    return in;
  }

  // net/rpc's answer true to call 0.
  static std::string Answer() {
    // A net/rpc reply is a Response header followed by the body. Seq and Error are left out of the
    // header because gob omits zero fields: the reader takes them as call 0 and no error.
    host::GobTypeSet set;
    const host::GobType& response =
        set.Struct("Response", {{"ServiceMethod", &host::GobType::String()},
                                {"Seq", &host::GobType::Uint()},
                                {"Error", &host::GobType::String()}});
    host::GobEncoder enc;
    return *enc.Encode(
               response,
               host::GobValue::Struct(
                   {{"ServiceMethod", host::GobValue::String("CliRpcCmd.SetPluginMetadata")}})) +
           *enc.Encode(host::GobType::Bool(), host::GobValue::Bool(true));
  }

  LocalPort socket_;
  // Written by the test's thread and read by the serving one, hence atomic.
  std::atomic<bool> finished_ = false;
  std::vector<std::string> received_;
  // Started in the constructor's body, when the members it uses already exist, and joined by the
  // destructor before they go.
  std::thread thread_;
};

// The ping tries again while the host is not yet listening, and the connection that answers
// it carries the metadata: one connection in all.
TEST(PluginTest, TheMetadataGoesOverThePingsConnection) {
  LateHost host(std::chrono::milliseconds(300));
  TestPlugin plugin;
  std::string out;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Start({host.port(), "SendMetadata"}, plugin, out), 0) << out;
  const auto took = std::chrono::steady_clock::now() - begin;
  // Finish joins the serving thread, so the list is complete and no longer changes when it is
  // examined.
  const std::vector<std::string>& received = host.Finish();
  ASSERT_EQ(received.size(), 1u) << "connections";
  // Gob carries strings as plain bytes, so the method name can be searched for in the raw stream.
  EXPECT_NE(received[0].find("CliRpcCmd.SetPluginMetadata"), std::string::npos);
  // With listening starting at 300 ms, the tries at 0 and 200 ms are refused and the one at 400 ms
  // is the first that can succeed.
  EXPECT_GE(took, std::chrono::milliseconds(400)) << "refused twice, 200 ms apart";
}

TEST(PluginTest, RunsTheCommandWithTheWordsAfterThePort) {
  PeerServer peer;
  TestPlugin plugin;
  std::string out;
  EXPECT_EQ(Start({peer.port(), "mode", "myapp", "dev"}, plugin, out), 7);
  // A port with no words after it still runs the plug-in, with empty args.
  EXPECT_EQ(Start({peer.port()}, plugin, out), 7);
  // SendMetadata asks for the metadata only when it is the sole word after the port; with another
  // word it is an ordinary command.
  EXPECT_EQ(Start({peer.port(), "SendMetadata", "extra"}, plugin, out), 7);
  EXPECT_EQ(out, "");
  EXPECT_EQ(plugin.runs,
            (std::vector<Lines>{{"mode", "myapp", "dev"}, {}, {"SendMetadata", "extra"}}));
  EXPECT_EQ(Calls(peer.port()), Lines{}) << "a run makes no calls of its own";
}

TEST(PluginTest, CoreCommandsWithoutTerminalOutput) {
  // Leading spaces, a non-ASCII character and the final newline show that the host's error text
  // arrives unaltered.
  const std::string text = "  Server error, status code: 400 \xe2\x9c\x97\n";
  struct Case {
    Lines args;
    base::Result<Lines> result;
    std::string output_call;  // the GetOutputAndReset call, if made
  };
  // The output is fetched even after a failed command, and the flag in that call tells whether the
  // command succeeded. In the lose-output case the command itself succeeds, so the flag is true
  // and the error comes from the fetch.
  const Case cases[] = {
      {{"echo", "line 1", "", "line 3"}, Lines{"line 1", "", "line 3"}, "GetOutputAndReset true"},
      {{"echo"}, Lines{}, "GetOutputAndReset true"},
      {{"fail", "some output"},
       base::Error("Error executing cli core command"),
       "GetOutputAndReset false"},
      {{"rpc-error", text}, base::Error(text), "GetOutputAndReset false"},
      {{"set-env"},
       base::Error("'set-env' is not a registered command. See 'cf help -a'"),
       "GetOutputAndReset false"},
      {{"lose-output"},
       base::Error("something completely unexpected happened"),
       "GetOutputAndReset true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    PeerServer peer;
    TestPlugin plugin;
    // Stays empty if the callback never runs, which keeps that apart from a command that returned
    // an error.
    std::optional<base::Result<Lines>> got;
    plugin.run = [&](host::CliConnection& connection) {
      got = connection.CliCommandWithoutTerminalOutput(c.args);
    };
    std::string out;
    EXPECT_EQ(Start({peer.port(), "cmd"}, plugin, out), 7);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->ok(), c.result.ok()) << (got->ok() ? "" : got->error().message());
    if (c.result.ok()) {
      EXPECT_EQ(got->value(), c.result.value());
    } else {
      EXPECT_EQ(got->error().message(), c.result.error().message());
    }
    Lines calls = Calls(peer.port());
    // An assertion rather than an expectation, because the lines below index all three entries.
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "DisableTerminalOutput true");
    // 16 is the length of "CallCoreCommand " with its space; the arguments that follow are not
    // compared.
    EXPECT_EQ(calls[1].substr(0, 16), "CallCoreCommand ");
    EXPECT_EQ(calls[2], c.output_call);
  }
}

TEST(PluginTest, CoreCommandStopsWhenTheHostRefusesToDisableOutput) {
  PeerServer peer({"-disable-error", "terminal output stays"});
  TestPlugin plugin;
  std::optional<base::Result<Lines>> got;
  plugin.run = [&](host::CliConnection& connection) {
    got = connection.CliCommandWithoutTerminalOutput({"echo", "x"});
  };
  std::string out;
  Start({peer.port(), "cmd"}, plugin, out);
  ASSERT_TRUE(got.has_value() && !got->ok());
  EXPECT_EQ(got->error().message(), "terminal output stays");
  // The single entry shows that neither the core command nor the output fetch was sent after the
  // refusal.
  EXPECT_EQ(Calls(peer.port()), Lines{"DisableTerminalOutput true"});
}

TEST(PluginTest, CoreCommandWhenTheHostHasGone) {
  // Nothing calls accept: the kernel completes the ping's connection from the listen backlog,
  // which is enough for the start-up to go on to Run.
  LocalPort host(/*listen=*/true);  // accepts the start-up's ping, then goes away
  TestPlugin plugin;
  std::optional<base::Result<Lines>> got;
  plugin.run = [&](host::CliConnection& connection) {
    // Closing the listening socket makes the port refuse, so the dial made for the command fails
    // with the message expected below.
    host.Close();
    got = connection.CliCommandWithoutTerminalOutput({"echo"});
  };
  std::string out;
  Start({host.port(), "cmd"}, plugin, out);
  ASSERT_TRUE(got.has_value() && !got->ok());
  EXPECT_EQ(got->error().message(), std::string(host::kChannelFailure) + "dial tcp 127.0.0.1:" +
                                        host.port() + ": connect: connection refused");
}

TEST(PluginTest, StartUpFailures) {
  TestPlugin plugin;
  std::string out;

  LocalPort refused(/*listen=*/false);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Start({refused.port(), "SendMetadata"}, plugin, out), 1);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(out, std::string(host::kChannelFailure) + "dial tcp 127.0.0.1:" + refused.port() +
                     ": connect: connection refused\n");
  // Five attempts have four pauses between them, 4 x 200 = 800 ms; the bound leaves 50 ms of
  // slack.
  EXPECT_GE(took, std::chrono::milliseconds(750)) << "five attempts, 200 ms apart";
  EXPECT_LT(took, std::chrono::milliseconds(3000));

  // Run by hand: the same one line, whatever follows, naming the version and the install
  // command; the version alone when asked for. This binary lies in the build folder
  // (<build>/tests/unit_host), so the line names the stripped copy that the build installs.
  const std::string self = SelfPath();
  // Two steps up from <build>/tests/unit_host give <build>; the check for CMakeCache.txt confirms
  // that layout before the expected text is built on it.
  const std::string build = fs::path(self).parent_path().parent_path().string();
  ASSERT_TRUE(fs::exists(build + "/CMakeCache.txt")) << build;
  const std::string byHand =
      "tarnwick 1.1.0 is a cf plug-in and does not run on its own: "
      "install it with `cf install-plugin ~/.local/libexec/tarnwick/tarnwick`, the stripped "
      "copy that `cmake --install " +
      build + " --strip --component plugin --prefix ~/.local` makes of this build's binary (" +
      self + ").\n";
  // None of these counts as a start by the host: 70000 is above the highest port, 65535, even with
  // SendMetadata after it, and --version followed by another word is no longer a request for the
  // version.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"--version", "x"},
                                        {"not-a-port", "cmd"},
                                        {"70000", "SendMetadata"}}) {
    std::string first;
    EXPECT_EQ(Start(args, plugin, first), 1) << args[0];
    EXPECT_EQ(first, byHand) << args[0];
  }
  EXPECT_EQ(Start({}, plugin, out), 1);
  EXPECT_EQ(out, byHand);
  for (const char* word : {"--version", "-v"}) {
    EXPECT_EQ(Start({word}, plugin, out), 0) << word;
    EXPECT_EQ(out, "tarnwick 1.1.0\n") << word;
  }
  EXPECT_TRUE(plugin.runs.empty());
}

// Outside a build folder, the line names the binary itself once it is stripped, and names
// the stripped copy to make while it still carries its debugging information.
TEST(PluginTest, ByHandNamesWhatToInstall) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("by-hand." + std::to_string(::getpid()));
  // A CMakeCache.txt in a folder above would make the copies look like part of a build and change
  // the line they print, so the test is skipped then.
  for (fs::path up = dir.parent_path(); up != up.root_path(); up = up.parent_path())
    if (fs::exists(up / "CMakeCache.txt"))
      GTEST_SKIP() << "the temporary folder is in a build folder";
  fs::create_directories(dir);
  const std::string self = SelfPath();
  const std::string stripped = (dir / "stripped").string();
  const std::string unstripped = (dir / "unstripped").string();
  // Writes the stripped result to a new file and leaves the running binary as it is.
  ASSERT_EQ(std::system(("strip -o '" + stripped + "' '" + self + "'").c_str()), 0);
  fs::copy_file(self, unstripped);
  const std::string head = "tarnwick 1.1.0 is a cf plug-in and does not run on its own: ";
  const struct {
    std::string binary;
    std::string line;
  } cases[] = {
      {stripped, head + "install it with `cf install-plugin " + stripped + "`.\n"},
      {unstripped, head + "install it with `cf install-plugin " + unstripped +
                       ".stripped`, the copy without debugging information that `strip -o " +
                       unstripped + ".stripped " + unstripped + "` makes.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    // The assignment before the command sets the variable for the copy alone, not for this
    // process.
    FILE* copy = ::popen((std::string(kByHandCopy) + "=1 '" + c.binary + "'").c_str(), "r");
    ASSERT_NE(copy, nullptr);
    std::string out;
    char chunk[512];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, copy)) > 0;)
      out.append(chunk, n);
    const int status = ::pclose(copy);
    // 1 is the status of the by-hand start-up, which the copy passes on as its exit code; a copy
    // that went on to run tests would also print more than the one line.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(out, c.line);
  }
  fs::remove_all(dir);
}

}  // namespace
