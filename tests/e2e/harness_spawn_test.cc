// The harness's background child (Spawned), on plain shell children: its output, its
// process group, its end and what it leaves behind. And the platform's tunnel records and
// counts as the harness reads them, driven by hand over TCP without a plug-in.
#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform.h"

namespace {

using namespace std::chrono_literals;
using e2e::Spawned;

// Whether pid has ended: gone, or a zombie that its new parent has yet to reap.
bool Ended(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH means it is
  // gone; a failure such as EPERM still means a live process, so it counts as not ended.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one that closes it. In "123 (sleep) Z 1" the state letter is two characters after it. An
  // empty or short line means the process went away between the probe and the read, and that
  // counts as ended.
  const auto name = line.rfind(')');
  return name == std::string::npos || line.size() < name + 3 || line[name + 2] == 'Z' ||
         line[name + 2] == 'X';
}

// Polls every 10 ms, because waitpid works only for the caller's own children and the PIDs passed
// here belong to grandchildren. Ended is asked before the clock, so even a zero limit gets one
// look.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A shell that starts a sleeping child of its own, reports its PID, and waits for it: a
// host and its plug-in, in small.
struct Family {
  // A non-interactive shell leaves its background job in its own process group, so a signal to the
  // group reaches the sleep too. The final wait keeps the shell alive as long as the sleep runs.
  Spawned shell{{"/bin/sh", "-c", "sleep 30 & echo \"grandchild $! started\"; wait"}};
  pid_t grandchild = -1;

