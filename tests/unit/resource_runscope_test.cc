#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "fake_clock.h"
#include "net/http_transport.h"
#include "net/tls_roots.h"
#include "resource/config.h"
#include "resource/runscope.h"
#include "trace/trace.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

// Succeeds with no output lines for any command and keeps its arguments, so each instance shows
// which commands were routed to it.
class RecordingHost final : public host::CliConnection {
 public:
  base::Result<std::vector<std::string>> CliCommandWithoutTerminalOutput(
      const std::vector<std::string>& args) override {
    calls.push_back(args);
    return std::vector<std::string>{};
  }
  Calls calls;
};

// Needed for its address alone: the test compares which transport is installed and sends no
// request.
class NoReply final : public net::HttpTransport {
 public:
  base::Result<net::Response> Perform(const net::Request&) override {
    return base::Error("no reply");
  }
};

// A scope's seams stand while it lives; one within it changes only the seams it is given;
// each end puts back what stood before, also over a logger that the run made itself.
TEST(RunScope, SetsWhatItIsGivenAndPutsBackWhatStoodBefore) {
  // Taken before any scope exists, as addresses, to compare identity at the end.
  trace::Printer* const loggerBefore = &trace::Logger();
  base::Clock* const clockBefore = &base::RunClock();
  RecordingHost outerHost, innerHost;
  NoReply outerTransport, innerTransport;
  unit_test::FakeClock clock;
  std::ostringstream traced;
  const std::unique_ptr<trace::Printer> logger = trace::NewStreamLogger(traced);
  const auto roots = std::make_shared<const net::TrustedRoots>("", "");
  {
    const resource::RunScope outer({.connection = &outerHost,
                                    .transport = &outerTransport,
                                    .roots = roots,
                                    .logger = logger.get(),
                                    .clock = &clock});
    {
      // Gives only two of the five, so roots, logger and clock must still be those of the outer
      // scope.
      const resource::RunScope inner({.connection = &innerHost, .transport = &innerTransport});
      EXPECT_EQ(&net::Transport(), &innerTransport);
      EXPECT_TRUE(resource::RunHostCommand({"inner"}).ok());
      EXPECT_EQ(net::ProcessRoots(), roots);
      EXPECT_EQ(&trace::Logger(), logger.get());
      EXPECT_EQ(&base::RunClock(), &clock);
    }
    EXPECT_EQ(&net::Transport(), &outerTransport);
    EXPECT_TRUE(resource::RunHostCommand({"outer"}).ok());
    EXPECT_EQ(net::ProcessRoots(), roots);
    trace::NewLogger("true");  // as the entry installs CF_TRACE's
  }
  // One command each: the inner scope's end gave the connection back to outerHost.
  EXPECT_EQ(innerHost.calls, (Calls{{"inner"}}));
  EXPECT_EQ(outerHost.calls, (Calls{{"outer"}}));
  base::Status none = resource::RunHostCommand({"after"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "There is no connection to the cf command line.");
  // The earlier roots were not kept for comparison, so this shows only that the scope's own are
  // gone.
  EXPECT_NE(net::ProcessRoots(), roots);
  EXPECT_EQ(&trace::Logger(), loggerBefore);
  EXPECT_EQ(&base::RunClock(), clockBefore);
  // Printing after the scope must not reach its stream, which therefore stays empty.
  trace::Logger().Println("after the run");
  EXPECT_EQ(traced.str(), "");
}

}  // namespace
