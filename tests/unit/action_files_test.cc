#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "action/httpaction.h"
#include "action/progress.h"
#include "fake_clock.h"
#include "fake_run.h"
#include "resource/runscope.h"

namespace {

using namespace std::chrono_literals;

using Paths = std::vector<std::string>;
using unit_test::FakePlatform;
using unit_test::kGate;
using unit_test::kLookup;
using unit_test::kMarker;
using unit_test::kSummary;

// A leading slash decides what ".." may do. "/../etc" is absolute, so it stops at the root and
// gives "etc", while "../x" is relative and is refused. "a/../../x" goes one level down and two
// up, and so is refused as well.
TEST(RemotePath, CleanedWithoutTheLeadingSlashAndNeverAboveTheRoot) {
  struct Case {
    std::string typed;
    std::string path;  // "" with error set: refused
    bool refused = false;
  } cases[] = {
      {"/a/b/", "a/b"},
      {"//a/b", "a/b"},
      {"a/b", "a/b"},
      {"/", ""},
      {"/../etc", "etc"},
      {"a/../b", "b"},
      {"my dir/x#1", "my dir/x#1"},
      {"..", "", true},
      {"../x", "", true},
      {"a/../../x", "", true},
      {"./..", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto path = action::RemotePath(c.typed);
    // ASSERT leaves the test at the first mismatch, so error() and the value are read below only
    // in the state that holds them.
    ASSERT_EQ(path.ok(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(path.error().message(),
                "The remote path '" + c.typed + "' is outside the application's files");
    } else {
      EXPECT_EQ(*path, c.path);
    }
  }
}

// Only commas separate, so the blank in " b" stays part of the name. Each piece is then cleaned
// like a single path: "/../etc" becomes "etc" and "a/./c/" becomes "a/c".
TEST(RemotePaths, EveryPieceOnItsOwn) {
  auto paths = action::RemotePaths("/tmp/a,/../etc, b,a/./c/");
  ASSERT_TRUE(paths.ok()) << paths.error().message();
  EXPECT_EQ(*paths, (Paths{"tmp/a", "etc", " b", "a/c"}));
  // Refused before anything is sent: an empty piece, one that names the root (the agent
  // would take it for the whole tree), one above the files, and one that JSON cannot
  // carry as typed.
  struct Refusal {
    std::string typed, message;
  } refusals[] = {
      {"a,,b", "The remote path list 'a,,b' holds an empty path"},
      {",a", "The remote path list ',a' holds an empty path"},
      {"a,", "The remote path list 'a,' holds an empty path"},
      {"", "The remote path list '' holds an empty path"},
      {"a,/", "The remote path '/' in the list 'a,/' names the application's root"},
      {".,a", "The remote path '.' in the list '.,a' names the application's root"},
      {"a/..", "The remote path 'a/..' in the list 'a/..' names the application's root"},
      {"b,//./", "The remote path '//./' in the list 'b,//./' names the application's root"},
      {"a,../b", "The remote path '../b' is outside the application's files"},
      {"a,b\xff",
       "The remote path 'b\xff' is not valid UTF-8, which the list cannot carry; "
       "delete it with delete-file"},
  };
  // The messages quote the piece as typed, not as cleaned: "a/.." would clean to nothing and tell
  // the user little.
  for (const Refusal& r : refusals) {
    auto refused = action::RemotePaths(r.typed);
    ASSERT_FALSE(refused.ok()) << r.typed;
    EXPECT_EQ(refused.error().message(), r.message);
  }
}

TEST(DeleteListBody, JsonStringsAsTheAgentReadsThem) {
  EXPECT_EQ(action::DeleteListBody({"a", "/b"}), R"({"delete": ["a","/b"]})");
  EXPECT_EQ(action::DeleteListBody({}), R"({"delete": []})");
  // Each path goes through the JSON string encoder (base::AppendJsonString).
  EXPECT_EQ(action::DeleteListBody({"q\"\n", "\xff"}),
            "{\"delete\": [\"q\\\"\\u000a\",\"\xef\xbf\xbd\"]}");
}

TEST(NewHttpAction, TheRegisteredFileActionServesTheThreeIds) {
  std::ostringstream out;
  action::ActionMetadata md{"x", false, "", "active", false};
  action::ActionParams params;
  // The order of the ids matters: the params checked further down are those of the last one,
  // "delete-files".
  for (const char* id : {"update-file", "delete-file", "delete-files"}) {
    params.Id = id;
    auto wrapper = action::NewHttpAction(md, params, out);
    ASSERT_TRUE(wrapper.ok()) << id;
    EXPECT_TRUE((*wrapper)->Validate().ok());
  }
  const auto& map = action::httpActionsMap();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].second, map[2].second);  // one instance under the three ids
  // The map keeps ownership; this is only a look at the concrete type behind the entry.
  auto* file = dynamic_cast<action::FileAction*>(map[0].second.get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->params().Id, "delete-files");
  EXPECT_EQ(file->metaData().State, "active");

  params.Id = "";
  auto empty = action::NewHttpAction(md, params, out);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "Cannot decide the type of http action because the Http Action Id from action "
            "parameter is empty");
  params.Id = "start-inplace";
  auto unknown = action::NewHttpAction(md, params, out);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "Cannot find the http action by action params's id = start-inplace");

  // A wrapper around no action has to report an error from both calls instead of dereferencing the
  // null pointer.
  action::HttpActionWrapper nothing(nullptr);
  EXPECT_EQ(nothing.Validate().error().message(),
            "Cannot find the http action in the wrapper for validation");
  EXPECT_EQ(nothing.Do().error().message(),
            "Cannot find the http action in the wrapper to call the Do method");
}

