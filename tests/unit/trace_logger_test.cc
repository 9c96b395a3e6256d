#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "trace/trace.h"

namespace fs = std::filesystem;

namespace {

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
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

TEST_F(LoggerTest, FileLoggerCreatesPrivateDirectoriesAndAppends) {
  fs::path path = dir_ / "new" / "deeper" / "trace.log";
  trace::NewLogger(path.string()).Println("first");
  trace::NewLogger(path.string()).Println("second");
  EXPECT_EQ(slurp(path), "first\nsecond\n");

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LoggerTest, UncreatablePathFallsBackToStandardOutput) {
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
