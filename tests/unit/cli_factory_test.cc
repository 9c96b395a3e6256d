/*
 * Checks cli::CreateAction, which turns a parsed CmdApp, a route and an output stream into an
 * action of the family that the command type names. The fixture supplies a private configuration
 * with a stored token, because building an action reads it. Families are told apart by
 * dynamic_cast; for tunnels, a one-shot loopback server also catches the handshake, so the route
 * and token can be read back from the request. The last test walks the command table and checks
 * that its rows agree with each other and with the factory.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "action/lifecycleaction.h"
#include "action/modeaction.h"
#include "action/tunnelaction.h"
#include "action/utilitylifecyleaction.h"
#include "cf_home.h"
#include "cli/cmdapp.h"
#include "cli/cmds.h"
#include "cli/factory.h"
#include "loopback_listener.h"

namespace {

using cli::CmdApp;

// Gives each test its own CF_HOME and a stream that should stay empty while actions are built.
class Factory : public testing::Test {
 protected:
  // The stored value includes the word "bearer" and is expected to reach the Authorization header
  // unchanged.
  void SetUp() override { home_.Load(R"({"AccessToken":"bearer stored"})"); }
  unit_test::CfHome home_;
  std::ostringstream out_;
};

TEST_F(Factory, BuildsTheFamilyThatTheCommandTypeNames) {
  CmdApp mode{"myapp", "mode", "status", {}, std::nullopt};
  auto made = cli::CreateAction(mode, "r.example.com", out_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  // The cast gives null for an action of another family, so a non-null result proves the choice.
  EXPECT_NE(dynamic_cast<action::ModeAction*>(made->get()), nullptr);

  CmdApp lifecycle{"myapp", "lifecycle", "start-inplace", {"extra"}, std::nullopt};
  made = cli::CreateAction(lifecycle, "r.example.com", out_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_NE(dynamic_cast<action::LifecycleAction*>(made->get()), nullptr);

  CmdApp utility{"myapp", "utilitylifecycle", "query-utility", {"a,b"}, std::nullopt};
  made = cli::CreateAction(utility, "r.example.com", out_);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_NE(dynamic_cast<action::UtilityLifecycleAction*>(made->get()), nullptr);
  EXPECT_EQ(out_.str(), "");  // building prints nothing
}

TEST_F(Factory, TypeOutsideTheTableOrUnreadableTokenIsAnError) {
  // Types are matched exactly: a capital letter, an empty name and a trailing blank are each
  // refused, and the message repeats the type as given, so the empty one reads "command type .".
  for (const char* type : {"Mode", "", "lifecycle "}) {
    auto made = cli::CreateAction(CmdApp{"myapp", type, "x", {}, std::nullopt}, "r", out_);
    ASSERT_FALSE(made.ok()) << type;
    EXPECT_EQ(made.error().message(),
              std::string("Can not find the target command type ") + type + ".");
  }
  // An empty JSON object has no AccessToken. The type is valid this time, so the error must come
  // from reading the token.
  home_.Load("{}");
  auto made = cli::CreateAction(CmdApp{"myapp", "mode", "status", {}, std::nullopt}, "r", out_);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(),
            "The string value that matches key = AccessToken cannot be found.");
}

// Takes one connection on 127.0.0.1, keeps the request that comes on it and hangs up: what
// a tunnel asks for shows what its action was given.
class RequestTaker {
 public:
  // The thread starts in the constructor's body, when all the members that take() uses have been
  // built.
  RequestTaker() : route_(listener_.route()) {
    thread_ = std::thread([this] { take(); });
  }
  // Destroying a thread that is still joinable ends the program, so this joins when the test never
  // asked for the request.
  ~RequestTaker() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& route() const { return route_; }
  // The request, once the client has had its answer.
  const std::string& Request() {
    // The join is what makes request_ readable here: the thread has finished writing by then.
    // Further calls skip it and return the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Runs on the thread. It closes the connection without answering, which is why the tunnel's
  // CreateTunnel is expected to fail.
  void take() {
    if (!listener_.Connected(5000)) return;
    int client = ::accept(listener_.fd(), nullptr, nullptr);
    if (client < 0) return;
    pollfd ready{client, POLLIN, 0};
    char buffer[4096];
    // The headers may come in several pieces, so the blank line that ends them is searched for in
    // all the bytes so far. Each wait is limited to 5000 ms.
    while (request_.find("\r\n\r\n") == std::string::npos && ::poll(&ready, 1, 5000) == 1) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      // Zero means the client closed and a negative count is an error; what has arrived until then
      // is kept.
      if (n <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(client);
  }

  unit_test::Listener listener_;
  std::string route_;
  std::string request_;
  std::thread thread_;
};

TEST_F(Factory, TunnelFamiliesMakeATunnelActionWithTheRunsParameters) {
  for (const char* type : {"lifecycleTunnel", "tunnel-remote"}) {
    SCOPED_TRACE(type);
    // Takes a single connection, so each type needs a new one.
    RequestTaker agent;
    auto made = cli::CreateAction(CmdApp{"myapp", type, "tunnel", {"extra"}, std::nullopt},
                                  agent.route(), out_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    auto* tunnel = dynamic_cast<action::TunnelAction*>(made->get());
    ASSERT_NE(tunnel, nullptr);
    // The route is where it connects; the command name and the stored token go into the
    // handshake's request.
    EXPECT_FALSE(tunnel->CreateTunnel().ok());
    // Asked for after CreateTunnel, since this waits for the thread to finish with the connection.
    const std::string& request = agent.Request();
    EXPECT_TRUE(request.starts_with("GET /nimbara-tunnel/tunnel HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nAuthorization: bearer stored\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nHost: " + agent.route() + "\r\n"), std::string::npos) << request;

    // Without a command name it refuses before connecting.
    made = cli::CreateAction(CmdApp{"myapp", type, "", {}, std::nullopt}, "127.0.0.1:1", out_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    tunnel = dynamic_cast<action::TunnelAction*>(made->get());
    ASSERT_NE(tunnel, nullptr);
    auto refused = tunnel->CreateTunnel();
    ASSERT_FALSE(refused.ok());
    // The message is compared because a failed connection would give an error as well; only the
    // text shows that the check came first.
    EXPECT_EQ(refused.error().message(),
              "The action ID must not be an empty string or the action args must be set");
  }
  EXPECT_EQ(out_.str(), "");
}

// Every row stands on its own: a command added to the table reaches the host's listing and a
// family of the factory without a second edit anywhere.
TEST_F(Factory, EveryCommandRowIsListedOnceAndReachesAFamily) {
  const auto rows = cli::CommandRows();
  std::set<std::size_t> places;
  std::set<std::string_view> names;
  for (const cli::CommandRow& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    // Distinct positions that are all below the row count must be exactly 0 to n-1, so together
    // with the next check no place in the listing is empty or doubled.
    EXPECT_TRUE(places.insert(row.hostPosition).second) << "listed twice at " << row.hostPosition;
    EXPECT_LT(row.hostPosition, rows.size());
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_GE(row.leastArgs, 1u);  // the application name
    // The blank after the name keeps "cf delete-files ..." from passing as the usage of
    // delete-file.
    EXPECT_TRUE(row.hostUsage.starts_with("cf " + std::string(row.name) + " "));
    auto made = cli::CreateAction(
        CmdApp{"myapp", std::string(row.type), std::string(row.name), {"a", "b"}, std::nullopt},
        "r", out_);
    // An action may refuse the made-up arguments "a" and "b"; only the error for an unknown type
    // counts as a failure here.
    if (!made.ok()) {
      EXPECT_EQ(made.error().message().find("Can not find the target command type"),
                std::string::npos)
          << made.error().message();
    }
  }
  // Pins the size of the table, so adding or dropping a command changes this number too.
  EXPECT_EQ(rows.size(), 15u);
}

}  // namespace