TEST(ProgressLine, TextsTellFilesBytesAndRate) {
  using std::chrono::duration;
  // MB means 10^6 bytes: 3,400,000 bytes are 3.4 MB, and over 2 s that makes 1.7 MB/s.
  EXPECT_EQ(action::ProgressLine::PackingText(12, 3'400'000, duration<double>(2)),
            "Packing 12 files, 3.4 MB (1.7 MB/s)");
  EXPECT_EQ(action::ProgressLine::SendingText(1'200'000, 3'400'000, duration<double>(0.5)),
            "Uploading 1.2 of 3.4 MB (2.4 MB/s)");
  // No time has passed yet, so a plain division would be 0/0; the rate has to read 0.0.
  EXPECT_EQ(action::ProgressLine::SendingText(0, 0, duration<double>(0)),
            "Uploading 0.0 of 0.0 MB (0.0 MB/s)");
  // Seconds are cut, not rounded: 4.7 s shows as 4.
  EXPECT_EQ(action::ProgressLine::StoringText(314'600'000, duration<double>(4.7)),
            "Uploaded 314.6 MB; the container is storing it (4 s)");
}

// Collects what fd holds until 200 ms pass in silence or the other end is closed. The silence is
// what ends it on a terminal that the test still holds open.
std::string drain(int fd) {
  std::string shown;
  char buffer[512];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 200) == 1) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(n));
  }
  return shown;
}

