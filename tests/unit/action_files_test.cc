#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "action/httpaction.h"
#include "action/progress.h"
#include "fake_clock.h"
#include "resource/runscope.h"

namespace {

using namespace std::chrono_literals;

using Paths = std::vector<std::string>;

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
    ASSERT_EQ(path.ok(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(path.error().message(),
                "The remote path '" + c.typed + "' is outside the application's files");
    } else {
      EXPECT_EQ(*path, c.path);
    }
  }
}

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
  for (const Refusal& r : refusals) {
    auto refused = action::RemotePaths(r.typed);
    ASSERT_FALSE(refused.ok()) << r.typed;
    EXPECT_EQ(refused.error().message(), r.message);
  }
}

TEST(DeleteListBody, JsonStringsAsTheAgentReadsThem) {
  EXPECT_EQ(action::DeleteListBody({"a", "/b"}), R"({"delete": ["a","/b"]})");
  EXPECT_EQ(action::DeleteListBody({}), R"({"delete": []})");
  EXPECT_EQ(
      action::DeleteListBody({"q\"b\\s\n\x01", "\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80"}),
      "{\"delete\": [\"q\\\"b\\\\s\\u000a\\u0001\",\"\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80\"]}");
  // Bytes that are no UTF-8 (a lone continuation, a cut sequence, an overlong form, a
  // surrogate) read as U+FFFD.
  EXPECT_EQ(action::DeleteListBody({"\x80x\xc3", "\xc0\xaf", "\xed\xa0\x80"}),
            "{\"delete\": [\"\xef\xbf\xbdx\xef\xbf\xbd\",\"\xef\xbf\xbd\xef\xbf\xbd\","
            "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]}");
}

TEST(NewHttpAction, TheRegisteredFileActionServesTheThreeIds) {
  std::ostringstream out;
  action::ActionMetadata md{"x", false, "", "active", false};
  action::ActionParams params;
  for (const char* id : {"update-file", "delete-file", "delete-files"}) {
    params.Id = id;
    auto wrapper = action::NewHttpAction(md, params, out);
    ASSERT_TRUE(wrapper.ok()) << id;
    EXPECT_TRUE((*wrapper)->Validate().ok());
  }
  const auto& map = action::httpActionsMap();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].second, map[2].second);  // one instance under the three ids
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

  action::HttpActionWrapper nothing(nullptr);
  EXPECT_EQ(nothing.Validate().error().message(),
            "Cannot find the http action in the wrapper for validation");
  EXPECT_EQ(nothing.Do().error().message(),
            "Cannot find the http action in the wrapper to call the Do method");
}

TEST(ProgressLine, TextsTellFilesBytesAndRate) {
  using std::chrono::duration;
  EXPECT_EQ(action::ProgressLine::PackingText(12, 3'400'000, duration<double>(2)),
            "Packing 12 files, 3.4 MB (1.7 MB/s)");
  EXPECT_EQ(action::ProgressLine::SendingText(1'200'000, 3'400'000, duration<double>(0.5)),
            "Uploading 1.2 of 3.4 MB (2.4 MB/s)");
  EXPECT_EQ(action::ProgressLine::SendingText(0, 0, duration<double>(0)),
            "Uploading 0.0 of 0.0 MB (0.0 MB/s)");
  EXPECT_EQ(action::ProgressLine::StoringText(314'600'000, duration<double>(4.7)),
            "Uploaded 314.6 MB; the container is storing it (4 s)");
}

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

}  // namespace
