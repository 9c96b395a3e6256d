// The sandbox host against real plug-ins: the probe plug-in for the RPC interface, and
// small shell plug-ins for how the host starts a plug-in and reports its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

::testing::AssertionResult StartsWith(const std::string& text, const std::string& prefix) {
  // Returns an AssertionResult instead of a bool so that a failure prints both strings in full.
  if (text.starts_with(prefix)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << text << "\"\ndoes not start with\n\"" << prefix << "\"";
}

::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "\"" << text << "\"\ndoes not contain\n\"" << part << "\"";
}

// GoogleTest builds a new fixture for each test, so each starts with its own directory and leaves
// no scripts or records to the next.
class HostTest : public ::testing::Test {
 protected:
  // Options for the probe, with its record in the test's directory. A test adds what it needs,
  // such as a script, and reads the RPC calls back with RecordedCalls.
  HostOptions Probe() const {
    HostOptions options;
    options.plugin = PROBE_PLUGIN_BINARY;
    options.record = dir.path() / "record.jsonl";
    return options;
  }

  TempDir dir;
};

TEST_F(HostTest, CoreCommandRoundTrip) {
  HostOptions options = Probe();
  // The empty string in the output checks that a blank line survives the trip: it has to come back
  // as "out: " with nothing after it.
  options.script = dir.Write("script.json", R"({"commands": [
    {"args": ["oauth-token"], "output": ["bearer abc.def", "", "third line"], "success": true}
  ]})");

  Outcome outcome = RunHost(options, "run", {"core", "oauth-token"});

  EXPECT_EQ(outcome.out, "out: bearer abc.def\nout: \nout: third line\nok\n") << outcome.err;
  EXPECT_EQ(outcome.status, 0);
  std::vector<std::string> calls = RecordedCalls(*options.record);
  // One command takes three calls in this order: terminal output off, the command itself, then the
  // fetch of its output. For the last one only the method is compared.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], R"({"method":"CliRpcCmd.DisableTerminalOutput","args":true})");
  EXPECT_EQ(calls[1], R"({"method":"CliRpcCmd.CallCoreCommand","args":["oauth-token"]})");
  EXPECT_TRUE(StartsWith(calls[2], R"({"method":"CliRpcCmd.GetOutputAndReset",)"));
}

TEST_F(HostTest, CoreCommandOutcomes) {
  HostOptions options = Probe();
  // An entry either scripts an error or gives output with a success flag. The "partial" output of
  // the failed unset-env must not show up in what the probe prints.
  options.script = dir.Write("script.json", R"({"commands": [
    {"args": ["set-env", "my app", "ENABLE_NIMBARA_DEV_MODE", "true"], "output": [], "success": true},
    {"args": ["set-env", "my app", "ENABLE_NIMBARA_DEV_MODE", "true"], "error": "shadowed"},
    {"args": ["restart", "myapp"], "error": "App myapp not found: \"quoted\" ünïcode"},
    {"args": ["unset-env", "myapp"], "output": ["partial"], "success": false},
    {"args": ["spaces", "", "  "], "output": ["empty words survive"], "success": true}
  ]})");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // A request has to match all words of an entry: "restart myapp extra" finds none, although
  // "restart myapp" is scripted.
  const Case cases[] = {
      // The first entry with exactly these words answers, even with an empty output.
      {{"set-env", "my app", "ENABLE_NIMBARA_DEV_MODE", "true"}, "ok\n"},
      // A scripted failure reaches the plug-in as the host's RPC error, unchanged.
      {{"restart", "myapp"}, "error: App myapp not found: \"quoted\" ünïcode\n"},
      // The host answers false: for a failed command and for one it does not know.
      {{"unset-env", "myapp"}, "error: Error executing cli core command\n"},
      {{"oauth-token"}, "error: Error executing cli core command\n"},
      {{"restart", "myapp", "extra"}, "error: Error executing cli core command\n"},
      {{"spaces", "", "  "}, "out: empty words survive\nok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The leading "core" makes the probe pass the remaining words on as a core command; empty
    // words and spaces must arrive unchanged.
    std::vector<std::string> args{"core"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome outcome = RunHost(options, "run", args);
    EXPECT_EQ(outcome.out, c.out) << outcome.err;
    // The probe exits 1 after an error, and the host with it.
    EXPECT_EQ(outcome.status, c.out.ends_with("ok\n") ? 0 : 1);
  }
}

TEST_F(HostTest, MetadataDecodedByGo) {
  HostOptions options = Probe();
  options.metadataOut = dir.path() / "metadata.json";

  Outcome outcome = RunHost(options, "metadata");

  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  std::string metadata = ReadFile(*options.metadataOut);
  // Compares raw text, so the key order and the two-space indent of the written file count as well
  // as the values.
  EXPECT_TRUE(StartsWith(metadata, "{\n  \"Name\": \"probe\",\n"));
  EXPECT_TRUE(Contains(metadata, R"(  "Version": {
    "Major": 0,
    "Minor": 0,
    "Build": 1
  },)"));
  EXPECT_TRUE(Contains(metadata, R"("Name": "core")"));
  std::vector<std::string> calls = RecordedCalls(*options.record);
  // In metadata mode the probe makes this one call and runs no command.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(
      StartsWith(calls[0], R"({"method":"CliRpcCmd.SetPluginMetadata","args":{"Name":"probe",)"));
}

