/*
 * Checks the multipart body that streams a file for upload, the random boundary, and the temporary
 * files used for upload archives. A fixture points TMPDIR at a fresh folder, so its tests can list
 * what is left on disk. Bodies are read in chunks until a read gives zero bytes, then compared
 * with the expected text and the announced size. The last test forks children that die by a signal
 * while they hold a temporary file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tempfile.h"
#include "util/upload.h"

namespace fs = std::filesystem;

namespace {

// A file mode as a failure should show it: in octal.
std::string Octal(unsigned mode) {
  char text[16];
  // The # flag adds the leading zero, as in "0600". A 32-bit value needs at most 11 digits, that
  // zero and the terminator, 13 bytes in all.
  std::snprintf(text, sizeof text, "%#o", mode);
  return text;
}

// A folder of its own as TMPDIR.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tarnwick-upload-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs the string's writable buffer.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    const char* old = std::getenv("TMPDIR");
    // Empty stands for an unset TMPDIR, which TearDown then removes again.
    oldTmp_ = old ? old : "";
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_))
      found.push_back(entry.path().filename().string());
    return found;
  }
  int openFile(const std::string& name, const std::string& content) {
    // The stream is a temporary, closed and flushed at the end of this statement, so the open
    // below sees the full content. The caller owns the descriptor it gets.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    int fd = ::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }
  static std::string readAll(util::BodySource& body, std::size_t chunk) {
    std::string all;
    std::vector<char> buffer(chunk);
    for (;;) {
      auto n = body.Read(buffer);
      EXPECT_TRUE(n.ok()) << n.error().message();
      // Zero bytes mark the end of the body. A failed read is recorded above and also leaves the
      // loop, with what came before it.
      if (!n.ok() || *n == 0) return all;
      all.append(buffer.data(), *n);
    }
  }

  fs::path dir_;
  std::string oldTmp_;
};

TEST_F(TempDirTest, FormIsTheFilePartThenTheFieldsWithItsLengthKnown) {
  int fd = openFile("data", "hello\r\n--x");
  // The length 10 covers "hello", CR LF and "--x"; this content looks like the start of a boundary
  // line and must pass unchanged. In the file name the quote and backslash are escaped and CR LF
  // is percent-encoded, so the name cannot end its header line.
  util::MultipartFileBody body(fd, 10, "a\"b\\c\r\nd.txt", {{"expand", "true"}, {"z", ""}}, "XYZ");
  const std::string want =
      "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"a\\\"b\\\\c%0D%0Ad.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "hello\r\n--x"
      "\r\n--XYZ\r\nContent-Disposition: form-data; name=\"expand\"\r\n\r\ntrue"
      "\r\n--XYZ\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\n"
      "\r\n--XYZ--\r\n";
  EXPECT_EQ(body.ContentType(), "multipart/form-data; boundary=XYZ");
  EXPECT_EQ(body.Size(), want.size());
  // Chunks of 1 and 7 bytes make reads stop and resume inside headers, content and separators.
  // Rewind lets one body serve all rounds.
  for (std::size_t chunk : {1u, 7u, 4096u}) {
    SCOPED_TRACE(chunk);
    ASSERT_TRUE(body.Rewind().ok());
    EXPECT_EQ(readAll(body, chunk), want);
  }
  ::close(fd);
}

TEST_F(TempDirTest, AFileThatChangesWhileSentNeverBreaksTheAnnouncedLength) {
  int fd = openFile("data", "0123456789");
  // Four bytes are announced of a file that holds ten; sending more than "0123" would overrun
  // Size().
  util::MultipartFileBody grown(fd, 4, "f", {}, "B");
  const std::string all = readAll(grown, 3);
  EXPECT_EQ(all.size(), grown.Size());
  EXPECT_NE(all.find("\r\n\r\n0123\r\n--B--"), std::string::npos) << all;

  // Twenty bytes are announced and ten exist. The buffer has room for the whole body, so the first
  // Read already meets the early end and must fail.
  util::MultipartFileBody shrunk(fd, 20, "f", {}, "B");
  std::vector<char> buffer(4096);
  auto n = shrunk.Read(buffer);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "the file to upload shrank from 20 to 10 bytes while it was sent");
  ::close(fd);
}

TEST(RandomBoundary, SixtyHexDigitsEachTime) {
  const std::string a = util::RandomBoundary().value(), b = util::RandomBoundary().value();
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // 60 hex digits are 240 bits, so two equal values would mean a repeating generator, not chance.
  EXPECT_NE(a, b);
}

// A temporary file is private, has a name of its own while it is made, and keeps none:
// it is reached through its descriptor alone.
TEST_F(TempDirTest, TempFilesArePrivateUniqueAndNameless) {
  auto a = base::TempFile::Create(util::kUploadArchivePrefix);
  auto b = base::TempFile::Create(util::kUploadArchivePrefix);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(fs::path(a->path()).parent_path(), dir_);
  EXPECT_TRUE(fs::path(a->path()).filename().string().starts_with("_agentFileUpload"));
  struct stat info {};
  ASSERT_EQ(::fstat(a->fd(), &info), 0);
  EXPECT_EQ(Octal(info.st_mode & 0777), "0600");
  // A link count of zero shows the name is gone, though path() still tells what it was.
  EXPECT_EQ(info.st_nlink, 0u);
  EXPECT_TRUE(names().empty());
  ASSERT_EQ(::pwrite(a->fd(), "data", 4, 0), 4);
  char back[4] = {};
  ASSERT_EQ(::pread(a->fd(), back, 4, 0), 4);
  EXPECT_EQ(std::string(back, 4), "data");

  ::setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  auto failed = base::TempFile::Create("x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "cannot create a temporary file in " +
                                          (dir_ / "missing").string() +
                                          ": no such file or directory");
}

// Whatever ends the process while a file exists, nothing is left, and the process ends as
// the signal ends it.
TEST_F(TempDirTest, NoSignalLeavesAFileBehind) {
  // SIGKILL cannot be caught, so no cleanup handler could pass that round.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGKILL}) {
    SCOPED_TRACE(signal);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(signal, SIG_DFL);  // as a shell starts a command; no core file from QUIT
      struct rlimit noCore {};
      ::setrlimit(RLIMIT_CORE, &noCore);
      auto file = base::TempFile::Create(util::kUploadArchivePrefix);
      // _exit skips the exit handlers and buffered output inherited from the parent. Codes 10 and
      // 11 count as normal exits, so the parent's WIFSIGNALED check fails on them.
      if (!file.ok() || ::write(file->fd(), "x", 1) != 1) ::_exit(10);
      ::raise(signal);
      ::_exit(11);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(names().empty());
  }
}

}  // namespace