  // Waits for the newline after "started" so that the whole PID has arrived before it is parsed.
  // ASSERT macros return from the function and cannot be used in a constructor; if the line never
  // comes, grandchild stays -1, and the tests must check for that before they use it. To kill(),
  // -1 is not one process but every process it may signal.
  Family() {
    EXPECT_TRUE(shell.WaitForOutput(" started\n", 10s)) << shell.Err();
    std::sscanf(shell.Out().c_str(), "grandchild %d started", &grandchild);
  }
  // Rebuilt from the parsed PID, so comparing it with the output also proves that the shell wrote
  // nothing else.
  std::string Line() const { return "grandchild " + std::to_string(grandchild) + " started\n"; }
};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Joins the captured messages, so that a wrong number of failures shows what they were.
std::string Describe(const testing::TestPartResultArray& failures) {
  std::string text;
  for (int i = 0; i < failures.size(); ++i)
    text += failures.GetTestPartResult(i).message() + std::string("\n");
  return text;
}

TEST(Spawned, SignalGroupEndsTheChildAndWhatItStarted) {
  Family family;
  ASSERT_GT(family.grandchild, 0) << family.shell.Out();
  // Must run while the family is alive: it ties the PID the shell printed to the one child the
  // system lists for it.
  EXPECT_EQ(e2e::ChildPids(family.shell.pid()), std::vector<pid_t>{family.grandchild});

  family.shell.SignalGroup(SIGTERM);
  const e2e::Outcome outcome = family.shell.Wait(10s);
  // A death by signal is reported the way shells do it, as 128 plus the signal number: 143 for
  // SIGTERM.
  EXPECT_EQ(outcome.status, 128 + SIGTERM);
  EXPECT_EQ(outcome.out, family.Line());
  EXPECT_TRUE(EndsWithin(family.grandchild, 5s));
}

TEST(Spawned, WaitForOutputJoinsWritesAndKeepsStandardErrorApart) {
  // "ready" arrives as "rea" and, 0.3 s later, "dy", so it is found only if the search covers all
  // output so far rather than each read alone. The last sleep keeps the output open for the second
  // wait below.
  Spawned child({"/bin/sh", "-c", "echo warning >&2; printf rea; sleep 0.3; echo dy; sleep 30"});
  EXPECT_TRUE(child.WaitForOutput("ready", 10s));
  EXPECT_EQ(child.Out(), "ready\n");
  EXPECT_EQ(child.Err(), "warning\n");

  // Nothing more comes while the child sleeps: the wait takes its whole time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.WaitForOutput("never", 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(Spawned, EndOfOutputEndsTheWaitForIt) {
  Spawned child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  const auto start = std::chrono::steady_clock::now();
  // The shell exits at once, which closes its output. The wait must notice that and return false
  // long before its 30 s; the 10 s bound below tells the two apart.
  EXPECT_FALSE(child.WaitForOutput("never", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  const e2e::Outcome outcome = child.Wait(10s);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.out, "out\n");
  EXPECT_EQ(outcome.err, "err\n");
}

TEST(Spawned, WaitPastItsTimeKillsTheGroupAndFailsTheTest) {
  // Declared outside the block, like the other results, since they are checked after the reporter
  // and the family are gone.
  testing::TestPartResultArray failures;
  e2e::Outcome outcome;
  pid_t grandchild = -1;
  std::string line;
  {
    // Collects this thread's failures instead of letting them fail the test. It also catches the
    // expectation in Family's constructor, so the count of exactly one below shows that the family
    // started properly and only the timeout failed.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    Family family;
    grandchild = family.grandchild;
    line = family.Line();
    // The family would run for 30 s, so a wait of 1 s has to time out.
    outcome = family.shell.Wait(1s);
  }
  ASSERT_EQ(failures.size(), 1) << Describe(failures);
  EXPECT_TRUE(Contains(failures.GetTestPartResult(0).message(), "timed out after 1 s"))
      << Describe(failures);
  // SIGKILL is 9, so the status is 137: Wait returns the outcome of the killed child, with the
  // output it wrote before.
  EXPECT_EQ(outcome.status, 128 + SIGKILL);
  EXPECT_EQ(outcome.out, line);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(EndsWithin(grandchild, 5s));
}

TEST(Spawned, DestructorKillsTheGroupAndLeavesNothingBehind) {
  // Taken before the family exists. The later checks compare with this number, because the test
  // process already holds descriptors of its own.
  const int before = e2e::OpenDescriptors(::getpid());
  ASSERT_GT(before, 0);
  pid_t child = -1;
  pid_t grandchild = -1;
  {
    Family family;
    child = family.shell.pid();
    grandchild = family.grandchild;
    // The test holds the two read ends of the pipes, nothing more.
    EXPECT_EQ(e2e::OpenDescriptors(::getpid()), before + 2);
  }
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  // Reaped: no zombie is left, and /proc no longer knows it.
  errno = 0;
  // An unreaped zombie would return its PID here and a running child 0; -1 with ECHILD means that
  // this process no longer has such a child.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(e2e::OpenDescriptors(child), -1);
  EXPECT_TRUE(EndsWithin(grandchild, 5s));
  EXPECT_EQ(e2e::OpenDescriptors(::getpid()), before);
}

TEST(Spawned, ProgramThatCannotStartFailsTheTest) {
  testing::TestPartResultArray failures;
  e2e::Outcome outcome;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // Nothing runs, so there is no PID, and the Wait that follows must return status -1. Start and
    // Wait together may report only one failure, the one that says the program cannot start.
    Spawned child({"/nonexistent/program"});
    EXPECT_EQ(child.pid(), -1);
    outcome = child.Wait(1s);
  }
  ASSERT_EQ(failures.size(), 1) << Describe(failures);
  EXPECT_TRUE(Contains(failures.GetTestPartResult(0).message(), "cannot start"))
      << Describe(failures);
  EXPECT_EQ(outcome.status, -1);
}

// The platform's tunnels.

const std::string kToken = "bearer tunnel-test-token";

// The GUID derives from the name: "open" becomes "g-open", which is what the tunnel records show
// under "app". An empty fault lets the tunnel open.
e2e::PlatformApp TunnelApp(const std::string& name, const std::string& fault) {
  e2e::PlatformApp app;
  app.name = name;
  app.guid = "g-" + name;
  app.space = "s-1";
  app.tunnelFault = fault;
  return app;
}

struct FaultCase {
  std::string fault;
  bool accepted;
};

// GoogleTest finds this by argument type and prints "refuse" accepted where it would otherwise
// dump the bytes of the struct.
void PrintTo(const FaultCase& test, std::ostream* os) {
  *os << '"' << test.fault << (test.accepted ? "\" accepted" : "\" refused");
}

// GoogleTest takes only letters, digits and underscores in parameter names, and they must differ:
// "close-frame-after:0:4000" becomes close_frame_after_0_4000. The cast matters because isalnum is
// undefined for negative values.
std::string FaultName(const testing::TestParamInfo<FaultCase>& test) {
  std::string name = test.param.fault;
  for (char& c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  return name;
}

class TunnelFaultState : public testing::TestWithParam<FaultCase> {};

// The fault reaches the platform, which checks it as it loads its state.
TEST_P(TunnelFaultState, PlatformStartsOnlyWithAFaultItKnows) {
  testing::TestPartResultArray failures;
  // Outlives the reporter, so the log of a platform that refused its state can still be read
  // below.
  std::optional<e2e::Platform> platform;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    platform.emplace(e2e::PlatformState{kToken, {TunnelApp("app", GetParam().fault)}, {}});
  }
  if (GetParam().accepted) {
    EXPECT_EQ(failures.size(), 0) << Describe(failures);
    EXPECT_TRUE(platform->plainUrl().starts_with("http://127.0.0.1:")) << platform->plainUrl();
  } else {
    EXPECT_EQ(failures.size(), 1) << Describe(failures);
    EXPECT_TRUE(Contains(platform->Log(), "tunnelFault \"" + GetParam().fault + "\""))
        << platform->Log();
  }
}

// The two close-frame-after values differ only in their last number, so the refusal of one shows
// that the platform checks the parts of a fault and not just its first word.
INSTANTIATE_TEST_SUITE_P(Faults, TunnelFaultState,
                         testing::Values(FaultCase{"refuse", true},
                                         FaultCase{"close-frame-after:0:4000", true},
                                         FaultCase{"close-frame-after:0:2000", false},
                                         FaultCase{"sometimes", false}),
                         FaultName);

// Closes its descriptor at the end of the scope, which is how the test below hangs up on a tunnel.
// Pass it by reference: a copy would close the same descriptor again.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects to route ("127.0.0.1:<port>"), sends request, and reads the reply up to the end
// of its head; the connection stays open in socket.
std::string Exchange(Socket& socket, const std::string& route, const std::string& request) {
  const auto colon = route.rfind(':');
  if (!route.starts_with("127.0.0.1:") || colon == std::string::npos) {
    ADD_FAILURE() << "not a plain agent route: " << route;
    return {};
  }
  socket.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each recv to 10 s, so a platform that never answers ends the read loop instead of
  // hanging the test.
  timeval limit{10, 0};
  ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(route.substr(colon + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // MSG_NOSIGNAL turns a connection closed by the peer into an error here rather than a SIGPIPE
  // that would end the test program. A partial send counts as a failure too.
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "to " << route << ": " << std::strerror(errno);
    return {};
  }
  std::string reply;
  // Reads single bytes so that nothing after the blank line is taken from the connection. On end
  // of stream or timeout the part read so far is returned, and the caller's check of the status
  // line prints it.
  while (reply.find("\r\n\r\n") == std::string::npos) {
    char c = 0;
    if (::recv(socket.fd, &c, 1, 0) != 1) break;
    reply += c;
  }
  return reply;
}

// With upgrade set, adds the headers a WebSocket handshake needs; without it the request is a
// plain GET. The blank line at the end closes the head in both cases.
std::string TunnelRequest(const std::string& route, const std::string& target, bool upgrade) {
  std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + route + "\r\nAuthorization: " + kToken + "\r\n";
  if (upgrade) {
    request +=
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  }
  return request + "\r\n";
}

// The tunnel counts once they equal expected, or as they are after a few seconds.
nlohmann::json AwaitStats(const e2e::Platform& platform, const nlohmann::json& expected) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  nlohmann::json stats = platform.TunnelStats();
  while (stats != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    stats = platform.TunnelStats();
  }
  return stats;
}

nlohmann::json Counts(int open, int maxOpen, int total) {
  return {{"tunnelsOpen", open}, {"tunnelsMaxOpen", maxOpen}, {"tunnelsTotal", total}};
}

TEST(TunnelRecords, RefusalAndUpgradeAreCountedAndRecorded) {
  e2e::Platform platform(
      e2e::PlatformState{kToken, {TunnelApp("refusing", "refuse"), TunnelApp("open", "")}, {}});
  EXPECT_EQ(platform.TunnelStats(), Counts(0, 0, 0));

  {
    // The request asks for no upgrade, yet the refusal still answers it with 403 and leaves a
    // record.
    const std::string route = platform.AgentRoute("refusing");
    Socket socket;
    const std::string reply =
        Exchange(socket, route, TunnelRequest(route, "/nimbara-tunnel/echo?probe=1", false));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
  }
  auto tunnels = platform.AwaitTunnels(1);
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]["app"], "g-refusing");
  // The target "/nimbara-tunnel/echo?probe=1" is split into the ID "echo" and the query "probe=1";
  // the fault does not depend on either.
  EXPECT_EQ(tunnels[0]["id"], "echo");
  EXPECT_EQ(tunnels[0]["query"], "probe=1");
  EXPECT_EQ(tunnels[0]["headers"]["Authorization"], nlohmann::json::array({kToken}));
  EXPECT_EQ(tunnels[0]["fault"], "refuse");
  EXPECT_EQ(tunnels[0]["status"], 403);
  EXPECT_EQ(tunnels[0]["ended"], "refused");
  // Refused before the upgrade: not counted.
  EXPECT_EQ(platform.TunnelStats(), Counts(0, 0, 0));

  {
    const std::string route = platform.AgentRoute("open");
    Socket socket;
    const std::string reply =
        Exchange(socket, route, TunnelRequest(route, "/nimbara-tunnel/sink", true));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 101 ")) << reply;
    // Checked while the socket is still open; after the block the tunnel would no longer count as
    // open.
    EXPECT_EQ(AwaitStats(platform, Counts(1, 1, 1)), Counts(1, 1, 1));
    // Hanging up without a close frame ends the tunnel.
  }
  tunnels = platform.AwaitTunnels(2);
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[1]["app"], "g-open");
  EXPECT_EQ(tunnels[1]["id"], "sink");
  EXPECT_EQ(tunnels[1]["status"], 101);
  EXPECT_EQ(tunnels[1]["ended"], "client-gone");
  // The client sent no frame after the handshake, so nothing went on to the service.
  EXPECT_EQ(tunnels[1]["toService"], 0);
  // Only the open count falls back to 0; the maximum and the total keep the tunnel that ended.
  EXPECT_EQ(AwaitStats(platform, Counts(0, 1, 1)), Counts(0, 1, 1));
}

}  // namespace
