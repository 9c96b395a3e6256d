// The ZIP writer and the archive check. Every archive we write is read back by Go's
// archive/zip through zipcheck, a reader that is not ours: it verifies sizes and CRC-32s,
// and zipcheck also walks the local headers as a streaming reader would.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "noise.h"
#include "util/zip.h"

// Tests here build input below a TempDir, pack it through util::PackPath or util::ZipWriter, and
// compare the result with names, sizes and hashes worked out independently. Zipcheck runs the
// external reader as a child process, GoRead parses its output as JSON, and ExpectSound, Names and
// ByName work on that JSON. The PackedTree tests share one tree and one archive, made once before
// the first of them, and must leave both as they are. MemorySink stands in for a file to check the
// order in which the writer patches, cuts and finishes bytes. The last tests damage archives field
// by field, at offsets found by LayoutOf, and expect InspectZip to give the matching reason.
extern char** environ;

namespace {

// A file mode as a failure should show it: in octal.
std::string Octal(unsigned mode) {
  // Sixteen characters hold the longest result: a 32-bit value takes at most 11 octal digits, plus
  // the leading 0 that "%#o" adds and the final NUL. A mode of 0644 gives "0644", a directory's
  // st_mode of 040750 gives "040750".
  char text[16];
  std::snprintf(text, sizeof text, "%#o", mode);
  return text;
}

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------
// Helpers

using base::Fd;

// Owns one fresh directory and removes it with all its content at the end of the scope. Declare it
// before the Fds and writers that use files in it, so that it is destroyed after them. Copying is
// deleted because two owners would both remove the same directory.
class TempDir {
 public:
  // In base, else in TMPDIR, else in /tmp.
  explicit TempDir(const char* base = nullptr) {
    // Both the argument and TMPDIR may be missing, so base can still be null after this line. An
    // empty TMPDIR counts as unset too: the pattern then starts with "/tmp" and not with the root
    // directory.
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zip_XXXXXX";
    // mkdtemp replaces the six X in the string itself, so it needs a writable buffer, and path_
    // may be taken from pattern only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The overload with an error code does not report failures by throwing, which must not happen
    // in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // As / binds tighter than +, an expression such as "cannot read " + dir / "missing" + ": no such
  // file" joins the path first and then the text around it. The expected messages below rely on
  // this.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The file is created with 0600 and gets its real mode last, through fchmod. That way the umask
// has no say, a mode of 0000 or 0444 does not stand in the way of the writing, and a set-user-ID
// bit such as that of 04755 is not cleared by a later write. A short write counts as a failure.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw std::runtime_error("cannot create " + path);
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
      ::fchmod(fd.get(), mode) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
}

// Returns the content up to the end of the file or the first read error. A file that cannot be
// opened gives the empty string, just as an empty one does, so a caller to whom the difference
// matters has to check for it separately.
std::string ReadBytes(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string out;
  char buffer[65536];
  ssize_t n;
  while (fd.get() >= 0 && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// mkdir applies the umask to its mode, so the wanted one is set by chmod afterwards; this also
// brings in the sticky bit of 01777. The parent must exist and the directory must not.
void MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot make " + path);
  }
}

// Gives a raw descriptor, or -1 on failure, for the caller to wrap in an Fd. An archive already at
// the path is cut to nothing, so tests can use one name again for each of their cases.
int OpenArchive(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// Gives 64 lower-case hex digits, the high half of each byte first: the byte 0xAB becomes "ab".
// The results are compared as text with the hashes in zipcheck's output, so the case of the digits
// matters.
std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

using unit_test::Noise;

// Runs zipcheck and returns what it printed; its exit status must be 0.
std::string Zipcheck(std::vector<std::string> args) {
  // The program's name becomes args[0], so args[1] in the failure message below is the first
  // argument the caller gave. This insertion has to come before argv is filled, because argv
  // points into the strings of args and a later change could move them.
  args.insert(args.begin(), ZIPCHECK_BINARY);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // With O_CLOEXEC the child does not inherit the two pipe descriptors themselves. The copy that
  // adddup2 makes on descriptor 1 does not carry the flag, so the child's standard output stays
  // open across the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, ZIPCHECK_BINARY, &actions, nullptr, argv.data(), environ);
  // The actions are no longer needed once the child was started or failed to start. The parent
  // then has to close its own writing end as well: as long as it is open, the read loop below
  // would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " ZIPCHECK_BINARY);
  }
  std::string text;
  char buffer[65536];
  ssize_t n;
  // The output is read to its end before waitpid. Waiting first could hang for good, because a
  // child that prints more than the pipe holds blocks until somebody reads. A read interrupted by
  // a signal is tried again and adds nothing to text.
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A bad exit status marks the test as failed but does not end it; what was printed is still
  // returned, so the caller may go on to parse partial output.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "zipcheck " << args[1];
  return text;
}

// The archive as Go's archive/zip reads it (zipcheck's Archive).
Json GoRead(const std::string& archive, long long hashLimit = -1) {
  // The limit goes to zipcheck as text, in front of the command. Tests with archives of several
  // GiB pass 1 << 20 and then compare hashes of their small entries only. Output that is not JSON
  // makes parse throw, which fails the test.
  return Json::parse(Zipcheck({"-hashlimit", std::to_string(hashLimit), "read", archive}));
}

// The entries' names as bytes (JSON carries invalid UTF-8 only as their hex).
std::vector<std::string> Names(const Json& archive) {
  std::vector<std::string> names;
  for (const auto& e : archive["entries"]) {
    std::string hex = e["nameHex"], name;
    // Two hex digits make one byte: "4a" is read in base 16 as 74, the letter J. An empty string
    // gives an empty name, and the condition keeps substr from starting a pair that has no second
    // digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    names.push_back(name);
  }
  return names;
}

// Pairs the i-th name with the i-th entry, as Names keeps the archive's order. Of entries with the
// same name the last one wins, so a duplicate does not show here; tests that care about number or
// order compare Names with a full list.
std::map<std::string, Json> ByName(const Json& archive) {
  std::map<std::string, Json> entries;
  auto names = Names(archive);
  for (std::size_t i = 0; i < names.size(); ++i)
    entries[names[i]] = archive["entries"][i];
  return entries;
}

// Every entry reads back whole through Go and its local header agrees with the central one.
void ExpectSound(const Json& archive) {
  // These are EXPECTs, so one bad entry does not hide the others, and each failure prints the
  // entry's JSON. An archive without entries passes the loop unexamined; callers check the names
  // or the count themselves.
  EXPECT_FALSE(archive.contains("error")) << archive.dump();
  for (const auto& e : archive["entries"]) {
    EXPECT_TRUE(e["dataOk"].get<bool>()) << e.dump();
    EXPECT_FALSE(e.contains("localError")) << e.dump();
    // Method 0 means stored: an entry's data lies in the archive unchanged, without compression.
    EXPECT_EQ(e["method"], 0) << e.dump();
    // The high byte of this field names the system whose file attributes the entry carries. Only
    // with 3 there do readers take the upper half of the external attributes for a Unix mode, as
    // ModesAndTimesAreAsStatGivesThem does.
    EXPECT_EQ(e["creatorVersion"].get<int>() >> 8, 3) << e.dump();  // Unix
  }
}

void SetMtime(const std::string& path, std::int64_t mtime) {
  // Sets the access and the modification time to the same whole second. AT_SYMLINK_NOFOLLOW makes
  // the call act on a link itself; otherwise "dangling" would fail for want of a target, and
  // "todir" would change the time of "sub".
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the time of " + path);
  }
}

void MakeSocket(const std::string& path) {
  // It is bind that creates the file of the socket. That file outlives the descriptor, which is
  // closed on return, so the walk meets the socket in the tree later.
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison includes equality because the closing NUL needs a place too: memcpy copies
  // size() + 1 bytes.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind " + path);
  }
}

// ---------------------------------------------------------------------------------------
// CRC-32

