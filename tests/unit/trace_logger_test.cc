#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

#include "trace/trace.h"

namespace fs = std::filesystem;

namespace {

// A file mode as a failure should show it: in octal.
std::string Octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%#o", mode);
  return text;
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; leftovers of an aborted run are removed
    // before the folder is made.
    dir_ =
        fs::temp_directory_path() / ("trace-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    trace::NewLogger("");
    fs::remove_all(dir_);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(LoggerTest, EmptyAndFalseAreSilent) {
  for (const char* value : {"", "false"}) {
    testing::internal::CaptureStdout();
    trace::Printer& logger = trace::NewLogger(value);
    logger.Printf("x {}", 1);
    EXPECT_FALSE(logger.enabled());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << value;
  }
}

TEST_F(LoggerTest, TrueWritesEntriesToStandardOutputWithOneLineBreak) {
  testing::internal::CaptureStdout();
  trace::NewLogger("true");
  trace::Logger().Printf("The following error occured: {}\n", "boom");
  trace::Logger().Println("a", 1, "b");
  trace::Logger().Print("x", 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "The following error occured: boom\na 1 b\nx2\n");
}

// What one call writes to standard output with CF_TRACE=true.
template <class Write>
std::string traced(Write write) {
  testing::internal::CaptureStdout();
  trace::NewLogger("true");
  write(trace::Logger());
  trace::NewLogger("");
  return testing::internal::GetCapturedStdout();
}

const std::string H = "[PRIVATE DATA HIDDEN]";

// The sanitizer sits in the logger: no way of writing an entry passes it by, and it knows
// the secret values of the run, in the forms in which an entry can hold them.
TEST_F(LoggerTest, EveryEntryIsSanitizedWithTheSecretsOfTheRun) {
  trace::AddSecret("bearer logger-secret-1");
  trace::AddSecret("line\nbreak-secret");
  trace::AddSecret("bearer t");
  using P = trace::Printer;
  const std::pair<std::function<void(P&)>, std::string> rows[] = {
      {[](P& p) { p.Printf("The following error occured: {}\n", "map[access_token:AT]"); },
       "The following error occured: map[access_token:" + H + "]\n"},
      {[](P& p) { p.Print("refused ", "bearer logger-secret-1", "; logger-secret-1"); },
       "refused " + H + "; " + H + "\n"},
      {[](P& p) { p.Println("Get", "https://u:p@h/x", 401); }, "Get https://h/x 401\n"},
      {[](P& p) { p.Write("X-Auth-Token: abc\nline\nbreak-secret"); },
       "X-Auth-Token: " + H + "\n" + H + "\n"},
      {[](P& p) { p.Printf("echo {}", "line\nbreak-secret"); }, "echo " + H + "\n"},
      // The credentials of "<scheme> <credentials>" alone, unless too short to tell.
      {[](P& p) { p.Printf("{}", "logger-secret-1 and bearer"); }, H + " and bearer\n"},
      {[](P& p) { p.Printf("a token is not {}", "bearer t"); }, "a token is not " + H + "\n"},
  };
  for (const auto& [write, want] : rows)
    EXPECT_EQ(traced(write), want);
}

// A value from outside cannot add a line or steer a terminal: its control characters show
// as escapes, while the format's line breaks, a dump's lines and our own text stay.
TEST_F(LoggerTest, ValuesShowTheirControlCharactersAsEscapes) {
  using P = trace::Printer;
  const std::pair<std::function<void(P&)>, std::string> rows[] = {
      {[](P& p) { p.Printf("The websocket endpoint is {}.", "h\r\nX-Injected: y"); },
       "The websocket endpoint is h\\r\\nX-Injected: y.\n"},
      {[](P& p) { p.Printf("a\n{}\nb {}", "x\ny", 7); }, "a\nx\\ny\nb 7\n"},
      {[](P& p) { p.Print("\x1b]0;title\x07", "\x1b[2J\tend\x7f", "\xc2\x9b\xc2\xa0"); },
       "\\x1b]0;title\\x07\\x1b[2J\tend\\x7f\\u009b\xc2\xa0\n"},
      // The last value's own line breaks stay where only line breaks follow them.
      {[](P& p) { p.Printf("{}", "Apply incremental change successfully\r\n"); },
       "Apply incremental change successfully\r\n"},
      {[](P& p) { p.Printf("error: {}\n", "bad gateway\n"); }, "error: bad gateway\n\n"},
      {[](P& p) { p.Printf("{} end", "x\n"); }, "x\\n end\n"},
      {[](P& p) { p.Print("a\n", "b"); }, "a\\nb\n"},
      {[](P& p) { p.Println("a", "b\n"); }, "a b\n"},
      {[](P& p) { p.Printf("{{{}}} {{}}", "x\r"); }, "{x\\r} {}\n"},
      // A dump keeps its lines; our own text goes as it is.
      {[](P& p) {
         p.Printf("\n{} {}\n", trace::Verbatim{"\x1b[38;1mRESPONSE:\x1b[0m"},
                  trace::Lines{"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\x1b[2J\rlast\n"});
       },
       "\n\x1b[38;1mRESPONSE:\x1b[0m HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\\x1b[2J\\rlast\n\n"},
  };
  for (const auto& [write, want] : rows)
    EXPECT_EQ(traced(write), want);
}

TEST_F(LoggerTest, FileLoggerCreatesPrivateDirectoriesAndAppends) {
  fs::path path = dir_ / "new" / "deeper" / "trace.log";
  trace::NewLogger(path.string()).Println("first");
  trace::NewLogger(path.string()).Println("second");
  EXPECT_EQ(slurp(path), "first\nsecond\n");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(Octal(st.st_mode & 0777), "0600");
  ASSERT_EQ(::stat((dir_ / "new").c_str(), &st), 0);
  EXPECT_EQ(Octal(st.st_mode & 0777), "0700");
}

TEST_F(LoggerTest, UncreatablePathFallsBackToStandardOutput) {
  // A regular file stands where a folder is needed, so mkdir fails on it.
  std::ofstream(dir_ / "file") << "x";
  std::string path = (dir_ / "file" / "sub" / "trace.log").string();
  testing::internal::CaptureStdout();
  trace::NewLogger(path).Println("later entry");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "CF_TRACE ERROR CREATING LOG FILE " + path +
                                                        ":\nmkdir " + (dir_ / "file").string() +
                                                        ": not a directory\nlater entry\n");
}

// A FIFO that no one reads, or a device, at the trace path would block the run once its
// buffer is full: it counts as a path that cannot take the trace, as a folder does. A link
// to a regular file is followed.
TEST_F(LoggerTest, TracePathThatIsNoRegularFileFallsBackToStandardOutput) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir_ / "folder").string();
  std::filesystem::create_directory(folder);
  const std::pair<std::string, std::string> rows[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {folder, "open " + folder + ": is a directory"},
  };
  for (const auto& [path, error] : rows) {
    testing::internal::CaptureStdout();
    trace::NewLogger(path).Println(std::string(70000, 'x'));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CF_TRACE ERROR CREATING LOG FILE " + path +
                                                          ":\n" + error + "\n" +
                                                          std::string(70000, 'x') + "\n");
  }
  std::ofstream(dir_ / "real") << "";
  std::filesystem::create_symlink(dir_ / "real", dir_ / "link");
  trace::NewLogger((dir_ / "link").string()).Println("through the link");
  EXPECT_EQ(slurp(dir_ / "real"), "through the link\n");
  trace::NewLogger("false");
}

}  // namespace