// On a terminal the line is rewritten in place and wiped at the end; elsewhere it never
// shows.
TEST(ProgressLine, ShowsOnATerminalOnly) {
  int controller = -1, terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  unit_test::FakeClock clock;
  const resource::RunScope run({.clock = &clock});
  {
    action::ProgressLine line(terminal);
    line.Sending(50'000'000, 100'000'000);  // too soon to show
    clock.Advance(250ms);
    line.Sending(60'000'000, 100'000'000);
    line.Sending(100'000'000, 100'000'000);  // the end always shows
    clock.Advance(1100ms);
    line.Sending(100'000'000, 100'000'000);  // the reply is awaited
  }
  std::string shown = drain(controller);
  EXPECT_NE(shown.find("\r\x1b[KUploaded 100.0 MB; the container is storing it (1 s)"),
            std::string::npos)
      << shown;
  EXPECT_TRUE(shown.starts_with("\r\x1b[KUploading 60.0 of 100.0 MB (")) << shown;
  EXPECT_NE(shown.find("\r\x1b[KUploading 100.0 of 100.0 MB ("), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Uploading 50.0"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
  EXPECT_EQ(shown.find("\n"), std::string::npos) << shown;
  ::close(controller);
  ::close(terminal);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  {
    action::ProgressLine line(pipeFds[1]);
    clock.Advance(250ms);
    line.Packing(1, 1);
    line.Sending(1, 1);
  }
  ::close(pipeFds[1]);
  EXPECT_EQ(drain(pipeFds[0]), "");
  ::close(pipeFds[0]);
}

// Ctrl-C while the line is up wipes it (and the "^C" the terminal echoed), says what became
// of the upload, and ends the process as SIGINT does; other signals only wipe the line.
TEST(ProgressLine, SignalsWipeTheLineAndCtrlCSaysWhatBecameOfTheUpload) {
  struct Case {
    int signal;
    std::uint64_t sent;
    std::string said;
  } cases[] = {
      {SIGINT, 50, "Upload cancelled: it had not been sent whole, so nothing was changed\n"},
      {SIGINT, 100, "Cancelled after the upload was sent: the container may still store it\n"},
      {SIGHUP, 50, ""},
      {SIGTERM, 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + " after " + std::to_string(c.sent));
    int controller = -1, terminal = -1;
    termios raw{};  // line ends as written
    ::cfmakeraw(&raw);
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, &raw, nullptr), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(c.signal, SIG_DFL);
      unit_test::FakeClock clock;
      const resource::RunScope run({.clock = &clock});
      action::ProgressLine line(terminal);
      line.Sending(c.sent, 100);
      line.Sending(c.sent, 100);
      clock.Advance(250ms);
      line.Sending(c.sent, 100);
      ::raise(c.signal);
      ::_exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    std::string shown = drain(controller);
    EXPECT_TRUE(shown.ends_with("\r\x1b[K" + c.said)) << shown;
    ::close(controller);
    ::close(terminal);
  }
}

// ---- The file commands against the fake platform ---------------------------------------