// Bit by bit, straight from the definition.
std::uint32_t ReferenceCrc(std::string_view data) {
  // The register starts with all bits set and is inverted at the end. For empty data no step runs,
  // and ~0xFFFFFFFF gives 0, the value the test below expects of Crc32 for an empty view.
  std::uint32_t crc = 0xFFFFFFFF;
  for (char c : data) {
    // The byte goes into the low end of the register and is shifted out to the right, lowest bit
    // first, in eight steps; 0xEDB88320 is the CRC-32 polynomial with its bits in that reversed
    // order. The cast keeps bytes from 0x80 on from being sign-extended over the whole register.
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k)
      crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

TEST(ZipCrc, MatchesTheDefinitionAtEveryLengthAndSplit) {
  EXPECT_EQ(util::Crc32(std::string_view("123456789")), 0xCBF43926u);  // the standard check
  EXPECT_EQ(util::Crc32(std::string_view()), 0u);
  // The data is longer than the furthest slice, 3 + 4096 = 4099 bytes out of 4133, so substr never
  // shortens a part and each length is really tested.
  const std::string data = Noise(4096 + 37, 7);
  for (std::size_t start : {0u, 1u, 3u}) {  // unaligned starts
    // Most lengths lie on, just below or just above a multiple of 16, the places where an
    // implementation that works in blocks passes from its main loop to the remainder.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 79u, 80u, 127u,
                               128u, 129u, 255u, 4096u}) {
      const std::string_view part = std::string_view(data).substr(start, length);
      EXPECT_EQ(util::Crc32(part), ReferenceCrc(part)) << start << "+" << length;
    }
  }
  for (std::size_t split = 0; split <= 100; ++split) {
    const std::string_view all = std::string_view(data).substr(0, 100);
    // The second argument carries on an earlier CRC: the value of the head, given along with the
    // tail, must yield the value of the whole. Splits 0 and 100 make the head or the tail empty,
    // which must change nothing.
    EXPECT_EQ(util::Crc32(all.substr(split), util::Crc32(all.substr(0, split))), ReferenceCrc(all))
        << split;
  }
}

// ---------------------------------------------------------------------------------------
// PackPath on a tree of every kind of entry

class PackedTree : public ::testing::Test {
 protected:
  struct Tree {
    TempDir dir;
    // The initialisers run in the order of declaration, so dir has to stay the first member: root
    // and archive are built from it. The archive lies beside root and not in it, so the walk does
    // not come across it.
    std::string root = dir / "root";
    std::string archive = dir / "tree.zip";
    std::map<std::string, std::string> files;  // name -> content
    std::map<std::string, std::string> links;  // name -> target
    // Starts as an error, so tests that ask for ok() fail unless the set-up got as far as packing.
    base::Result<util::PackProgress> packed = base::Error("not packed");
    std::vector<std::string> skipped;
    std::vector<util::PackProgress> reports;
    Json go;
  };

