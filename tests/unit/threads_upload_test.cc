// The archive of a folder goes out while a second thread packs it. These tests play the
// sender (reading the form as libcurl does, in chunks) and check what it got against the
// archive packed alone. ThreadSanitizer runs them (label threads).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "noise.h"
#include "util/upload.h"
#include "util/zip.h"

namespace fs = std::filesystem;

namespace {

using unit_test::Noise;

// What a sender got of one form: everything read, and how the reading ended.
struct Sent {
  std::string form;
  std::string boundary;
  std::string error;  // empty when the form was read whole

  // The file part's content: between the part's headers and the fields that follow it.
  std::string Archive() const {
    const auto start = form.find("\r\n\r\n") + 4;
    const auto end = form.find("\r\n--" + boundary, start);
    return form.substr(start, end - start);
  }
};

class StreamedArchive : public testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "tarnwick-stream-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    fs::create_directories(tree() / "sub");
    for (int i = 0; i < 200; ++i)
      write("sub/f" + std::to_string(i), Noise(5000, static_cast<std::uint32_t>(i)));
    write("a.txt", "first\n");
    write("large1", Noise(3 << 20, 1000));  // settled in parts, its header after its CRC
    write("large2", Noise(5 << 20, 1001));
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  fs::path tree() const { return dir_ / "tree"; }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(tree() / name, std::ios::binary) << content;
  }
  // The archive of the tree as it is now, packed alone.
  std::string packedAlone() {
    base::Fd fd(::open((dir_ / "alone.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(util::PackPath(tree(), fd.get()).ok());
    // Read whole at its size: GCC 12 at -O2 sees a null pointer in istreambuf_iterator's
    // inlined buffer checks that cannot be there.
    std::ifstream in(dir_ / "alone.zip", std::ios::binary);
    std::string bytes(fs::file_size(dir_ / "alone.zip"), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  // Reads the form in chunks of libcurl's size and answers 200 once it has all of it; a
  // failing read ends the form, as libcurl ends the request.
  // midway, when given, runs once the first form has passed its first `at` bytes.
  util::FormSender sender(std::vector<Sent>& sent, std::size_t stopAfter = SIZE_MAX, int early = 0,
                          std::size_t at = SIZE_MAX, std::function<void()> midway = {}) {
    return [&sent, stopAfter, early, at,
            midway](util::MultipartFileBody& form) mutable -> base::Result<util::Response> {
      Sent& got = sent.emplace_back();
      const std::string type = form.ContentType();
      got.boundary = type.substr(type.find("boundary=") + 9);
      std::vector<char> chunk(64 * 1024);
      while (got.form.size() < stopAfter) {
        if (midway && sent.size() == 1 && got.form.size() >= at) {
          midway();
          midway = {};
        }
        auto n = form.Read(chunk);
        if (!n.ok()) {
          got.error = n.error().message();
          return base::Error("reading the request body: " + got.error);
        }
        if (*n == 0) break;
        got.form.append(chunk.data(), *n);
      }
      util::Response reply;
      reply.statusCode = got.form.size() < stopAfter ? 200 : early;
      if (reply.statusCode == 200) {
        EXPECT_EQ(got.form.size(), form.Size());
      }
      return reply;
    };
  }

  fs::path dir_;
};

TEST_F(StreamedArchive, TheFormCarriesTheArchiveThatPackingAloneGives) {
  std::vector<Sent> sent;
  std::vector<std::string> skipped;
  auto reply = util::SendArchive(tree(), {{"expand", "true"}}, {}, &skipped, sender(sent));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->statusCode, 200);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].error, "");
  EXPECT_TRUE(
      sent[0].form.ends_with("name=\"expand\"\r\n\r\ntrue\r\n--" + sent[0].boundary + "--\r\n"));
  // Nothing of the archive is left in the temporary folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_TRUE(sent[0].Archive() == packedAlone()) << "the archives differ";
}

// A file changes its length after the walk that measured the archive and before the packing (which
// runs beside that walk) reads it: the form that announced the old length never goes whole,
// and the archive goes again with its own.
TEST_F(StreamedArchive, AFolderThatChangesAfterItWasMeasuredGoesAgainWhole) {
  // The packing reads 40 MiB before it comes to sub/, where the walk that only measures
  // takes no time per file; sub/f99 is the last in the walk's order.
  write("m_before_sub", Noise(32 << 20, 5));
  const std::uint64_t entries = 5 + 200;  // a.txt, large1, large2, m_before_sub, sub, sub/*
  std::vector<Sent> sent;
  bool changed = false;
  util::UploadObserver observer;
  observer.packing = [&](const util::PackProgress& progress) {
    if (!changed && progress.files == entries) write("sub/f99", "shorter after it was measured");
    changed = changed || progress.files == entries;
  };
  auto reply = util::SendArchive(tree(), {}, observer, nullptr, sender(sent));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->statusCode, 200);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].error.find("the folder changed"), std::string::npos) << sent[0].error;
  EXPECT_EQ(sent[1].error, "");
  EXPECT_TRUE(sent[1].Archive() == packedAlone()) << "the archives differ";
}

// A large file's data goes from the file itself (its CRC read first). Should the file
// change after that reading, the sending finds out at the file's end: that form never goes
// whole, and the tree packed again goes instead.
TEST_F(StreamedArchive, ALargeFileThatChangesBeforeItIsSentGoesAgainWhole) {
  const std::string original = Noise(5 << 20, 1001);
  const struct {
    const char* name;
    std::string content;
  } changes[] = {
      {"other bytes, same size", Noise(5 << 20, 77)},
      {"shorter", original.substr(0, (4 << 20) + 1)},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    write("large2", original);
    std::vector<Sent> sent;
    // large2 comes after a.txt and large1 (3 MiB): at 4 MiB it is being sent.
    auto reply = util::SendArchive(tree(), {}, {}, nullptr, sender(sent, SIZE_MAX, 0, 4 << 20, [&] {
                                     write("large2", change.content);
                                   }));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->statusCode, 200);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].error.find("the folder changed"), std::string::npos) << sent[0].error;
    EXPECT_LT(sent[0].form.size(), 9u << 20);
    EXPECT_EQ(sent[1].error, "");
    EXPECT_TRUE(sent[1].Archive() == packedAlone()) << "the archives differ";
  }
}

// A peer that answers before it has the whole form (a refusal, say): its reply is the
// outcome, and the packing stops rather than run on.
TEST_F(StreamedArchive, AReplyBeforeTheWholeFormIsTheOutcome) {
  std::vector<Sent> sent;
  auto reply = util::SendArchive(tree(), {}, {}, nullptr, sender(sent, 100'000, 413));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->statusCode, 413);
  EXPECT_EQ(sent.size(), 1u);
}

// The packing fails (the archive cannot grow past a file size limit), halfway or at its
// first write: the form ends unfinished and the failure is the outcome. Failing at once,
// the packing takes none of the files that the measuring walk opened for it, and the walk
// must not wait for it to make room.
TEST_F(StreamedArchive, APackingFailureEndsTheFormAndIsTheOutcome) {
  for (const rlim_t limit : {rlim_t{2} << 20, rlim_t{4096}}) {
    SCOPED_TRACE(limit);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<Sent> sent;
    auto reply = util::SendArchive(tree(), {}, {}, nullptr, sender(sent));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "cannot write the archive: file too large");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].error, "cannot write the archive: file too large");
    EXPECT_LT(sent[0].form.size(), limit);
  }
}

}  // namespace