TEST_F(HostTest, RefusedConnectionFailsAfterRetries) {
  HostOptions options = Probe();
  options.refuse = true;

  // Four pauses of 200 ms add up to 800 ms; the bound below is 750, 50 ms under that. A run that
  // gave up at the first refusal would end far sooner.
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = RunHost(options, "run", {"core", "oauth-token"});
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(Contains(outcome.out, "connection refused")) << outcome.err;
  // Five attempts 200 ms apart: at least four pauses before giving up.
  EXPECT_GE(elapsed, std::chrono::milliseconds(750));
  // No attempt got through, so the probe has no RPC call to record.
  EXPECT_TRUE(RecordedCalls(*options.record).empty());
}

// A plug-in that prints its arguments, one per line, and ends as the environment says.
class ShellPluginTest : public HostTest {
 protected:
  ShellPluginTest() {
    // The arguments go to standard output and the note to standard error before the script ends,
    // so both are there even when it kills itself. A non-empty PLUGIN_KILL sends SIGKILL to the
    // shell, and the exit line is never reached; PLUGIN_EXIT counts as 0 when unset or empty.
    plugin = dir.Write("plugin.sh", R"(#!/bin/sh
for word in "$@"; do echo "[$word]"; done
echo "$PLUGIN_NOTE" >&2
test -n "$PLUGIN_KILL" && kill -KILL $$
exit "${PLUGIN_EXIT:-0}"
)");
    // The host starts the file as a program, which needs the execute permission.
    std::filesystem::permissions(plugin, std::filesystem::perms::owner_all);
  }

  // The plug-in's words after the port, having checked that the port is a number.
  static std::string AfterPort(const std::string& out) {
    EXPECT_TRUE(StartsWith(out, "["));
    // The first "]\n" closes the port: "[51234]\n[update-file]\n" gives "[update-file]\n". Without
    // one the whole text is returned, so the caller's comparison fails and shows it.
    size_t end = out.find("]\n");
    if (end == std::string::npos) return out;
    std::string port = out.substr(1, end - 1);
    EXPECT_FALSE(port.empty());
    EXPECT_TRUE(std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(c); }))
        << port;
    return out.substr(end + 2);
  }

  std::filesystem::path plugin;
};

TEST_F(ShellPluginTest, StartsThePluginAsTheHostDoes) {
  struct Case {
    std::string mode;
    std::vector<std::string> args;
    std::string words;
  };
  // The words of a run follow the port unchanged, and an empty one still arrives, as "[]". The
  // other two modes pass a single fixed word instead.
  const Case cases[] = {
      {"run", {"update-file", "my app", "-f", ""}, "[update-file]\n[my app]\n[-f]\n[]\n"},
      {"run", {}, ""},
      {"uninstall", {}, "[CLI-MESSAGE-UNINSTALL]\n"},
      {"metadata", {}, "[SendMetadata]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    HostOptions options;
    options.plugin = plugin.string();
    // The environment passes through; a status other than 0 keeps metadata mode quiet.
    options.env = {{"PLUGIN_NOTE", "note for " + c.mode}, {"PLUGIN_EXIT", "5"}};
    Outcome outcome = RunHost(options, c.mode, c.args);
    EXPECT_EQ(AfterPort(outcome.out), c.words);
    // An exact match: the host adds no message of its own to the plug-in's standard error.
    EXPECT_EQ(outcome.err, "note for " + c.mode + "\n");
    EXPECT_EQ(outcome.status, 5);
  }
}

TEST_F(ShellPluginTest, ExitsWithThePluginStatus) {
  struct Case {
    const char* name;
    Env env;
    int status;
  };
  // A normal exit passes its status through. A plug-in killed by a signal gives plain 1, unlike
  // the 128 plus signal number that a shell would report.
  const Case cases[] = {
      {"success", {}, 0},
      {"failure", {{"PLUGIN_EXIT", "1"}}, 1},
      {"other status", {{"PLUGIN_EXIT", "42"}}, 42},
      {"killed", {{"PLUGIN_KILL", "1"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostOptions options;
    options.plugin = plugin.string();
    options.env = c.env;
    EXPECT_EQ(RunHost(options, "run", {"mode", "myapp"}).status, c.status);
  }
}

TEST_F(ShellPluginTest, MetadataModeFailsWhenNoneWasSent) {
  HostOptions options;
  options.plugin = plugin.string();
  options.metadataOut = dir.path() / "metadata.json";

  // The script exits 0 without making any RPC call, so the failure has to come from the host,
  // which noticed that no metadata arrived.
  Outcome outcome = RunHost(options, "metadata");

  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(Contains(outcome.err, "without sending its metadata"));
  // The output file must not be left behind, not even empty, when there was nothing to write.
  EXPECT_FALSE(std::filesystem::exists(*options.metadataOut));
}

}  // namespace
}  // namespace e2e