  // Runs once before the first test of the suite. Everything is created first, then the times are
  // set, then the tree is packed and read back. Later tests compare the archive with the tree on
  // disk through lstat, so nothing in the tree may change after this.
  static void SetUpTestSuite() {
    tree_ = new Tree();
    Tree& t = *tree_;
    MakeDir(t.root, 0755);
    MakeDir(t.root + "/a", 0750);
    MakeDir(t.root + "/a/empty", 01777);
    MakeDir(t.root + "/sub", 0755);
    MakeDir(t.root + "/sub/deep", 0700);
    // A zero run wider than any read, between data: left as a hole, its CRC computed apart.
    const std::string bin =
        Noise(1024, 1) + std::string(3 << 20, '\0') + Noise(1024, 2) + Noise(1 << 20, 3);
    // The names probe the order. "a-b" has to follow everything below "a", although '-' (0x2D)
    // sorts before '/' (0x2F), so that sorting full paths would put it ahead of "a/x". "B.txt"
    // precedes "a" by byte value, and the last name contains 0xFF, which occurs nowhere in UTF-8.
    const std::vector<std::tuple<std::string, std::string, mode_t>> files = {
        {"B.txt", "upper case sorts first\n", 0644},
        {"a/x", "x", 0600},
        {"a-b", "after the directory a and all of its content\n", 0640},
        {"empty.txt", "", 0644},
        {"sub/deep/f.bin", bin, 0755},
        {"with blank", "blank\n", 0644},
        {"quote\"q", "quote\n", 0644},
        {"back\\slash", "backslash\n", 0444},
        {"\xc3\xbcn\xc3\xaf", "UTF-8\n", 0644},
        {"\xff\xfe-latin\xe9", "not UTF-8\n", 04755},
    };
    for (const auto& [name, content, mode] : files) {
      WriteFile(t.root + "/" + name, content, mode);
      t.files[name] = content;
    }
    // Each link would give itself away if it were followed: "dangling" has no target, the two
    // loops never resolve, and "todir" would bring the content of "sub" in a second time.
    t.links = {
        {"dangling", "nowhere"}, {"todir", "sub"}, {"loop_a", "loop_b"}, {"loop_b", "loop_a"}};
    for (const auto& [name, target] : t.links) {
      if (::symlink(target.c_str(), (t.root + "/" + name).c_str()) != 0) {
        throw std::runtime_error("symlink failed");
      }
    }
    if (::mkfifo((t.root + "/fifo").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    MakeSocket(t.root + "/sock");
    // Distinct odd seconds: the MS-DOS fields could not tell them apart, only the extended
    // timestamp can. Directories last, as their content changes their time.
    std::int64_t mtime = 1600000001;
    // Expected lists directories as well; those are passed over here because they are in neither
    // map. Each call moves mtime on by 1001 seconds first, so the times rise from name to name and
    // no two are alike.
    for (const auto& name : Expected()) {
      if (t.files.count(name) || t.links.count(name)) SetMtime(t.root + "/" + name, mtime += 1001);
    }
    // Creating an entry changes the time of the directory it is in, whereas setting an entry's
    // time does not, so this holds once nothing more is created. The root needs no fixed time, as
    // it gets no entry of its own.
    for (const char* name : {"sub/deep", "sub", "a/empty", "a"})
      SetMtime(t.root + "/" + name, mtime += 1001);

    Fd fd(OpenArchive(t.archive));
    t.packed = util::PackPath(
        t.root, fd.get(), [&t](const util::PackProgress& p) { t.reports.push_back(p); },
        &t.skipped);
    t.go = GoRead(t.archive);
  }
  static void TearDownTestSuite() {
    // Deleting the Tree runs the destructor of its TempDir, which removes the tree and the archive
    // from disk.
    delete tree_;
    tree_ = nullptr;
  }

  // Depth-first, each directory's names in byte order, a directory before its content.
  static std::vector<std::string> Expected() {
    // Eighteen names, without the fifo and the socket. Bytes count as unsigned, so the names
    // starting with 0xC3 and 0xFF come last; compared as signed characters they would come first.
    // Directories appear without a trailing slash.
    return {"B.txt",
            "a",
            "a/empty",
            "a/x",
            "a-b",
            "back\\slash",
            "dangling",
            "empty.txt",
            "loop_a",
            "loop_b",
            "quote\"q",
            "sub",
            "sub/deep",
            "sub/deep/f.bin",
            "todir",
            "with blank",
            "\xc3\xbcn\xc3\xaf",
            "\xff\xfe-latin\xe9"};
  }

  // GoogleTest makes a new fixture object for each test, so what the tests share has to be static.
  static Tree* tree_;
};

PackedTree::Tree* PackedTree::tree_ = nullptr;

TEST_F(PackedTree, EntriesComeDepthFirstInByteOrderWithLinksNotFollowed) {
  ASSERT_TRUE(tree_->packed.ok()) << tree_->packed.error().message();
  EXPECT_EQ(Names(tree_->go), Expected());
}

TEST_F(PackedTree, NamesKeepTheirBytesAndTheUtf8FlagOnlyWhereValid) {
  for (const auto& [name, e] : ByName(tree_->go)) {
    // Plain ASCII is valid UTF-8 too, so "B.txt" must carry the flag 0x800 just like the name with
    // umlauts. The flags are compared as a whole, which means that any other bit fails the test.
    const bool utf8 = name != "\xff\xfe-latin\xe9";
    EXPECT_EQ(e["flags"], utf8 ? 0x800 : 0) << e.dump();  // and never a data descriptor
  }
  // Proves that the loop above really met the one name without the flag; if it were missing from
  // the archive, the loop would pass all the same.
  EXPECT_EQ(ByName(tree_->go).count("\xff\xfe-latin\xe9"), 1u);
}

TEST_F(PackedTree, ModesAndTimesAreAsStatGivesThem) {
  for (const auto& [name, e] : ByName(tree_->go)) {
    struct stat info {};
    // lstat describes a link itself, as its entry does. With stat, "dangling" and the loops would
    // fail and "todir" would show the directory's mode.
    ASSERT_EQ(::lstat((tree_->root + "/" + name).c_str(), &info), 0) << name;
    const std::uint32_t attributes = e["externalAttrs"];
    // The upper 16 bits hold the whole st_mode with the file type. For "a" that is 040750, or
    // 0x41E8, so its attributes are 0x41E80010: shifted by 16 they give the mode back, and the
    // 0x10 below is the directory bit checked next.
    EXPECT_EQ(Octal(attributes >> 16), Octal(info.st_mode)) << e.dump();
    EXPECT_EQ((attributes & 0x10) != 0, S_ISDIR(info.st_mode)) << e.dump();  // MS-DOS directory
    EXPECT_EQ(e["modifiedUnix"], info.st_mtime) << e.dump();
  }
  // The modes in Go's notation, where letters for type and special bits stand before the nine
  // permissions: d for a directory, L for a link, t for the sticky bit, u for set-user-ID. So
  // 04755 reads "urwxr-xr-x", while a plain file starts with a dash.
  const std::map<std::string, std::string> modes = {
      {"a", "drwxr-x---"},
      {"a/empty", "dtrwxrwxrwx"},
      {"a/x", "-rw-------"},
      {"back\\slash", "-r--r--r--"},
      {"sub/deep/f.bin", "-rwxr-xr-x"},
      {"dangling", "Lrwxrwxrwx"},
      {"\xff\xfe-latin\xe9", "urwxr-xr-x"},
  };
  auto entries = ByName(tree_->go);
  for (const auto& [name, mode] : modes)
    EXPECT_EQ(entries[name]["mode"], mode) << name;
}

TEST_F(PackedTree, DataReadsBackThroughGo) {
  ExpectSound(tree_->go);
  for (const auto& [name, e] : ByName(tree_->go)) {
    std::string data;  // a directory has none
    if (tree_->files.count(name)) data = tree_->files[name];
    // The data of a link entry is the text of its target, unresolved, so "todir" holds the three
    // bytes "sub".
    if (tree_->links.count(name)) data = tree_->links[name];
    EXPECT_EQ(e["size"], data.size()) << name;
    EXPECT_EQ(e["sha256"], Sha256(data)) << name;
  }
}

TEST_F(PackedTree, SpecialFilesAreLeftOutAndNamed) {
  EXPECT_EQ(tree_->skipped,
            (std::vector<std::string>{tree_->root + "/fifo", tree_->root + "/sock"}));
}

TEST_F(PackedTree, ProgressCountsEveryEntryAndEveryByte) {
  ASSERT_TRUE(tree_->packed.ok());
  std::uint64_t bytes = 0;
  // Only the content of regular files counts as bytes. Directories and links raise the number of
  // files in the progress but add nothing here, not even the length of a link's target.
  for (const auto& [name, content] : tree_->files)
    bytes += content.size();
  EXPECT_EQ(*tree_->packed, (util::PackProgress{Expected().size(), bytes}));
  ASSERT_FALSE(tree_->reports.empty());
  EXPECT_EQ(tree_->reports.back(), *tree_->packed);
  // One report after every entry, and more while the 4 MiB file is copied: after every MiB
  // past its first.
  EXPECT_GE(tree_->reports.size(), Expected().size() + 3);
  for (std::size_t i = 1; i < tree_->reports.size(); ++i) {
    EXPECT_GE(tree_->reports[i].files, tree_->reports[i - 1].files);
    EXPECT_GE(tree_->reports[i].bytes, tree_->reports[i - 1].bytes);
  }
}

// ---------------------------------------------------------------------------------------
// PackPath: what it is given and how it fails

base::Result<util::PackProgress> Pack(const std::string& path, const std::string& archive,
                                      const util::PackObserver& observer = {}) {
  // The descriptor is closed on return, so callers open the finished archive again by its path.
  // Without an observer an empty function is passed on.
  Fd fd(OpenArchive(archive));
  return util::PackPath(path, fd.get(), observer);
}

// Measuring walks as packing does and counts the same bytes, reading and writing nothing.
TEST_F(PackedTree, MeasuringGivesTheArchivesLengthAndSkipsTheSame) {
  const Tree& t = *tree_;
  TempDir other;
  Fd untouched(OpenArchive(other / "untouched"));
  std::vector<std::string> skipped;
  std::size_t reports = 0;
  auto length = util::MeasurePack(
      t.root, untouched.get(), [&](const util::PackProgress&) { ++reports; }, &skipped);
  ASSERT_TRUE(length.ok()) << length.error().message();
  EXPECT_EQ(*length, ReadBytes(t.archive).size());
  EXPECT_EQ(skipped, t.skipped);
  EXPECT_GT(reports, 0u);
  EXPECT_EQ(ReadBytes(other / "untouched"), "");
}

TEST(MeasurePack, AgreesWithPackingForEveryShape) {
  TempDir dir;
  MakeDir(dir / "empty", 0755);
  WriteFile(dir / "single", "one file");
  // A file of 2 GiB and more gets ZIP64 sizes in its local header; sparse, so it is cheap.
  MakeDir(dir / "big", 0755);
  WriteFile(dir / "big/a", "a");
  {
    Fd big(::open((dir / "big/huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // The shift is done in off_t because 2 << 30 does not fit an int. The size is 2147483653
    // bytes, five past the 2 GiB limit named above.
    ASSERT_EQ(::ftruncate(big.get(), (off_t{2} << 30) + 5), 0);
  }
  for (const char* name : {"empty", "single", "big"}) {
    SCOPED_TRACE(name);
    // out.zip is emptied at each turn, so the size taken below belongs to this shape alone and not
    // to a larger archive from an earlier turn.
    Fd fd(OpenArchive(dir / "out.zip"));
    auto length = util::MeasurePack(dir / name, fd.get());
    ASSERT_TRUE(length.ok()) << length.error().message();
    ASSERT_TRUE(util::PackPath(dir / name, fd.get()).ok());
    struct stat info {};
    ASSERT_EQ(::fstat(fd.get(), &info), 0);
    EXPECT_EQ(*length, static_cast<std::uint64_t>(info.st_size));
  }
  // There is no archive here, hence -1; the message must still be about the path.
  auto missing = util::MeasurePack(dir / "missing", -1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "cannot read " + dir / "missing" + ": no such file or directory");
}

// A sink that keeps the archive in memory and checks the writer's side of the contract:
// nothing before a Final mark changes again. With lendFrom, it takes the data of files from
// that size on (as the upload's sink does), reading it for its CRC and keeping where it
// goes; stopAt makes Final fail from that mark on.
class MemorySink final : public util::ZipSink {
 public:
  // While this is unset, TakeData declines each file and the writer has to copy the data through
  // Append and AppendZeros.
  std::optional<std::uint64_t> lendFrom;
  // With the default no real offset reaches the limit, so Final does not fail.
  std::uint64_t stopAt = UINT64_MAX;
  std::string bytes;
  std::vector<std::pair<std::uint64_t, std::string>> taken;  // offset, data
  std::vector<std::uint64_t> marks;
  // The central directory's records gather here while entries are written, and go to the archive
  // in one piece when the writer calls AppendCentral.
  std::string central;
  bool closed = false;

  std::uint64_t Length() const override { return bytes.size(); }
  base::Status Append(std::string_view more) override {
    bytes += more;
    return {};
  }
  base::Status AppendZeros(std::uint64_t count) override {
    // Zeros are stored as real bytes, not as a gap, so that Whole can be compared with a file
    // whose holes read back as zeros.
    bytes.append(count, '\0');
    return {};
  }
  base::Status Patch(std::uint64_t offset, std::string_view with) override {
    // Bytes below the last mark may already have been passed on, so a patch has to start at or
    // after it. It must also end within what was appended: a patch replaces bytes one for one and
    // does not lengthen the archive.
    EXPECT_GE(offset, final()) << "a patch of what was final";
    EXPECT_LE(offset + with.size(), bytes.size());
    bytes.replace(offset, with.size(), with);
    return {};
  }
  base::Status Truncate(std::uint64_t length) override {
    EXPECT_GE(length, final()) << "a cut into what was final";
    bytes.resize(length);
    return {};
  }
  base::Result<bool> TakeData(util::FileData& data) override {
    EXPECT_EQ(data.offset, bytes.size());
    // Returning false leaves the data to the writer, and then nothing here may have been changed.
    // Returning true means that the sink has advanced the archive by data.size and filled in
    // data.crc.
    if (!lendFrom || data.size < *lendFrom) return false;
    std::string content(data.size, '\0');
    // pread leaves the source's own file position where it was.
    EXPECT_EQ(::pread(data.source, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    data.crc = util::Crc32(content);
    taken.emplace_back(data.offset, std::move(content));
    // Zeros hold the place of the data taken, so Length and the offsets of later entries come out
    // as if it had been written. Whole puts the real bytes over them.
    bytes.append(data.size, '\0');
    return true;
  }
  void KeepCentral(std::string_view record) override { central += record; }
  base::Status AppendCentral() override { return Append(central); }
  base::Status Final(std::uint64_t end) override {
    EXPECT_GE(end, final()) << "marks go back";
    EXPECT_LE(end, bytes.size());
    // The mark is recorded before the stop is considered, so even a failing call moves the limit
    // that Patch and Truncate are checked against.
    marks.push_back(end);
    if (end >= stopAt) return base::Error("the packing was stopped");
    return {};
  }
  base::Status Close() override {
    closed = true;
    return {};
  }
  // The archive with the data taken put back in.
  std::string Whole() const {
    std::string whole = bytes;
    for (const auto& [offset, data] : taken)
      whole.replace(offset, data.size(), data);
    return whole;
  }

 private:
  // Before the first mark nothing is final, and the writer may still change the archive from
  // offset 0 on.
  std::uint64_t final() const { return marks.empty() ? 0 : marks.back(); }
};

// Through any sink the writer gives the archive that it writes into a file: every entry
// ends with a mark before which nothing changes again, the last mark is the archive's
// length, and data that the sink takes, put back where the sink was told, completes it.
TEST(PackPath, EverySinkGetsTheArchiveOfTheFileWithFinalMarks) {
  TempDir dir;
  MakeDir(dir / "t", 0755);
  for (int i = 0; i < 300; ++i)
    WriteFile(dir / ("t/small" + std::to_string(1000 + i)),
              Noise(3000, static_cast<std::uint32_t>(i)));
  WriteFile(dir / "t/big1", Noise(5 << 20, 1));
  // With a hole inside and one at its end.
  WriteFile(dir / "t/zlarge", Noise(3 << 20, 7) + std::string(1 << 20, '\0') + Noise(1 << 20, 8) +
                                  std::string(1 << 20, '\0'));
  Fd alone(OpenArchive(dir / "alone.zip"));
  ASSERT_TRUE(util::PackPath(dir / "t", alone.get()).ok());
  const std::string expected = ReadBytes(dir / "alone.zip");

  const struct {
    const char* what;
    std::optional<std::uint64_t> lendFrom;
    std::size_t taken;
  } cases[] = {{"copying all", std::nullopt, 0}, {"taking large files", 4u << 20, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySink sink;
    sink.lendFrom = c.lendFrom;
    auto packed = util::PackPath(dir / "t", sink, -1);
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    EXPECT_TRUE(sink.closed);
    EXPECT_EQ(sink.taken.size(), c.taken);
    // 300 small and 2 large files give 302 marks, and the end of the archive adds one. The
    // directory "t" itself has no entry and so no mark.
    EXPECT_EQ(sink.marks.size(), 303u);  // every entry and the end
    EXPECT_EQ(sink.marks.back(), expected.size());
    EXPECT_EQ(packed->bytes, (300u * 3000) + (11u << 20));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both archives, more than 11 MiB
    // each, on a mismatch.
    EXPECT_TRUE(sink.Whole() == expected) << "the archives differ";
  }

  // A sink that fails stops the packing, and the writer stays failed.
  MemorySink stopping;
  // In byte order "big1" comes before the small files, so the mark after the very first entry
  // already lies beyond this limit and the packing ends there, without reaching Close.
  stopping.stopAt = 100'000;
  auto stopped = util::PackPath(dir / "t", stopping, -1);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "the packing was stopped");
  EXPECT_FALSE(stopping.closed);
}

// The files the measuring walk hands to the packing: only the packing's own n-th file of
// the same name is taken, what it passes is closed, and a full hand-over refuses more while
// the packing is busy (a walk that waited for the packing would not learn the length).
TEST(OpenedFiles, OnlyTheSameFileInTheSameOrderIsTaken) {
  TempDir dir;
  WriteFile(dir / "f", "content");
  auto give = [&](util::OpenedFiles& opened, std::uint64_t n, const std::string& name) {
    util::OpenedFiles::File file;
    file.n = n;
    file.name = name;
    file.fd = Fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::fstat(file.fd.get(), &file.info), 0);
    opened.Give(file);
  };
  // There is room for three files. The loop below offers four, a to d with the numbers 0 to 3,
  // while the packing is marked busy, so the fourth must be refused.
  util::OpenedFiles opened(3);
  opened.Busy(true);
  for (const char* name : {"a", "b", "c", "d"})
    give(opened, static_cast<std::uint64_t>(name[0] - 'a'), name);
  opened.Ended();

  auto taken = opened.Take(0, "a");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->n, 0u);
  char byte = 0;
  // Reading a byte shows that the descriptor handed over is still open.
  EXPECT_EQ(::pread(taken->fd.get(), &byte, 1, 0), 1);
  EXPECT_FALSE(opened.Take(1, "other").has_value()) << "another name";
  EXPECT_FALSE(opened.Take(3, "d").has_value()) << "more than there was room for";
  // The order of these calls matters: "c" was accepted as number 2, but asking for number 3 just
  // before went past it. Asked for earlier, it would still have been there.
  EXPECT_FALSE(opened.Take(2, "c").has_value()) << "passed already";
}

TEST(PackPath, RegularFileIsOneEntryNamedByItsLastElement) {
  TempDir dir;
  MakeDir(dir / "in", 0755);
  WriteFile(dir / "in/report.txt", "one file\n", 0640);
  SetMtime(dir / "in/report.txt", 1700000001);
  ASSERT_TRUE(Pack(dir / "in/report.txt", dir / "out.zip").ok());
  Json go = GoRead(dir / "out.zip");
  ExpectSound(go);
  ASSERT_EQ(Names(go), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(go["entries"][0]["mode"], "-rw-r-----");
  EXPECT_EQ(go["entries"][0]["modifiedUnix"], 1700000001);
  EXPECT_EQ(go["entries"][0]["sha256"], Sha256("one file\n"));
}

TEST(PackPath, EmptyDirectoryGivesAnArchiveWithoutEntries) {
  TempDir dir;
  MakeDir(dir / "empty", 0755);
  auto packed = Pack(dir / "empty", dir / "out.zip");
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  // The packed directory gets no entry of its own, so the counts stay at zero.
  EXPECT_EQ(*packed, util::PackProgress{});
  Json go = GoRead(dir / "out.zip");
  EXPECT_FALSE(go.contains("error")) << go.dump();
  EXPECT_TRUE(go["entries"].empty());
  EXPECT_TRUE(util::IsZipFormat(dir / "out.zip"));
}

TEST(PackPath, LinkGivenAsThePathIsFollowed) {
  TempDir dir;
  MakeDir(dir / "real", 0755);
  WriteFile(dir / "real/f", "f");
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  ASSERT_TRUE(Pack(dir / "link", dir / "out.zip").ok());
  // The name is "f" and not "link/f" or "real/f": names are relative to the directory the link
  // leads to. Links inside a packed tree are stored as links instead.
  EXPECT_EQ(Names(GoRead(dir / "out.zip")), std::vector<std::string>{"f"});
}

// A tree deeper than the process may hold descriptors packs whole: only the deepest
// levels and a few checkpoints keep theirs, the others are opened again on the way back.
TEST(PackPath, TreeDeeperThanTheDescriptorLimitPacksWhole) {
  TempDir dir;
  // At two bytes a level the deepest path has about 3000 bytes, below Linux's limit of 4096, so
  // the test itself can still use whole paths.
  constexpr int kDepth = 1500;
  std::filesystem::path path = dir / "deep";
  MakeDir(path, 0755);
  std::vector<std::string> want;
  std::string name;
  for (int i = 0; i < kDepth; ++i) {
    path /= "d";
    name += name.empty() ? "d" : "/d";
    MakeDir(path, 0755);
    want.push_back(name);
    if (i % 100 == 0) WriteFile(path / "f", "at " + std::to_string(i));
  }
  // The names on the way back up: each level's "f" comes after its "d", and so after all
  // that lies below it.
  std::vector<std::string> files;
  for (int i = 0; i < kDepth; ++i) {
    if (i % 100 == 0) files.push_back(want[static_cast<std::size_t>(i)] + "/f");
  }
  std::vector<std::string> order;
  for (int i = 0; i < kDepth; ++i)
    order.push_back(want[static_cast<std::size_t>(i)]);
  // Going backwards puts the deepest "f" first: the one at i = 1400, then 1300, down to 0. The
  // chain of directories comes before them all, because at each level "d" sorts before "f".
  for (auto it = files.rbegin(); it != files.rend(); ++it)
    order.push_back(*it);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards. 256 descriptors
  // are far fewer than the 1500 levels.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The limit is put back right after this call and before the result is checked: a failing ASSERT
  // returns from the test and would leave the low limit to the tests that follow.
  auto packed = Pack(dir / "deep", dir / "out.zip");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  Json go = GoRead(dir / "out.zip");
  ExpectSound(go);
  EXPECT_EQ(Names(go), order);
}

TEST(PackPath, ArchiveBelowThePackedDirectoryIsLeftOut) {
  TempDir dir;
  MakeDir(dir / "app", 0755);
  WriteFile(dir / "app/a.txt", "a");
  WriteFile(dir / "app/z.txt", "z");
  // The archive exists before the walk starts, since Pack opens it first, and its name sorts
  // between "a.txt" and "z.txt", so the walk does meet it.
  ASSERT_TRUE(Pack(dir / "app", dir / "app/upload.zip").ok());
  EXPECT_EQ(Names(GoRead(dir / "app/upload.zip")), (std::vector<std::string>{"a.txt", "z.txt"}));
}

// PackPath as a user whom permissions stop: as root (which reads whatever the permissions
// say), in a child process that gives root up first.
std::pair<bool, std::string> PackUnprivileged(const std::string& path, int fd) {
  if (::geteuid() != 0) {
    auto packed = util::PackPath(path, fd);
    return {packed.ok(), packed.ok() ? "" : packed.error().message()};
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string told;
    // The order is needed: once setuid has given root up, the process may no longer change its
    // groups. The supplementary groups go too, as one of them could still grant access.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      told = "Ecannot give root up";
    } else {
      auto packed = util::PackPath(path, fd);
      // The answer is one letter, O or E, and after E the message. The parent splits it again, so
      // "Ecannot open x" becomes false and "cannot open x".
      told = packed.ok() ? "O" : "E" + packed.error().message();
    }
    (void)!::write(out[1], told.data(), told.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string told;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    told.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  // An empty answer means that the child ended before it could write, so it counts as a failure
  // with a text of its own instead of being indexed below.
  if (told.empty()) return {false, "the child told nothing"};
  return {told[0] == 'O', told.substr(1)};
}

TEST(PackPath, FailuresNameThePath) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // so an unprivileged user gets in
  MakeDir(dir / "t", 0755);
  WriteFile(dir / "t/readable", "r");
  WriteFile(dir / "t/secret", "s", 0000);
  MakeDir(dir / "u", 0755);
  MakeDir(dir / "u/locked", 0000);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  struct Case {
    std::string path;
    bool unprivileged;
    std::string message;
  } cases[] = {
      {dir / "missing", false, "cannot read " + dir / "missing" + ": no such file or directory"},
      {dir / "fifo", false, dir / "fifo" + " is neither a regular file nor a directory"},
      {dir / "t", true, "cannot open " + dir / "t/secret" + ": permission denied"},
      {dir / "t/secret", true, "cannot open " + dir / "t/secret" + ": permission denied"},
      {dir / "u", true, "cannot read " + dir / "u/locked" + ": permission denied"},
  };
  for (const Case& c : cases) {
    // The archive is opened here, before any child gives up its rights. The child inherits the
    // open descriptor and so needs no permission to create files in dir.
    Fd fd(OpenArchive(dir / "out.zip"));
    std::pair<bool, std::string> outcome;
    if (c.unprivileged) {
      outcome = PackUnprivileged(c.path, fd.get());
    } else {
      auto packed = util::PackPath(c.path, fd.get());
      outcome = {packed.ok(), packed.ok() ? "" : packed.error().message()};
    }
    EXPECT_FALSE(outcome.first) << c.path;
    EXPECT_EQ(outcome.second, c.message);
  }
}

// The observer runs while a file is copied; it changes the file there, after its first MiB.
TEST(PackPath, FileChangedWhileReadGivesTheBytesThatWereRead) {
  // The file is 8 MiB long and is changed once at least 1 MiB has been read, so the change falls
  // into the middle of the copying.
  const std::string original = Noise(8 << 20, 11);
  const std::string added = Noise(3 << 20, 12);
  struct Case {
    const char* what;
    // Changes the file at path when `read` bytes have been read; returns what the entry
    // must then hold.
    std::function<std::string(const std::string& path, std::uint64_t read)> change;
  } cases[] = {
      {"grows",
       [&](const std::string& path, std::uint64_t) {
         Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
         EXPECT_EQ(::write(fd.get(), added.data(), added.size()),
                   static_cast<ssize_t>(added.size()));
         return original + added;
       }},
      {"shrinks",
       [&](const std::string& path, std::uint64_t read) {
         const std::size_t size = (5 << 20) / 2;
         // The cut to 2.5 MiB must lie ahead of what was already read. Otherwise the entry would
         // rightly hold more than the first 2.5 MiB, and the expectation returned below would not
         // apply.
         EXPECT_LT(read, size);
         EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
         return original.substr(0, size);
       }},
      {"is emptied",
       [&](const std::string& path, std::uint64_t read) {
         EXPECT_EQ(::truncate(path.c_str(), 0), 0);
         return original.substr(0, read);  // what was read before stays true
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeDir(dir / "in", 0755);
    WriteFile(dir / "in/live", original);
    std::string expected;
    Fd fd(OpenArchive(dir / "out.zip"));
    auto packed = util::PackPath(dir / "in", fd.get(), [&](const util::PackProgress& p) {
      // The empty string in expected doubles as the sign that the change is still to be made. This
      // works because each change returns at least the first MiB, so a later report does not
      // change the file a second time.
      if (expected.empty() && p.bytes >= (1u << 20)) expected = c.change(dir / "in/live", p.bytes);
    });
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    ASSERT_FALSE(expected.empty());
    Json go = GoRead(dir / "out.zip");
    ExpectSound(go);
    ASSERT_EQ(go["entries"].size(), 1u) << c.what;
    EXPECT_EQ(go["entries"][0]["size"], expected.size()) << c.what;
    EXPECT_EQ(go["entries"][0]["sha256"], Sha256(expected)) << c.what;
    EXPECT_EQ(packed->bytes, expected.size()) << c.what;
  }
}

// ---------------------------------------------------------------------------------------
// ZipWriter

// The time zone for the MS-DOS fields, for the length of a test.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied at once, because setenv may invalidate the pointer that getenv
    // returned. A TZ that was unset stays distinct from one that was empty, so the destructor can
    // restore either. The zone belongs to the whole process.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ZipWriter, MsDosTimeIsLocalAndClampedTheExtendedTimestampExact) {
  TimeZone zone("EST5");  // UTC-5 all year
  // With EST5, 1700000001 is 17:13:21 local time; the two-second steps make it :20, while the
  // extended timestamp keeps 22:13:21Z. Where that timestamp is absent, Go takes the MS-DOS fields
  // as UTC, so 4294967296 shows 01:28:16 in both columns. 5000000000 lies beyond the fields' last
  // year and is clamped to the end of 2107.
  struct Case {
    std::int64_t mtime;
    const char* dos;       // the MS-DOS fields, local time, 2 s steps
    const char* modified;  // what Go makes of the entry (the extended timestamp if any)
  } cases[] = {
      {1700000000, "2023-11-14T17:13:20", "2023-11-14T22:13:20Z"},
      {1700000001, "2023-11-14T17:13:20", "2023-11-14T22:13:21Z"},
      {315550800, "1980-01-01T00:00:00", "1980-01-01T05:00:00Z"},  // the first local second
      {315532800, "1980-01-01T00:00:00", "1980-01-01T00:00:00Z"},  // still 1979 here: clamped
      {0, "1980-01-01T00:00:00", "1970-01-01T00:00:00Z"},
      {4294967295, "2106-02-07T01:28:14", "2106-02-07T06:28:15Z"},  // the last extended second
      // Beyond the extended timestamp's 32 bits, and before 1970: the MS-DOS fields alone.
      {4294967296, "2106-02-07T01:28:16", "2106-02-07T01:28:16Z"},
      {5000000000, "2107-12-31T23:59:58", "2107-12-31T23:59:58Z"},
      {-86400, "1980-01-01T00:00:00", "1980-01-01T00:00:00Z"},
  };
  TempDir dir;
  {
    Fd fd(OpenArchive(dir / "times.zip"));
    util::ZipWriter writer(fd.get());
    for (std::size_t i = 0; i < std::size(cases); ++i)
      ASSERT_TRUE(writer.AddDirectory(std::to_string(i), 0755, cases[i].mtime).ok());
    ASSERT_TRUE(writer.Finish().ok());
  }
  Json go = GoRead(dir / "times.zip");
  ExpectSound(go);
  ASSERT_EQ(go["entries"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(go["entries"][i]["msdosModified"], cases[i].dos) << cases[i].mtime;
    EXPECT_EQ(go["entries"][i]["modified"], cases[i].modified) << cases[i].mtime;
  }
}

TEST(ZipWriter, RefusesNamesItCannotStoreAndEntriesAfterFinish) {
  TempDir dir;
  Fd fd(OpenArchive(dir / "names.zip"));
  util::ZipWriter writer(fd.get());
  // The length is given for the second name because a plain literal would end at the NUL. The
  // third is one byte too long for the 16-bit length field, whose maximum of 65535 is tested as
  // accepted further down.
  struct Case {
    std::string name;
    const char* why;
  } cases[] = {
      {"", "it is empty"},
      {std::string("a\0b", 3), "it holds a NUL byte"},
      {std::string(65536, 'n'), "it is longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    auto added = writer.AddDirectory(c.name, 0755, 0);
    ASSERT_FALSE(added.ok()) << c.why;
    EXPECT_NE(added.error().message().find(c.why), std::string::npos) << added.error().message();
  }
  const std::string longest(65535, 'n');
  // Also shows that a refused name leaves the writer usable: this entry and Finish still succeed,
  // and the archive holds just this one name.
  ASSERT_TRUE(writer.AddDirectory(longest, 0755, 0).ok());
  ASSERT_TRUE(writer.Finish().ok());
  auto late = writer.AddDirectory("late", 0755, 0);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "cannot add late to the archive: it was already finished");

  Json go = GoRead(dir / "names.zip");
  ExpectSound(go);
  EXPECT_EQ(Names(go), std::vector<std::string>{longest});
}

// Writes `count` small files, each with its own content, through one source file.
struct ManyEntries {
  std::string names;  // each followed by "\n", as zipcheck's summary hashes them
  std::string data;
};

ManyEntries WriteManyEntries(const TempDir& dir, const std::string& archive, std::size_t count) {
  ManyEntries written;
  Fd source(::open((dir / "source").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Fd fd(OpenArchive(archive));
  util::ZipWriter writer(fd.get());
  char name[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "f/%06zu", i);
    const std::string content = "entry " + std::to_string(i * 7919) + "\n";
    // One file is reused for each entry, so it is emptied first, lest a longer earlier content
    // leave its tail behind. pwrite does not move the file position; the lseek brings it back to
    // the start for AddFile to read from.
    if (::ftruncate(source.get(), 0) != 0 ||
        ::pwrite(source.get(), content.data(), content.size(), 0) !=
            static_cast<ssize_t>(content.size()) ||
        ::lseek(source.get(), 0, SEEK_SET) != 0) {
      // ASSERT cannot be used in a function that returns a value, so the failure is added by hand
      // and what was written so far is returned.
      ADD_FAILURE() << "cannot write the source";
      return written;
    }
    auto added = writer.AddFile(name, source.get(), 0644, 1700000000);
    if (!added.ok()) {
      ADD_FAILURE() << added.error().message();
      return written;
    }
    written.names += std::string(name) + "\n";
    written.data += content;
  }
  EXPECT_TRUE(writer.Finish().ok());
  return written;
}

TEST(ZipWriter, EntryCountFromTheClassicLimitOnGetsZip64EndRecords) {
  // 65535 is 0xFFFF, the value that in the 16-bit count field refers to the ZIP64 record. So 65534
  // is the last count that the classic end record can state itself.
  struct Case {
    std::size_t count;
    bool zip64;
  } cases[] = {{65534, false}, {65535, true}, {70000, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const ManyEntries written = WriteManyEntries(dir, dir / "many.zip", c.count);
    Json go = Json::parse(Zipcheck({"summary", dir / "many.zip"}));
    EXPECT_FALSE(go.contains("error")) << go.dump();
    EXPECT_EQ(go["count"], c.count);
    EXPECT_EQ(go["zip64"], c.zip64) << c.count;
    EXPECT_TRUE(go["problems"].empty()) << go["problems"].dump();
    // Hashes over all names and all contents, in order, check each entry without a JSON record for
    // each of up to 70000.
    EXPECT_EQ(go["names"], Sha256(written.names)) << c.count;
    EXPECT_EQ(go["data"], Sha256(written.data)) << c.count;
    auto inspected = util::InspectZip(dir / "many.zip");
    ASSERT_TRUE(inspected.ok()) << inspected.error().message();
    EXPECT_EQ(inspected->entries, c.count);
    EXPECT_EQ(inspected->zip64, c.zip64);
    const std::string unzip = "unzip -tqq " + (dir / "many.zip") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(unzip.c_str()), 0) << unzip;
  }
}

// A place for sparse files that reads their holes fast: tmpfs gives zeros without taking
// pages for them, where a disk file system may take seconds for 4 GiB of holes.
const char* SparseBase() {
  struct statfs info {};
  // If one of these conditions fails the result is null, and TempDir then falls back to TMPDIR or
  // /tmp.
  return ::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC &&
                 ::access("/dev/shm", W_OK) == 0
             ? "/dev/shm"
             : nullptr;
}

// More than 4 GiB from a sparse file into an archive that keeps its zero runs as holes, so
// neither takes space.
TEST(ZipWriter, EntryBeyond4GiBAndEntriesAfterItGetZip64Fields) {
  TempDir dir(SparseBase());
  // 4294971399 bytes: 4096 and 7 more than 32 bits can count, so the end falls on no block
  // boundary.
  const std::uint64_t bigSize = (std::uint64_t{1} << 32) + 4096 + 7;
  Fd big(::open((dir / "big").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::ftruncate(big.get(), static_cast<off_t>(bigSize)), 0);
  // Data at the start, across the 32-bit limit and at the end.
  ASSERT_EQ(::pwrite(big.get(), "head", 4, 0), 4);
  // The text starts at 4294967292, so "acro" lies below the 4 GiB boundary and "ss" beyond it. A
  // position cut to 32 bits would lose or misplace the last two letters.
  ASSERT_EQ(::pwrite(big.get(), "across", 6, 0xFFFFFFFF - 3), 6);
  ASSERT_EQ(::pwrite(big.get(), "tail", 4, static_cast<off_t>(bigSize - 4)), 4);
  WriteFile(dir / "small", "small\n");
  Fd fd(OpenArchive(dir / "big.zip"));
  {
    util::ZipWriter writer(fd.get());
    Fd small(::open((dir / "small").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.AddFile("before", small.get(), 0644, 1700000000).ok());
    auto added = writer.AddFile("big", big.get(), 0600, 1700000001);
    ASSERT_TRUE(added.ok()) << added.error().message();
    // The first AddFile read this descriptor to its end; without going back, "after" would be
    // packed from there.
    ASSERT_EQ(::lseek(small.get(), 0, SEEK_SET), 0);
    ASSERT_TRUE(writer.AddFile("after", small.get(), 0644, 1700000002).ok());
    ASSERT_TRUE(writer.AddDirectory("dir-after", 0755, 1700000003).ok());
    ASSERT_TRUE(writer.AddSymlink("link-after", "big", 0777, 1700000004).ok());
    // Both its size and its offset need the ZIP64 field.
    ASSERT_EQ(::lseek(big.get(), 0, SEEK_SET), 0);
    ASSERT_TRUE(writer.AddFile("big-again", big.get(), 0600, 1700000005).ok());
    ASSERT_TRUE(writer.Finish().ok());
  }
  struct stat info {};
  ASSERT_EQ(::fstat(fd.get(), &info), 0);
  // The apparent size must cover both copies of the big file, whereas the next line counts the
  // blocks really in use, in units of 512 bytes, and allows less than 16 MiB.
  EXPECT_GT(static_cast<std::uint64_t>(info.st_size), 2 * bigSize);
  EXPECT_LT(info.st_blocks * 512, 16 << 20);  // holes where the zeros are

  Json go = GoRead(dir / "big.zip", 1 << 20);
  ExpectSound(go);
  EXPECT_TRUE(go["zip64"].get<bool>());
  ASSERT_EQ(Names(go), (std::vector<std::string>{"before", "big", "after", "dir-after",
                                                 "link-after", "big-again"}));
  // The two big entries. Version 45 stands for 4.5, the ZIP version from which a reader knows
  // ZIP64 fields.
  for (std::size_t i : {1u, 5u}) {
    EXPECT_EQ(go["entries"][i]["size"], bigSize);
    EXPECT_EQ(go["entries"][i]["readerVersion"], 45);
    EXPECT_NE(go["entries"][i]["crc32"], 0);  // Go checks the CRC only when there is one
  }
  EXPECT_EQ(go["entries"][2]["sha256"], Sha256("small\n"));
  EXPECT_EQ(go["entries"][3]["mode"], "drwxr-xr-x");
  EXPECT_EQ(go["entries"][4]["sha256"], Sha256("big"));
  auto inspected = util::InspectZip(dir / "big.zip");
  ASSERT_TRUE(inspected.ok()) << inspected.error().message();
  EXPECT_TRUE(inspected->zip64);
  EXPECT_EQ(inspected->entries, 6u);
}

// Info-ZIP's unzip tests an archive whose entry has exactly 0xFFFFFFFF bytes (the value
// that otherwise marks a ZIP64 field) with another after it, as Go does.
TEST(ZipWriter, EntryOfExactlyTheMarkerSizeIsReadByEveryReader) {
  TempDir dir(SparseBase());
  Fd exact(::open((dir / "exact").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::ftruncate(exact.get(), static_cast<off_t>(0xFFFFFFFF)), 0);
  // The three letters fill the last bytes of the file, from 4294967292 to 4294967294, so a reader
  // that stops one byte early gets a wrong CRC.
  ASSERT_EQ(::pwrite(exact.get(), "end", 3, 0xFFFFFFFF - 3), 3);
  WriteFile(dir / "small", "small\n");
  {
    Fd fd(OpenArchive(dir / "exact.zip"));
    util::ZipWriter writer(fd.get());
    ASSERT_TRUE(writer.AddFile("exact", exact.get(), 0644, 1700000000).ok());
    Fd small(::open((dir / "small").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(writer.AddFile("after", small.get(), 0644, 1700000001).ok());
    ASSERT_TRUE(writer.Finish().ok());
  }
  Json go = GoRead(dir / "exact.zip", 1 << 20);
  ExpectSound(go);
  ASSERT_EQ(Names(go), (std::vector<std::string>{"exact", "after"}));
  EXPECT_EQ(go["entries"][0]["size"], 0xFFFFFFFFu);
  const std::string unzip = "unzip -tqq " + (dir / "exact.zip") + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(unzip.c_str()), 0) << "unzip -t failed: " << unzip;
}

// A source that had no size to speak of when the entry began (a pipe) cannot get ZIP64
// sizes into a local header written before its data; past 4 GiB it fails, and the archive
// goes on without it.
TEST(ZipWriter, SourceGrowingPast4GiBFailsAndTheArchiveStaysUsable) {
  TempDir dir(SparseBase());
  WriteFile(dir / "small", "small\n");
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  Fd readEnd(pipeFds[0]);
  ::fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
  // When the reading end is closed while the feeder still writes, SIGPIPE would kill the whole
  // test process. Ignored, it lets write fail instead, and the feeder's loop ends. The old
  // handling returns only after the thread was joined.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // 1 MiB more than an entry without ZIP64 sizes can hold, then the end.
  std::thread feeder([fd = pipeFds[1]] {
    const std::vector<char> zeros(1 << 20);
    // Added in 64 bits, as size() is a size_t: 4294967295 + 1048576 = 4296015871 bytes.
    std::uint64_t left = 0xFFFFFFFFu + zeros.size();
    ssize_t n;
    while (left > 0 &&
           (n = ::write(fd, zeros.data(), std::min<std::uint64_t>(left, zeros.size()))) > 0)
      left -= static_cast<std::uint64_t>(n);
    ::close(fd);
  });

  Fd fd(OpenArchive(dir / "out.zip"));
  util::ZipWriter writer(fd.get());
  Fd small(::open((dir / "small").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.AddFile("before", small.get(), 0644, 1700000000).ok());
  auto big = writer.AddFile("big", readEnd.get(), 0644, 1700000001);
  // This has to precede the join. With the reading end open and nobody reading, the feeder could
  // block on a full pipe and the join would wait forever.
  readEnd = Fd();  // the feeder stops, should it still be writing
  feeder.join();
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "the file big grew beyond 4 GiB while it was packed");

  ASSERT_EQ(::lseek(small.get(), 0, SEEK_SET), 0);
  ASSERT_TRUE(writer.AddFile("after", small.get(), 0644, 1700000002).ok());
  ASSERT_TRUE(writer.Finish().ok());
  // Two files of six bytes, "small\n" each; the failed entry counts neither as a file nor in
  // bytes.
  EXPECT_EQ(writer.progress(), (util::PackProgress{2, 12}));
  struct stat info {};
  ASSERT_EQ(::fstat(fd.get(), &info), 0);
  EXPECT_LT(info.st_size, 4096);  // the failed entry was taken back out
  Json go = GoRead(dir / "out.zip");
  ExpectSound(go);
  EXPECT_EQ(Names(go), (std::vector<std::string>{"before", "after"}));
  EXPECT_FALSE(go["zip64"].get<bool>());
}

// ---------------------------------------------------------------------------------------
// IsZipFormat and InspectZip

// A small archive of ours: a file, a directory and a link.
std::string SmallArchive(const TempDir& dir) {
  // The three entries have the central records 0, 1 and 2 in the order they are added, which is
  // how the damaging tests below address them.
  const std::string path = dir / "small.zip";
  WriteFile(dir / "hello", "hello, world\n");
  Fd source(::open((dir / "hello").c_str(), O_RDONLY | O_CLOEXEC));
  Fd fd(OpenArchive(path));
  util::ZipWriter writer(fd.get());
  EXPECT_TRUE(writer.AddFile("hello.txt", source.get(), 0644, 1700000000).ok());
  EXPECT_TRUE(writer.AddDirectory("d", 0755, 1700000000).ok());
  EXPECT_TRUE(writer.AddSymlink("d/l", "../hello.txt", 0777, 1700000000).ok());
  EXPECT_TRUE(writer.Finish().ok());
  return ReadBytes(path);
}

// Reads a little-endian number, from the highest byte down: 0x34 0x12 in the file gives 0x12
// first, then 0x12 << 8 | 0x34 = 0x1234. The cast prevents sign extension, and at() throws when
// the field lies outside the string.
std::uint64_t Get(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}
// The counterpart of Get: lowest byte first, so 0xFFFE in two bytes is written as FE FF. Bits
// beyond the given width are dropped, and the string keeps its length.
void Set(std::string& b, std::size_t at, int bytes, std::uint64_t v) {
  for (int i = 0; i < bytes; ++i, v >>= 8)
    b.at(at + static_cast<std::size_t>(i)) = static_cast<char>(v & 0xFF);
}

// Where the records of an archive without comment are.
struct Layout {
  // locator and end64 stay 0 for an archive without ZIP64 records.
  std::size_t end, locator = 0, end64 = 0, directory;
  std::vector<std::size_t> central;
};
Layout LayoutOf(const std::string& b) {
  Layout l{};
  // Without a comment the end record has its minimum length of 22 bytes and is the last thing in
  // the archive. The function trusts the fields it reads, so it is to be used on intact archives,
  // before a test damages them.
  l.end = b.size() - 22;
  std::uint64_t count = Get(b, l.end + 10, 2);
  l.directory = Get(b, l.end + 16, 4);
  // This value says that the real offset is in the ZIP64 end record. The locator, 20 bytes long,
  // stands directly before the classic end record and tells where the ZIP64 one is; the entry
  // count is then taken from there too.
  if (l.directory == 0xFFFFFFFF) {
    l.locator = l.end - 20;
    l.end64 = Get(b, l.locator + 8, 8);
    count = Get(b, l.end64 + 32, 8);
    l.directory = Get(b, l.end64 + 48, 8);
  }
  for (std::size_t at = l.directory; l.central.size() < count;) {
    l.central.push_back(at);
    // A central header has 46 fixed bytes, followed by name, extra field and comment, whose
    // lengths it gives. With a 5-byte name and a 20-byte extra field, the next header starts 71
    // bytes further on.
    at += 46 + Get(b, at + 28, 2) + Get(b, at + 30, 2) + Get(b, at + 32, 2);
  }
  return l;
}

TEST(IsZipFormat, AcceptsArchivesOfOursAndOfGo) {
  TempDir dir;
  MakeDir(dir / "seeds", 0755);
  Zipcheck({"seeds", dir / "seeds"});
  Zipcheck({"write", dir / "go.zip"});
  WriteFile(dir / "ours.zip", SmallArchive(dir));
  {
    Fd fd(OpenArchive(dir / "ours_empty.zip"));
    ASSERT_TRUE(util::ZipWriter(fd.get()).Finish().ok());
  }
  // A central directory may end in a digital signature.
  std::string signed_ = SmallArchive(dir);
  const Layout l = LayoutOf(signed_);
  // The length of 8 is explicit because the literal contains a NUL: a four-byte signature, the
  // data length 2 in two bytes, and the two bytes "xy". It goes between the last central header
  // and the end record.
  signed_.insert(l.end, std::string("PK\x05\x05\x02\x00xy", 8));
  // The insertion moved the end record by 8 bytes, hence l.end + 8. The directory's size, 12 bytes
  // into that record, has to grow by 8, so that directory and end record still meet.
  Set(signed_, l.end + 8 + 12, 4, Get(signed_, l.end + 8 + 12, 4) + 8);
  WriteFile(dir / "signed.zip", signed_);

  struct Case {
    std::string path;
    bool zip64;
    bool prefixed;
  } cases[] = {
      {dir / "ours.zip", false, false},           {dir / "ours_empty.zip", false, false},
      {dir / "signed.zip", false, false},         {dir / "go.zip", false, false},
      {dir / "seeds/go_empty.zip", false, false}, {dir / "seeds/zip64.zip", true, false},
      {dir / "seeds/prefixed.zip", false, true},
  };
  for (const Case& c : cases) {
    Json go = GoRead(c.path);
    EXPECT_FALSE(go.contains("error")) << c.path << ": " << go.dump();
    EXPECT_TRUE(util::IsZipFormat(c.path)) << c.path;
    auto inspected = util::InspectZip(c.path);
    ASSERT_TRUE(inspected.ok()) << inspected.error().message();
    EXPECT_EQ(inspected->entries, go["entries"].size()) << c.path;
    EXPECT_EQ(inspected->zip64, c.zip64) << c.path;
    // start is above 0 where other bytes precede the archive in the file, as in prefixed.zip.
    EXPECT_EQ(inspected->start > 0, c.prefixed) << c.path;
  }
}

TEST(IsZipFormat, RefusesWhatIsNoArchive) {
  TempDir dir;
  WriteFile(dir / "text", "PK is how it starts, but this is text.\n");
  WriteFile(dir / "empty", "");
  // Exactly as long as an end record, but without its signature, so length alone must not be
  // enough.
  WriteFile(dir / "zeros", std::string(22, '\0'));
  MakeDir(dir / "directory", 0755);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);  // nobody writes: it must not wait
  for (const char* name : {"text", "empty", "zeros", "directory", "fifo", "missing"}) {
    EXPECT_FALSE(util::IsZipFormat(dir / name)) << name;
  }
}

TEST(IsZipFormat, RefusesEveryTruncation) {
  TempDir dir;
  Zipcheck({"seeds", dir.path()});
  for (const std::string& whole : {SmallArchive(dir), ReadBytes(dir / "zip64.zip")}) {
    // Without this check an archive that could not be read would be empty, and the loop would pass
    // without a single try.
    ASSERT_TRUE(whole.size() > 100);
    for (std::size_t size = 0; size < whole.size(); ++size) {
      WriteFile(dir / "cut.zip", whole.substr(0, size));
      EXPECT_FALSE(util::IsZipFormat(dir / "cut.zip")) << size << " of " << whole.size();
    }
  }
}

TEST(IsZipFormat, RefusesRecordsThatDisagreeWithTheFile) {
  TempDir dir;
  Zipcheck({"seeds", dir.path()});
  const std::string ours = SmallArchive(dir);
  const std::string zip64 = ReadBytes(dir / "zip64.zip");
  // Each row changes one statement of an intact archive and names a part of the message that must
  // come back. onZip64 picks the archive to change, as the locator and the ZIP64 end record exist
  // in one of the two only.
  struct Case {
    const char* what;
    bool onZip64;
    // Gets the layout as it was before the change. In the row for the ZIP64 local header offset,
    // 46 + 5 + 4 + 16 passes the fixed header, a 5-byte name, the extra field's id and length, and
    // the two 8-byte sizes.
    std::function<void(std::string&, const Layout&)> change;
    const char* reason;
  } cases[] = {
      {"a comment beyond the file", false, [](auto& b, auto& l) { Set(b, l.end + 20, 2, 1); },
       "no end record"},
      {"a second disk", false, [](auto& b, auto& l) { Set(b, l.end + 4, 2, 1); },
       "spans several disks"},
      {"directory offset past the file", false,
       [](auto& b, auto& l) { Set(b, l.end + 16, 4, b.size() + 100); },
       "offset is beyond the file"},
      {"directory larger than the file", false,
       [](auto& b, auto& l) { Set(b, l.end + 12, 4, 0x7FFFFFFF); }, "larger than the file"},
      {"an absurd entry count", false,
       [](auto& b, auto& l) {
         // 0xFFFE is the largest count that does not point to a ZIP64 record. The count for this
         // disk and the total are set alike, so that it is the number that gets refused and not a
         // difference between the two.
         Set(b, l.end + 8, 2, 0xFFFE);
         Set(b, l.end + 10, 2, 0xFFFE);
       },
       "65534 entries cannot fit"},
      {"one entry fewer than the headers", false,
       [](auto& b, auto& l) {
         // The archive has three entries, so with a count of two the third header remains as bytes
         // in the directory that belong to no entry.
         Set(b, l.end + 8, 2, 2);
         Set(b, l.end + 10, 2, 2);
       },
       "are not in any entry"},
      {"directory size one byte short", false,
       [](auto& b, auto& l) { Set(b, l.end + 12, 4, Get(b, l.end + 12, 4) - 1); },
       "entry 0: no central header signature"},
      {"a broken central signature", false, [](auto& b, auto& l) { b[l.central[1]] ^= 1; },
       "entry 1: no central header signature"},
      {"a name past the directory", false,
       [](auto& b, auto& l) { Set(b, l.central[2] + 28, 2, 0xFFFF); },
       "entry 2: its central header runs past"},
      {"a local header past the archive", false,
       [](auto& b, auto& l) { Set(b, l.central[0] + 42, 4, l.directory - 10); },
       "entry 0: its local header lies outside"},
      {"a local header without signature", false,
       [](auto& b, auto& l) { Set(b, l.central[1] + 42, 4, 1); },
       "entry 1: no local header signature"},
      {"data into the central directory", false,
       [](auto& b, auto& l) { Set(b, l.central[0] + 20, 4, 0x100000); },
       "entry 0: its data runs into"},
      {"a full size without ZIP64 field", false,
       [](auto& b, auto& l) { Set(b, l.central[0] + 20, 4, 0xFFFFFFFF); },
       "entry 0: its ZIP64 sizes or offset are missing"},
      {"a locator past the file", true,
       [](auto& b, auto& l) { Set(b, l.locator + 8, 8, std::uint64_t{1} << 62); },
       "ZIP64 end record lies outside"},
      {"a locator pointing elsewhere", true, [](auto& b, auto& l) { Set(b, l.locator + 8, 8, 0); },
       "points to no ZIP64 end record"},
      {"a locator counting two disks", true, [](auto& b, auto& l) { Set(b, l.locator + 16, 4, 2); },
       "spans several disks"},
      {"a ZIP64 record of the wrong length", true,
       [](auto& b, auto& l) { Set(b, l.end64 + 4, 8, 45); }, "does not reach the locator"},
      {"an absurd ZIP64 entry count", true,
       [](auto& b, auto& l) {
         // As in the classic record, both counts change together, each now a 64-bit field.
         Set(b, l.end64 + 24, 8, std::uint64_t{1} << 62);
         Set(b, l.end64 + 32, 8, std::uint64_t{1} << 62);
       },
       "entries cannot fit"},
      {"a ZIP64 directory offset that wraps around", true,
       [](auto& b, auto& l) { Set(b, l.end64 + 48, 8, ~std::uint64_t{0} - 10); },
       "offset is beyond the file"},
      {"a ZIP64 directory larger than the file", true,
       [](auto& b, auto& l) { Set(b, l.end64 + 40, 8, std::uint64_t{1} << 63); },
       "larger than the file"},
      {"a ZIP64 local header offset past the archive", true,
       [](auto& b, auto& l) { Set(b, l.central[0] + 46 + 5 + 4 + 16, 8, std::uint64_t{1} << 40); },
       "entry 0: its local header lies outside"},
      {"a ZIP64 field under another id", true,
       [](auto& b, auto& l) { Set(b, l.central[1] + 46 + 3, 2, 0x9999); },
       "entry 1: its ZIP64 sizes or offset are missing"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, so the damage of one does not carry over into the next.
    std::string bytes = c.onZip64 ? zip64 : ours;
    c.change(bytes, LayoutOf(bytes));
    WriteFile(dir / "crafted.zip", bytes);
    auto inspected = util::InspectZip(dir / "crafted.zip");
    ASSERT_FALSE(inspected.ok()) << c.what;
    EXPECT_NE(inspected.error().message().find(c.reason), std::string::npos)
        << c.what << ": " << inspected.error().message();
    EXPECT_FALSE(util::IsZipFormat(dir / "crafted.zip")) << c.what;
  }
}

}  // namespace