class FileCommand : public unit_test::FakeRunTest {
 protected:
  void SetUp() override {
    local_ = std::filesystem::temp_directory_path() /
             ("tarnwick-files-" + std::to_string(::getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(local_ / "dir");
    std::ofstream(local_ / "plain.txt") << "hello";
    std::ofstream(local_ / "dir" / "inner.txt") << "inside";
  }
  void TearDown() override { std::filesystem::remove_all(local_); }

  base::Status Run(const std::string& id, Paths words, action::OptionMap options = {}) {
    action::FileAction file;
    file.SetParam(unit_test::FakeRun::Params(id, "lifecycleHttp", std::move(words), options));
    file.SetOutput(out);
    return file.Do();
  }
  std::string Local(const std::string& name) const { return (local_ / name).string(); }

  static constexpr const char* kHeading = "Updating file for app myapp in org o / space s...\n";
  static constexpr const char* kHint = "Use 'cf restart-inplace' to apply the changes if needed\n";
  std::filesystem::path local_;
};

// Nothing is sent, not even the gate's requests, for a configuration that does not serve or
// a remote path that would leave the files root.
TEST_F(FileCommand, RefusalsBeforeTheGateSendNothing) {
  struct Case {
    const char* name;
    std::string config;  // "" for the run's own
    std::string id;
    Paths words;
    std::string error;
    bool headed;  // the heading was printed
  } cases[] = {
      {"no API endpoint",
       unit_test::FakeRun::Config(unit_test::kToken, {}, {"Target"}),
       "delete-file",
       {"a"},
       "",
       false},
      {"no organisation",
       unit_test::FakeRun::Config(unit_test::kToken, {}, {"OrganizationFields"}),
       "delete-file",
       {"a"},
       "",
       false},
      {"update above the root",
       "",
       "update-file",
       {"..", "/l"},
       "The remote path '..' is outside the application's files",
       true},
      {"delete above the root",
       "",
       "delete-file",
       {"a/../../x"},
       "The remote path 'a/../../x' is outside the application's files",
       true},
      {"an empty piece of a list",
       "",
       "delete-files",
       {"a,,b"},
       "The remote path list 'a,,b' holds an empty path",
       true},
      {"the root in a list",
       "",
       "delete-files",
       {"a,/"},
       "The remote path '/' in the list 'a,/' names the application's root",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (!c.config.empty()) run->Configure(c.config);
    base::Status status = Run(c.id, c.words);
    ASSERT_FALSE(status.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(status.error().message(), c.error);
    }
    EXPECT_EQ(out.str(), c.headed ? kHeading : "");
    EXPECT_EQ(run->platform.Keys(), Paths{});
    EXPECT_EQ(run->host.calls.size(), 0u);
  }
}

TEST_F(FileCommand, TheGateAndTheCommandLineAreCheckedInTurn) {
  struct Case {
    const char* name;
    FakePlatform::App app;
    std::string id;
    Paths words;
    bool appAlone;        // the arguments hold the application alone, no route
    std::string printed;  // after the heading
    bool failed;          // told, so an error
    Paths sent;
  } cases[] = {
      {"stopped application",
       {.state = "STOPPED"},
       "delete-file",
       {"a"},
       false,
       "The app is stopped, please start the application and switch to dev mode first\n",
       false,
       {kLookup, kSummary}},
      {"normal mode",
       {.devMode = false},
       "delete-file",
       {"a"},
       false,
       "Please switch the application to dev mode first.\n",
       false,
       kGate},
      // Only past the gate do unknown commands and missing arguments count.
      {"unknown command",
       {},
       "update-files",
       {"a"},
       false,
       "update-files is not a recognized command, use 'cf pellion help' for help message\n",
       true,
       kGate},
      {"too few arguments",
       {},
       "delete-file",
       {},
       true,
       "The 'delete-file' command  must contain the appname  remote path\n",
       true,
       kGate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.app = c.app;
    action::ActionParams params = unit_test::FakeRun::Params(c.id, "lifecycleHttp", c.words);
    if (c.appAlone) params.Args = {unit_test::kApp};
    action::FileAction file;
    file.SetParam(params);
    file.SetOutput(out);
    base::Status status = file.Do();
    EXPECT_EQ(status.ok(), !c.failed);
    if (!status.ok()) {
      EXPECT_TRUE(status.error().told());
    }
    EXPECT_EQ(out.str(), kHeading + c.printed);
    EXPECT_EQ(run->platform.Keys(), c.sent);
  }
}

// Each command's request, and what it prints after it, past the gate.
TEST_F(FileCommand, EachCommandSendsItsRequest) {
  const std::string plain = Local("plain.txt");
  const std::string dir = Local("dir");
  struct Case {
    const char* name;
    std::string id;
    Paths words;
    action::OptionMap options;
    std::string key;
    std::string printed;                     // after the heading
    std::optional<std::string> contentType;  // its start
    std::vector<std::string> bodyHas;        // pieces of the body
  } cases[] = {
      {"delete-file",
       "delete-file",
       {"/srv/a b"},
       {},
       "DELETE /VKOAGENT/v1/files/srv/a%20b",
       std::string("\nDeleting remote file srv/a b...\nOK\n") + kHint,
       std::nullopt,
       {}},
      {"delete-files",
       "delete-files",
       {"/tmp/a,etc"},
       {},
       "PUT /VKOAGENT/v2/files/",
       std::string("\nDeleting remote file tmp/a,etc...\nOK\n") + kHint,
       "application/json",
       {R"({"delete": ["tmp/a","etc"]})"}},
      {"update-file, a file",
       "update-file",
       {"srv/x", plain},
       {},
       "PUT /VKOAGENT/v1/files/srv/x",
       "\nUploading the local file " + plain + " to the remote path srv/x...\n" + kHint,
       "multipart/form-data; boundary=",
       {"filename=\"plain.txt\"", "\r\n\r\nhello\r\n", "name=\"expand\"\r\n\r\nfalse"}},
      // A directory goes as a ZIP archive of its content, to be expanded.
      {"update-file, a directory",
       "update-file",
       {"/srv/d/", dir},
       {},
       "PUT /VKOAGENT/v1/files/srv/d",
       "\nUploading the local file " + dir + " to the remote path srv/d...\n" + kHint,
       "multipart/form-data; boundary=",
       {"filename=\"files.zip\"", "\r\n\r\nPK\x03\x04", "inner.txt",
        "name=\"expand\"\r\n\r\ntrue"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.On(c.key, 200);
    base::Status status = Run(c.id, c.words, c.options);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(out.str(), kHeading + c.printed);
    Paths sent = kGate;
    sent.push_back(c.key);
    EXPECT_EQ(run->platform.Keys(), sent);
    const unit_test::SentRequest request = run->platform.Last(c.key);
    EXPECT_EQ(request.Header("Authorization"), unit_test::kToken);
    if (c.contentType) {
      EXPECT_TRUE(request.Header("Content-Type").value_or("").starts_with(*c.contentType))
          << request.Header("Content-Type").value_or("none");
    } else {
      EXPECT_EQ(request.Header("Content-Type"), std::nullopt);
      EXPECT_EQ(request.body, std::nullopt);
    }
    for (const std::string& piece : c.bodyHas)
      EXPECT_NE(request.body.value_or("").find(piece), std::string::npos) << piece;
  }
}

TEST_F(FileCommand, FailuresOfEachCommand) {
  const std::string plain = Local("plain.txt");
  struct Case {
    const char* name;
    std::string id;
    Paths words;
    action::OptionMap options;
    std::string failingKey;  // answered with 500; "" for none
    std::string error;       // "" when told
    std::string told;        // after the heading
  } cases[] = {
      {"delete-file refused",
       "delete-file",
       {"a"},
       {},
       "DELETE /VKOAGENT/v1/files/a",
       "map[error:disk full]",
       ""},
      {"delete-files refused",
       "delete-files",
       {"a,b"},
       {},
       "PUT /VKOAGENT/v2/files/",
       "map[error:disk full]",
       ""},
      {"update-file refused",
       "update-file",
       {"a", plain},
       {},
       "PUT /VKOAGENT/v1/files/a",
       "map[error:disk full]",
       ""},
      {"a missing local file",
       "update-file",
       {"a", Local("none")},
       {},
       "",
       "",
       "Failed\nCannot find the local file or directory '" + Local("none") + "' \n"},
      {"expand of a file that is no archive",
       "update-file",
       {"a", plain},
       {{"expand", true}},
       "",
       "The local file " + plain + " must be in a zip format when expand is true",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (!c.failingKey.empty()) run->platform.On(c.failingKey, 500, R"({"error":"disk full"})");
    base::Status status = Run(c.id, c.words, c.options);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().told(), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(status.error().message(), c.error);
    }
    EXPECT_TRUE(out.str().starts_with(kHeading)) << out.str();
    EXPECT_TRUE(out.str().ends_with(c.told.empty() ? "...\n" : c.told)) << out.str();
    EXPECT_EQ(run->platform.Keys().back(), c.failingKey.empty() ? kMarker : c.failingKey);
  }
}

// With "restart", a change is followed by the in-place restart and its report, not the hint.
TEST_F(FileCommand, TheRestartOptionRestartsTheRuntimeAfterTheChange) {
  run->platform.On("DELETE /VKOAGENT/v1/files/a", 200);
  base::Status status = Run("delete-file", {"a"}, {{"restart", true}});
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(out.str(), std::string(kHeading) +
                           "\nDeleting remote file a...\nOK\n\n"
                           "Inplace restarting the runtime of app myapp in org o / space s...\n"
                           "OK\n\nShowing status of app myapp in org o / space s...\n"
                           "The application is started in dev mode, and the runtime is running\n");
  EXPECT_EQ(run->platform.Count(unit_test::kRuntimeAction), 1u);
  EXPECT_EQ(run->platform.Last(unit_test::kRuntimeAction).body, R"({"action": "restart"})");
}

}  // namespace
