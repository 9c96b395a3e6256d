// Peers that break, each against a representative command of the real plug-in run through
// the sandbox host: the Cloud Controller and the container agent breaking their replies in
// transit, certificates that must not be trusted, and a host that drops the plug-in's
// connection in the middle of a call. Every run ends (the harness kills it after 60 s and
// fails the test), never by a signal, with the outcome that the fault calls for; the token
// shows nowhere, not even in the trace, and TMPDIR is left as empty as it was found.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "actions_fixture.h"
#include "harness.h"
#include "platform.h"

namespace fs = std::filesystem;

namespace {

using e2e::Lines;
using e2e::Platform;
using e2e::PlatformApp;
using e2e::ScriptedReply;

using e2e::kErrorLine;
using e2e::kHealthPath;
using e2e::kRuntimeActionPath;

const std::string kLookUpTarget = "/v2/spaces/s-1/apps?q=name%3Amyapp&inline-relations-depth=1";
const std::string kSummaryPath = "/v2/apps/g-1/summary";
const std::string kUploadPath = "/VKOAGENT/v1/files/srv";
const std::string kHundredMegabytes = "104857600";

// The representative commands: the status report (Cloud Controller, then the agent's
// health), an in-place restart (its action goes to the agent), and the upload of a folder
// (an archive in TMPDIR, streamed to the agent).
enum class Command { kStatus, kRestart, kUpload };

// How a run ends: as it does without a fault; with "Failed" before the action has printed
// anything (the entry's own requests broke); or with "Failed" after the action's lines.
enum class Ends { kSucceeding, kFailingBeforeTheAction, kFailingInTheAction };

struct FaultCase {
  const char* name;
  Command command;
  std::optional<ScriptedReply> reply{};  // a broken reply
  std::string tlsFault{};                // with the Cloud Controller over HTTPS, or...
  bool agentTls = false;                 // ...with the agent over HTTPS instead
  std::string dropCall{};                // the host's RPC method that drops the connection
  Ends ends = Ends::kSucceeding;
  // The error that the trace reports: the request that failed, "<Op> <path and query>"
  // (none when no request did), and how its error text ends.
  std::string failed{};
  std::string reason{};
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

ScriptedReply Broken(const std::string& method, const std::string& path, const std::string& fault,
                     const std::string& body = "") {
  return ScriptedReply{.method = method, .path = path, .body = body, .fault = fault};
}

const std::string kRunning = "The application is started in dev mode, and the runtime is running\n";
const std::string kRestartHeading =
    "Inplace restarting the runtime of app myapp in org org / space dev...\n";
const std::string kUploadHeading = "Updating file for app myapp in org org / space dev...\n";
const std::string kTooLarge = "the reply body is larger than the limit of 64 MiB";

class Fault : public e2e::ActionsTest, public testing::WithParamInterface<FaultCase> {
 protected:
  // The folder that update-file sends: large enough that its archive is still on its way
  // when the agent resets the connection.
  fs::path Site() const {
    const fs::path site = dir.path() / "site";
    fs::create_directories(site);
    std::ofstream(site / "index.html") << "<h1>hi</h1>";
    std::ofstream big(site / "big.bin", std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 32; ++i)
      big << block;
    return site;
  }

  static Lines Args(Command command, const fs::path& site) {
    switch (command) {
      case Command::kStatus:
        return {"mode", "myapp"};
      case Command::kRestart:
        return {"restart-inplace", "myapp"};
      case Command::kUpload:
        return {"update-file", "myapp", "/srv", site.string()};
    }
    return {};
  }

  // What the command prints before its request to the agent, and after its success.
  static std::string ActionLines(Command command, const fs::path& site) {
    switch (command) {
      case Command::kStatus:
        return StatusHeading();
      case Command::kRestart:
        return kRestartHeading;
      case Command::kUpload:
        return kUploadHeading + "\nUploading the local file " + site.string() +
               " to the remote path srv...\n";
    }
    return {};
  }
  // `<Op> "<URL>": ` of the failed request, as the error names it; "" for none.
  static std::string FailedRequest(const FaultCase& c, const Platform& platform) {
    if (c.failed.empty()) return "";
    const std::string op = c.failed.substr(0, c.failed.find(' '));
    const std::string target = c.failed.substr(op.size() + 1);
    std::string base;
    if (target.starts_with("/VKOAGENT/")) {
      base = (c.agentTls ? "https://" : "http://") + platform.AgentRoute("myapp");
    } else {
      base = c.tlsFault.empty() || c.agentTls ? platform.plainUrl() : platform.httpsUrl();
    }
    return op + " \"" + base + target + "\": ";
  }
  static std::string Success(Command command, const fs::path& site) {
    switch (command) {
      case Command::kStatus:
        return StatusHeading() + kRunning;
      case Command::kRestart:
        return kRestartHeading + "OK\n\n" + StatusHeading() + kRunning;
      case Command::kUpload:
        return ActionLines(command, site) +
               "Use 'cf restart-inplace' to apply the changes if needed\n";
    }
    return {};
  }
};

TEST_P(Fault, RunEndsAsTheFaultCallsForWithoutLeaks) {
  const FaultCase& c = GetParam();
  PlatformApp app = App("STARTED", "dev", "running");
  app.agentTls = c.agentTls;
  e2e::PlatformState state = State(app);
  if (c.reply) state.script.push_back(*c.reply);
  state.tlsFault = c.tlsFault;
  Platform platform(state);

  const fs::path site = c.command == Command::kUpload ? Site() : fs::path();
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  e2e::Env env = {{"TMPDIR", tmp.string()}};
  if (!c.tlsFault.empty() || c.agentTls) env["SSL_CERT_FILE"] = platform.caFile().string();

  const std::string n = NextRun();
  const fs::path traceFile = dir.path() / ("trace" + n);
  Prepared prepared = Prepare(platform, traceFile, env);
  if (!c.tlsFault.empty() && !c.agentTls) {
    e2e::WriteCfHome(dir,
                     e2e::CfConfig{platform.httpsUrl(), e2e::kActionToken, "org", "s-1", "dev"});
  }
  if (!c.dropCall.empty()) prepared.options.dropCall = c.dropCall;
  const fs::path usage = dir.path() / ("usage" + n + ".json");
  prepared.options.usageOut = usage;

  HostRun run = RunPlugin(n, prepared.options, prepared.script, Args(c.command, site));
  const e2e::Outcome& outcome = run.outcome;
  const std::string trace = ReadIfThere(traceFile);

  // Ended on its own, not by a signal (the host tells; its own exit status would be 1).
  const auto used = nlohmann::json::parse(ReadIfThere(usage), nullptr, false);
  EXPECT_TRUE(used.is_object() && !used.contains("signal")) << used.dump() << outcome.err;

  switch (c.ends) {
    case Ends::kSucceeding:
      EXPECT_EQ(outcome.status, 0);
      EXPECT_EQ(outcome.out, Success(c.command, site));
      EXPECT_EQ(trace.find(kErrorLine), std::string::npos) << trace;
      break;
    case Ends::kFailingBeforeTheAction:
    case Ends::kFailingInTheAction: {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(
          outcome.out,
          (c.ends == Ends::kFailingInTheAction ? ActionLines(c.command, site) : "") + "Failed\n");
      const auto at = trace.find(kErrorLine);
      const std::string error =
          at == std::string::npos ? "" : trace.substr(at, trace.find('\n', at) - at);
      EXPECT_TRUE(error.starts_with(kErrorLine + FailedRequest(c, platform))) << trace;
      EXPECT_TRUE(error.ends_with(c.reason)) << error;
      break;
    }
  }
  // The fault was on the road: its request reached the platform.
  if (c.reply) {
    std::size_t received = 0;
    for (const auto& request : platform.Requests())
      received += request.method == c.reply->method && request.path == c.reply->path;
    EXPECT_GE(received, 1u);
  }
  EXPECT_EQ(outcome.err, "");

  const std::string secret =
      e2e::kActionToken.substr(e2e::kActionToken.find(' ') + 1);  // without "bearer"
  EXPECT_EQ(outcome.out.find(secret), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err.find(secret), std::string::npos) << outcome.err;
  EXPECT_EQ(trace.find(secret), std::string::npos);

  Lines leftovers;
  for (const auto& entry : fs::directory_iterator(tmp))
    leftovers.push_back(entry.path().filename().string());
  EXPECT_EQ(leftovers, Lines{});
}

const std::string kSummary = "Get " + kSummaryPath;
const std::string kAction = "Post " + kRuntimeActionPath;
const std::string kUpload = "Put " + kUploadPath;

const std::vector<FaultCase> kCases = {
    // The Cloud Controller breaks the summary of the app, which every command reads first.
    {.name = "SummaryClosedBeforeHeaders",
     .command = Command::kStatus,
     .reply = Broken("GET", kSummaryPath, "close-before-headers"),
     .ends = Ends::kFailingBeforeTheAction,
     .failed = kSummary,
     .reason = "Empty reply from server"},
    {.name = "SummaryClosedInHeaders",
     .command = Command::kStatus,
     .reply = Broken("GET", kSummaryPath, "close-in-headers"),
     .ends = Ends::kFailingBeforeTheAction,
     .failed = kSummary,
     .reason = "the reply ended within its headers"},
    {.name = "SummaryClosedAfterHeaders",
     .command = Command::kStatus,
     .reply = ScriptedReply{.path = kSummaryPath, .body = R"({"routes":[]})", .cutAfter = 0},
     .ends = Ends::kFailingBeforeTheAction,
     .failed = kSummary,
     .reason = "transfer closed with 13 bytes remaining to read"},
    {.name = "SummaryGarbage",
     .command = Command::kStatus,
     .reply = Broken("GET", kSummaryPath, "garbage"),
     .ends = Ends::kFailingBeforeTheAction,
     .failed = kSummary,
     .reason = "Received HTTP/0.9 when not allowed"},
    {.name = "SummaryHundredMegabytes",
     .command = Command::kStatus,
     .reply = Broken("GET", kSummaryPath, "body:" + kHundredMegabytes),
     .ends = Ends::kFailingBeforeTheAction,
     .failed = kSummary,
     .reason = kTooLarge},
    {.name = "SummaryHundredMegabytesChunked",
     .command = Command::kStatus,
     .reply = Broken("GET", kSummaryPath, "chunked-body:" + kHundredMegabytes),
     .ends = Ends::kFailingBeforeTheAction,
     .failed = kSummary,
     .reason = kTooLarge},
    // The agent breaks the restart's action; slow replies only delay the run.
    {.name = "HealthStalled",
     .command = Command::kStatus,
     .reply = Broken("GET", kHealthPath, "stall:1500", R"({"running":"true"})")},
    // A POST whose connection closes without a reply is not sent again: the agent may
    // have acted on it.
    {.name = "ActionClosedBeforeHeaders",
     .command = Command::kRestart,
     .reply = Broken("POST", kRuntimeActionPath, "close-before-headers"),
     .ends = Ends::kFailingInTheAction,
     .failed = kAction,
     .reason = "a POST is not sent again, since the server may have acted on it"},
    {.name = "ActionClosedInHeaders",
     .command = Command::kRestart,
     .reply = Broken("POST", kRuntimeActionPath, "close-in-headers"),
     .ends = Ends::kFailingInTheAction,
     .failed = kAction,
     .reason = "the reply ended within its headers"},
    {.name = "ActionGarbage",
     .command = Command::kRestart,
     .reply = Broken("POST", kRuntimeActionPath, "garbage"),
     .ends = Ends::kFailingInTheAction,
     .failed = kAction,
     .reason = "Received HTTP/0.9 when not allowed"},
    {.name = "ActionHundredMegabytes",
     .command = Command::kRestart,
     .reply = Broken("POST", kRuntimeActionPath, "body:" + kHundredMegabytes),
     .ends = Ends::kFailingInTheAction,
     .failed = kAction,
     .reason = kTooLarge},
    {.name = "ActionStalled",
     .command = Command::kRestart,
     .reply = Broken("POST", kRuntimeActionPath, "stall:1500", R"({"running":"true"})")},
    // The agent breaks the upload of a folder: mid-body (send or receive may see the reset
    // first), after the whole body, or answers it late.
    {.name = "UploadSlowlyReadThenReset",
     .command = Command::kUpload,
     .reply = Broken("PUT", kUploadPath, "slow-reset:1000"),
     .ends = Ends::kFailingInTheAction,
     .failed = kUpload,
     .reason = "Connection reset by peer"},
    {.name = "UploadClosedBeforeHeaders",
     .command = Command::kUpload,
     .reply = Broken("PUT", kUploadPath, "close-before-headers"),
     .ends = Ends::kFailingInTheAction,
     .failed = kUpload,
     .reason = "Empty reply from server"},
    {.name = "UploadStalled",
     .command = Command::kUpload,
     .reply = Broken("PUT", kUploadPath, "stall:1500", R"({"stored":"srv"})")},
    // Certificates that must not be trusted, of the Cloud Controller and of the agent.
    {.name = "CloudControllerCertificateForAnotherName",
     .command = Command::kStatus,
     .tlsFault = "wrong-name",
     .ends = Ends::kFailingBeforeTheAction,
     .failed = "Get " + kLookUpTarget,
     .reason = "SSL: no alternative certificate subject name matches target host name 'localhost'"},
    {.name = "CloudControllerCertificateExpired",
     .command = Command::kStatus,
     .tlsFault = "expired",
     .ends = Ends::kFailingBeforeTheAction,
     .failed = "Get " + kLookUpTarget,
     .reason = "SSL certificate problem: certificate has expired"},
    {.name = "CloudControllerCertificateOfAnUnknownAuthority",
     .command = Command::kStatus,
     .tlsFault = "unknown-ca",
     .ends = Ends::kFailingBeforeTheAction,
     .failed = "Get " + kLookUpTarget,
     .reason = "SSL certificate problem: self-signed certificate in certificate chain"},
    {.name = "AgentCertificateExpired",
     .command = Command::kRestart,
     .tlsFault = "expired",
     .agentTls = true,
     .ends = Ends::kFailingInTheAction,
     .failed = "Get " + kHealthPath,
     .reason = "SSL certificate problem: certificate has expired"},
    // The host drops the connection of the token refresh, at each of its three calls.
    {.name = "HostDropsDisableTerminalOutput",
     .command = Command::kStatus,
     .dropCall = "DisableTerminalOutput",
     .ends = Ends::kFailingBeforeTheAction,
     .reason = "the connection to cf failed: unexpected EOF"},
    {.name = "HostDropsCallCoreCommand",
     .command = Command::kStatus,
     .dropCall = "CallCoreCommand",
     .ends = Ends::kFailingBeforeTheAction,
     .reason = "the connection to cf failed: unexpected EOF"},
    {.name = "HostDropsGetOutputAndReset",
     .command = Command::kStatus,
     .dropCall = "GetOutputAndReset",
     .ends = Ends::kFailingBeforeTheAction,
     .reason = "something completely unexpected happened"},
};

INSTANTIATE_TEST_SUITE_P(Peers, Fault, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaultCase>& p) { return p.param.name; });

class Interrupted : public e2e::ActionsTest {};

// What a run printed before a request that then stalls is out when Ctrl-C ends the run,
// also into a pipe: the heading and the status report's lines before the agent's action
// once stayed in the buffer and were lost with the process.
TEST_F(Interrupted, OutputBeforeAStalledRequestIsNotLost) {
  Platform platform(
      State(App("STARTED", "dev"), {Broken("POST", kRuntimeActionPath, "stall:30000", "{}")}));
  const std::string n = NextRun();
  Prepared prepared = Prepare(platform, dir.path() / ("trace" + n));
  prepared.options.script = dir.Write("script" + n + ".json", prepared.script.dump());
  e2e::Spawned host = e2e::StartHost(prepared.options, "run", {"restart-inplace", "myapp"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto actionSent = [&] {
    for (const auto& request : platform.AgentRequests()) {
      if (request.method == "POST" && request.path == kRuntimeActionPath) return true;
    }
    return false;
  };
  while (!actionSent() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(actionSent());
  host.SignalGroup(SIGINT);
  e2e::Outcome outcome = host.Wait(std::chrono::seconds(20));
  EXPECT_EQ(outcome.out, kRestartHeading);
}

class Memory : public e2e::ActionsTest {};

// An error reply well under the reply limit whose tree would cost thirty times its bytes
// ("{}," is three bytes) is refused while it is decoded. Under an address-space limit of
// 800 MB, as a small container has, the run ends with "Failed" and the reason in the trace,
// not with an allocation failure.
TEST_F(Memory, AReplyCostlyToDecodeEndsInFailedUnderAMemoryLimit) {
#if TARNWICK_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  std::string body = "[{}";
  while (body.size() < 30'000'000)
    body += ",{}";
  body += "]";
  Platform platform(State(App("STARTED", "dev"),
                          {ScriptedReply{.path = kSummaryPath, .status = 500, .body = body}}));
  const fs::path wrapper = dir.Write("limited", "#!/bin/sh\nulimit -v 800000 || exit 99\nexec " +
                                                    e2e::HostOptions{}.plugin + " \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  const std::string n = NextRun();
  const fs::path traceFile = dir.path() / ("trace" + n);
  Prepared prepared = Prepare(platform, traceFile);
  prepared.options.plugin = wrapper.string();
  const fs::path usage = dir.path() / ("usage" + n + ".json");
  prepared.options.usageOut = usage;
  HostRun run = RunPlugin(n, prepared.options, prepared.script, {"mode", "myapp"});

  const auto used = nlohmann::json::parse(ReadIfThere(usage), nullptr, false);
  EXPECT_TRUE(used.is_object() && !used.contains("signal")) << used.dump() << run.outcome.err;
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out, "Failed\n");
  EXPECT_EQ(run.outcome.err, "");
  const std::string trace = ReadIfThere(traceFile);
  EXPECT_NE(trace.find("JSON document too large to decode: its tree would take more than 244 MiB"),
            std::string::npos)
      << trace.substr(trace.size() > 2000 ? trace.size() - 2000 : 0);
}

}  // namespace
