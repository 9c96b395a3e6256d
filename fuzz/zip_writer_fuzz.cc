// The archives of directory uploads, read back by Go's archive/zip (zipcheck serve, see
// go_checker.h): what Go reads must be exactly what went in. The archive is written either
// by util::ZipWriter directly, with names and modes as a caller may give them, or by
// util::PackPath from a real directory built from the input, as an upload packs it.
//
// Checked for every entry, in order: the name byte for byte; the type and the permission
// bits with set-user-ID, set-group-ID and sticky, both in the Unix attributes (made by
// Unix, the MS-DOS directory bit on directories) and in the mode that Go derives from them;
// the data (a file's content, a link's target), read through Go, which checks size and
// CRC-32; stored entries, no other flag than UTF-8, set exactly on names that are valid
// UTF-8; a local header that a streaming reader finds consistent with the central one. The
// time, as zip.h promises it: the extended timestamp holds mtime exactly when mtime fits in
// 32 bits unsigned, and is absent otherwise; the MS-DOS fields hold mtime's local time
// (under one of kZones) with the seconds halved, clamped to 1980-01-01 00:00:00 before 1980
// and to 2107-12-31 23:59:58 after 2107; Go's Modified is then mtime, or the MS-DOS time
// taken as UTC without the extended timestamp. Also: InspectZip accepts the archive.
//
// ZipWriter: names are refused when empty, longer than 65535 bytes or holding a NUL, and a
// file whose source cannot be read is refused; neither leaves anything in the archive,
// which stays usable. Nothing can be added after Finish, which leaves the file's offset at
// its end. Its progress counts the entries and the bytes of file data.
// PackPath: the directory's content depth-first, names in byte order, a directory's entry
// before its content, links as links; FIFOs left out and reported as skipped
// (localPath/<name>, localPath without its trailing "/"); the archive left out when it lies
// in the directory; a regular file packed alone as one entry named by its last element.
// Expected modes and times are what lstat says once the tree is built, since the file
// system has the last word on both.
//
// By the writer's contract, names are taken as given: a name ending in "/" is a directory's
// to Go whatever its attributes say (Go's mode gets ModeDir); only ZipWriter used directly
// can make one.
//
// Input: a flags byte, then entries until the input ends (at most kMostEntries).
//   flags: bit 0 the way (0: ZipWriter, 1: PackPath); bits 1-3 the time zone (kZones);
//          PackPath: bit 4 the archive lies in the directory; bits 5-6 what is packed: the
//          directory, the directory with a trailing "/", a link to it, or its first file.
//   entry: kind (bits 0-1: file, directory, link, other; bits 2-7 options), the name (a
//          length byte and the bytes; length 255: a 2-byte length, plus a byte's value
//          modulo 3, of a repeated pattern), the mode (2 bytes), mtime (decodeMtime), the
//          parent (1 byte: PackPath puts the entry in one of the directories made so far),
//          then a file's content (decodeContent) or a link's target (decodeTarget).
//   "other" is, for ZipWriter, a file whose source fails: with an empty content a directory
//   (read fails at once), else /proc/self/mem at a copy of the content that ends where a
//   mapped file ends (read gives the content, then EIO), so that the entry is taken back
//   after its data went out, holes included; for PackPath, a FIFO. It has a content as a
//   file has. File options (ZipWriter): bit 2 the source is a pipe; bit 3 the source is read
//   from an offset after bits 4-7 times 37 plus 1 bytes of something else.
#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz.h"
#include "go_checker.h"
#include "util/zip.h"

namespace {

using fuzz::Input;
using fuzz::Quoted;

enum Kind : uint8_t { kFile, kDirectory, kLink, kOther };

constexpr const char* kZones[] = {"UTC0",        "<+0545>-5:45",
                                  "<-11>11",     "CET-1CEST,M3.5.0,M10.5.0/3",
                                  "<+14>-14",    "NZST-12NZDT,M9.5.0,M4.1.0/3",
                                  "<-0330>3:30", "EST5EDT,M3.2.0,M11.1.0"};

constexpr size_t kMostEntries = 48;
constexpr size_t kContentBudget = size_t{1} << 20;  // of file data per input
constexpr size_t kFailingSize = size_t{128} << 10;  // more than decodeContent gives

// io/fs.FileMode's bits, as Go's FileHeader.Mode() gives them.
constexpr uint64_t kGoDir = uint64_t{1} << 31;
constexpr uint64_t kGoSymlink = uint64_t{1} << 27;
constexpr uint64_t kGoSetuid = uint64_t{1} << 23;
constexpr uint64_t kGoSetgid = uint64_t{1} << 22;
constexpr uint64_t kGoSticky = uint64_t{1} << 20;

struct Spec {
  Kind kind = kFile;
  uint8_t options = 0;
  std::string name;
  uint32_t mode = 0;
  int64_t mtime = 0;
  uint8_t parent = 0;
  std::string data;  // a file's content, a link's target
};

// An entry that the archive must hold.
struct Expected {
  std::string name;
  uint32_t type = 0;  // S_IFREG, S_IFDIR or S_IFLNK
  uint32_t mode = 0;  // 07777 bits
  int64_t mtime = 0;
  std::string data;
};

struct Work {
  std::string dir;      // everything below is in it
  std::string archive;  // the archive, outside the tree
  std::string source;   // the source of ZipWriter's files
  std::string tree;     // the directory that PackPath packs
  std::string link;     // a link to tree
  int archiveFd = -1;
  int unreadableFd = -1;  // a directory: read() fails on it
  // A shared mapping of a file of kFailingSize bytes, one page longer than the file: reading
  // it through memFd (/proc/self/mem) fails past the file's end. memFd is -1 where
  // /proc/self/mem cannot be read; the directory stands in then.
  char* failing = nullptr;
  int memFd = -1;
  bool root = false;
} work;

// ---------------------------------------------------------------------------------------
// The input

std::string decodeName(Input& in) {
  const uint8_t n = in.Byte();
  if (n != 0xFF) return in.Bytes(n);
  const size_t size = size_t{in.U16()} + in.Byte() % 3u;  // up to 65537: the longest refused
  return in.Repeated(size);
}

int64_t decodeMtime(Input& in) {
  switch (in.Byte() % 6) {
    case 0:
      return static_cast<int64_t>(in.Number(8));
    case 1:
      return int64_t{315532800} + static_cast<int32_t>(in.U32());  // around 1980-01-01 UTC
    case 2:
      return int64_t{4354819200} + static_cast<int32_t>(in.U32());  // around 2108-01-01 UTC
    case 3:
      return int64_t{4294967296} + static_cast<int32_t>(in.U32());  // around the end of 32 bits
    case 4:
      return static_cast<int32_t>(in.U32());  // around 1970, before it too
    default:
      return in.U32();
  }
}

std::string decodeContent(Input& in, size_t& budget) {
  std::string content;
  switch (in.Byte() % 4) {
    case 0:
      content = in.Bytes(in.U16() % 4097u);
      break;
    case 1:
      content = in.Repeated(in.U16() % 16385u);
      break;
    case 2:  // zeros of 64 KiB and more: a hole in the archive
      content.assign(65536 + size_t{in.Byte()} * 16, '\0');
      break;
    default:
      break;
  }
  if (content.size() > budget) content.clear();
  budget -= content.size();
  return content;
}

std::string decodeTarget(Input& in) {
  const uint8_t n = in.Byte();
  return n != 0xFF ? in.Bytes(n) : in.Repeated(in.U16() % 4096u);
}

Spec decodeSpec(Input& in, size_t& budget) {
  Spec s;
  const uint8_t kind = in.Byte();
  s.kind = static_cast<Kind>(kind & 3);
  s.options = static_cast<uint8_t>(kind >> 2);
  s.name = decodeName(in);
  s.mode = in.U16();
  s.mtime = decodeMtime(in);
  s.parent = in.Byte();
  if (s.kind == kFile || s.kind == kOther) s.data = decodeContent(in, budget);
  if (s.kind == kLink) s.data = decodeTarget(in);
  return s;
}

// ---------------------------------------------------------------------------------------
// What Go must read

struct DosTime {
  uint16_t date = 0, time = 0;
};

// The MS-DOS fields of mtime: its local time, the seconds halved; before 1980 the first
// moment that they can hold, after 2107 the last.
DosTime expectedDos(int64_t mtime) {
  constexpr DosTime kFirst{(1 << 5) | 1, 0};
  constexpr DosTime kLast{(127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29};
  std::tm tm{};
  const auto t = static_cast<std::time_t>(mtime);
  if (::localtime_r(&t, &tm) == nullptr) return mtime < 0 ? kFirst : kLast;
  const long year = tm.tm_year + 1900L;
  if (year < 1980) return kFirst;
  if (year > 2107) return kLast;
  return {static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday),
          static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | std::min(tm.tm_sec, 59) / 2)};
}

// The MS-DOS fields read as UTC, as Go reads them when there is no extended timestamp.
int64_t dosAsUtc(DosTime d) {
  std::tm tm{};
  tm.tm_year = (d.date >> 9) + 80;
  tm.tm_mon = ((d.date >> 5) & 15) - 1;
  tm.tm_mday = d.date & 31;
  tm.tm_hour = d.time >> 11;
  tm.tm_min = (d.time >> 5) & 63;
  tm.tm_sec = (d.time & 31) * 2;
  return ::timegm(&tm);
}

uint64_t goMode(const Expected& e) {
  uint64_t m = e.mode & 0777;
  if (e.type == S_IFDIR || (!e.name.empty() && e.name.back() == '/')) m |= kGoDir;
  if (e.type == S_IFLNK) m |= kGoSymlink;
  if ((e.mode & S_ISUID) != 0) m |= kGoSetuid;
  if ((e.mode & S_ISGID) != 0) m |= kGoSetgid;
  if ((e.mode & S_ISVTX) != 0) m |= kGoSticky;
  return m;
}

std::string number(uint64_t v) {
  return std::to_string(v);
}

// Reads the archive at path through fd and checks it against want.
void checkArchive(int fd, const std::string& path, const std::vector<Expected>& want) {
  struct stat info {};
  FUZZ_CHECK(::fstat(fd, &info) == 0, "cannot stat the archive");
  FUZZ_CHECK(::lseek(fd, 0, SEEK_CUR) == info.st_size,
             "Finish did not leave the offset at the archive's end");
  std::string archive(static_cast<size_t>(info.st_size), '\0');
  FUZZ_CHECK(::pread(fd, archive.data(), archive.size(), 0) == info.st_size,
             "cannot read the archive");
  auto inspected = util::InspectZip(path);
  FUZZ_CHECK(inspected.ok(), "InspectZip refuses our own archive: " + inspected.error().message());

  fuzz::Reply r(fuzz::GoChecker::Ask('Z', archive));
  const std::string error = r.String();
  FUZZ_CHECK(error.empty(), "archive/zip refuses the archive: " + error);
  const uint64_t count = r.Number();
  FUZZ_CHECK(count == want.size(),
             "Go reads " + number(count) + " entries, " + number(want.size()) + " went in");
  for (size_t i = 0; i < want.size(); ++i) {
    const Expected& w = want[i];
    const std::string at = "entry " + number(i) + " " + Quoted(w.name) + ": ";
    const std::string name = r.String();
    const uint64_t flags = r.Number();
    const uint64_t method = r.Number();
    const uint64_t creator = r.Number();
    const uint64_t attributes = r.Number();
    const uint64_t mode = r.Number();
    const uint64_t dosDate = r.Number();
    const uint64_t dosTime = r.Number();
    const auto modified = static_cast<int64_t>(r.Number());
    const bool hasExtended = r.Flag();
    const uint64_t extended = r.Number();
    const uint64_t size = r.Number();
    const uint64_t compressed = r.Number();
    const bool utf8 = r.Flag();
    const std::string readError = r.String();
    const std::string localError = r.String();
    const std::string data = r.String();

    FUZZ_CHECK(name == w.name, at + "Go reads the name " + Quoted(name));
    FUZZ_CHECK(flags == (utf8 ? 0x800u : 0u), at + "flags " + number(flags));
    FUZZ_CHECK(method == 0 && creator >> 8 == 3, at + "not stored, or not made by Unix");
    const uint64_t wantAttributes =
        uint64_t{w.type | w.mode} << 16 | (w.type == S_IFDIR ? 0x10u : 0u);
    FUZZ_CHECK(attributes == wantAttributes,
               at + "attributes " + number(attributes) + ", want " + number(wantAttributes));
    FUZZ_CHECK(mode == goMode(w), at + "Go's mode " + number(mode) + ", want " + number(goMode(w)));

    const DosTime dos = expectedDos(w.mtime);
    FUZZ_CHECK(dosDate == dos.date && dosTime == dos.time,
               at + "mtime " + std::to_string(w.mtime) + ": MS-DOS " + number(dosDate) + " " +
                   number(dosTime) + ", want " + number(dos.date) + " " + number(dos.time));
    const bool fits = w.mtime >= 0 && w.mtime <= 0xFFFFFFFFLL;
    FUZZ_CHECK(hasExtended == fits && (!fits || extended == static_cast<uint64_t>(w.mtime)),
               at + "mtime " + std::to_string(w.mtime) + ": extended timestamp " +
                   (hasExtended ? number(extended) : "absent"));
    const int64_t wantModified = fits ? w.mtime : dosAsUtc(dos);
    FUZZ_CHECK(modified == wantModified, at + "mtime " + std::to_string(w.mtime) +
                                             ": Go's Modified " + std::to_string(modified) +
                                             ", want " + std::to_string(wantModified));

    FUZZ_CHECK(size == w.data.size() && compressed == w.data.size(),
               at + "sizes " + number(size) + "/" + number(compressed) + ", want " +
                   number(w.data.size()));
    FUZZ_CHECK(readError.empty(), at + "Go cannot read the data: " + readError);
    FUZZ_CHECK(data == w.data,
               at + "Go reads the data " + Quoted(data) + ", want " + Quoted(w.data));
    FUZZ_CHECK(localError.empty(), at + "local header: " + localError);
  }
  FUZZ_CHECK(r.AtEnd(), "the checker's reply is longer than its entries");
}

// ---------------------------------------------------------------------------------------
// ZipWriter

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    FUZZ_CHECK(n > 0, "cannot write a file of the input");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

base::Status addFile(util::ZipWriter& writer, const Spec& s) {
  if ((s.options & 1) != 0 && s.data.size() <= 65536) {  // what a pipe holds unread
    int p[2];
    FUZZ_CHECK(::pipe2(p, O_CLOEXEC) == 0, "cannot make a pipe");
    writeAll(p[1], s.data);
    ::close(p[1]);
    auto added = writer.AddFile(s.name, p[0], s.mode, s.mtime);
    ::close(p[0]);
    return added;
  }
  const size_t skip = (s.options & 2) != 0 ? size_t{1} + (s.options >> 2) * 37u : 0;
  const int fd = ::open(work.source.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "cannot open " + work.source);
  writeAll(fd, std::string(skip, 'J'));
  writeAll(fd, s.data);
  FUZZ_CHECK(::lseek(fd, static_cast<off_t>(skip), SEEK_SET) == static_cast<off_t>(skip),
             "cannot seek " + work.source);
  auto added = writer.AddFile(s.name, fd, s.mode, s.mtime);
  ::close(fd);
  return added;
}

base::Status addFailingFile(util::ZipWriter& writer, const Spec& s) {
  if (s.data.empty() || work.memFd < 0) {
    return writer.AddFile(s.name, work.unreadableFd, s.mode, s.mtime);
  }
  const size_t size = std::min(s.data.size(), kFailingSize);
  char* start = work.failing + kFailingSize - size;
  std::memcpy(start, s.data.data(), size);
  const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(start));
  FUZZ_CHECK(::lseek(work.memFd, at, SEEK_SET) == at, "cannot seek /proc/self/mem");
  return writer.AddFile(s.name, work.memFd, s.mode, s.mtime);
}

void viaWriter(Input& in) {
  std::vector<Expected> want;
  uint64_t bytes = 0;
  size_t budget = kContentBudget;
  util::ZipWriter writer(work.archiveFd);
  for (size_t i = 0; i < kMostEntries && !in.empty(); ++i) {
    const Spec s = decodeSpec(in, budget);
    base::Status added;
    uint32_t type = S_IFREG;
    switch (s.kind) {
      case kFile:
        added = addFile(writer, s);
        break;
      case kDirectory:
        added = writer.AddDirectory(s.name, s.mode, s.mtime);
        type = S_IFDIR;
        break;
      case kLink:
        added = writer.AddSymlink(s.name, s.data, s.mode, s.mtime);
        type = S_IFLNK;
        break;
      case kOther:
        added = addFailingFile(writer, s);
        break;
    }
    const bool nameOk =
        !s.name.empty() && s.name.size() <= 65535 && s.name.find('\0') == std::string::npos;
    const bool accepted = nameOk && s.kind != kOther;
    FUZZ_CHECK(added.ok() == accepted,
               "entry " + number(i) + " " + Quoted(s.name) + " (kind " + number(s.kind) + ") " +
                   (added.ok() ? "accepted" : "refused: " + added.error().message()));
    if (!accepted) continue;
    want.push_back({s.name, type, s.mode & 07777, s.mtime, s.kind == kDirectory ? "" : s.data});
    if (s.kind == kFile) bytes += s.data.size();
  }
  auto finished = writer.Finish();
  FUZZ_CHECK(finished.ok(), "Finish failed: " + finished.error().message());
  FUZZ_CHECK(!writer.AddDirectory("late", 0755, 0).ok(), "an entry added after Finish");
  FUZZ_CHECK((writer.progress() == util::PackProgress{want.size(), bytes}),
             "progress " + number(writer.progress().files) + " entries, " +
                 number(writer.progress().bytes) + " bytes");
  checkArchive(work.archiveFd, work.archive, want);
}

// ---------------------------------------------------------------------------------------
// PackPath

int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path) == 0 ? 0 : -1;
}

void removeAll(const std::string& path) {
  ::nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

// A name that the file system takes as one element.
std::string element(std::string name) {
  if (name.size() > 255) name.resize(255);
  std::replace(name.begin(), name.end(), '/', '|');
  std::replace(name.begin(), name.end(), '\0', '\x01');
  if (name.empty() || name == "." || name == "..") name += '~';
  return name;
}

// PackPath's order: depth-first, a directory before its content, the names of a directory
// in byte order.
bool packedBefore(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  for (;;) {
    const size_t endA = std::min(a.find('/', i), a.size());
    const size_t endB = std::min(b.find('/', j), b.size());
    const std::string_view x = std::string_view(a).substr(i, endA - i);
    const std::string_view y = std::string_view(b).substr(j, endB - j);
    if (x != y) {
      return std::lexicographical_compare(
          x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
            return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
          });
    }
    if (endA == a.size() || endB == b.size()) return endA == a.size() && endB != b.size();
    i = endA + 1;
    j = endB + 1;
  }
}

struct Made {
  std::string rel;  // below the tree
  Kind kind;
  uint32_t mode;
  int64_t mtime;
  std::string data;
};

void viaPackPath(Input& in, uint8_t flags) {
  const bool archiveInside = (flags & 0x10) != 0;
  const int form = (flags >> 5) & 3;
  FUZZ_CHECK(::mkdir(work.tree.c_str(), 0700) == 0, "cannot make " + work.tree);
  const int treeFd = ::open(work.tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(treeFd >= 0, "cannot open " + work.tree);
  std::string archivePath = work.archive;
  int archiveFd = work.archiveFd;
  if (archiveInside) {
    archivePath = work.tree + "/archive.zip";
    archiveFd = ::open(archivePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FUZZ_CHECK(archiveFd >= 0, "cannot make " + archivePath);
  }

  std::vector<std::string> dirs{""};
  std::vector<Made> made;
  size_t budget = kContentBudget;
  for (size_t i = 0; i < kMostEntries && !in.empty(); ++i) {
    Spec s = decodeSpec(in, budget);
    const std::string name = element(s.name);
    const std::string& parent = dirs[s.parent % dirs.size()];
    const std::string rel =
        parent.empty() || parent.size() + name.size() > 3000 ? name : parent + "/" + name;
    switch (s.kind) {
      case kFile: {
        const int fd = ::openat(treeFd, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;  // the name is taken
        writeAll(fd, s.data);
        ::close(fd);
        break;
      }
      case kDirectory:
        if (::mkdirat(treeFd, rel.c_str(), 0700) != 0) continue;
        dirs.push_back(rel);
        break;
      case kLink:
        s.data.resize(std::min<size_t>(s.data.size(), 4095));
        std::replace(s.data.begin(), s.data.end(), '\0', '\x01');
        if (s.data.empty()) s.data = "~";
        if (::symlinkat(s.data.c_str(), treeFd, rel.c_str()) != 0) continue;
        break;
      case kOther:
        if (::mkfifoat(treeFd, rel.c_str(), 0600) != 0) continue;
        break;
    }
    made.push_back({rel, s.kind, s.mode, s.mtime, s.kind == kDirectory ? "" : s.data});
  }
  // Modes and times once everything is in place: making an entry changes its directory's
  // mtime. Without root, the owner keeps what PackPath and the clean-up need.
  for (const Made& m : made) {
    if (m.kind != kLink) {
      mode_t mode = m.mode & 07777;
      if (!work.root) mode |= m.kind == kDirectory ? 0700 : 0600;
      ::fchmodat(treeFd, m.rel.c_str(), mode, 0);
    }
    const timespec times[2] = {{static_cast<time_t>(m.mtime), 0},
                               {static_cast<time_t>(m.mtime), 0}};
    ::utimensat(treeFd, m.rel.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  std::string localPath = form == 2 ? work.link : work.tree;
  std::vector<const Made*> order;
  for (const Made& m : made)
    order.push_back(&m);
  std::stable_sort(order.begin(), order.end(),
                   [](const Made* a, const Made* b) { return packedBefore(a->rel, b->rel); });
  if (form == 3) {  // the first regular file at the top, alone
    auto file = std::find_if(made.begin(), made.end(), [](const Made& m) {
      return m.kind == kFile && m.rel.find('/') == std::string::npos;
    });
    if (file != made.end()) {
      localPath = work.tree + "/" + file->rel;
      order = {&*file};
    }
  }
  std::vector<Expected> want;
  std::vector<std::string> wantSkipped;
  uint64_t bytes = 0;
  for (const Made* m : order) {
    if (m->kind == kOther) {
      wantSkipped.push_back(localPath + "/" + m->rel);
      continue;
    }
    struct stat info {};
    FUZZ_CHECK(::fstatat(treeFd, m->rel.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0,
               "cannot stat " + Quoted(m->rel));
    want.push_back({m->rel, info.st_mode & S_IFMT, info.st_mode & 07777,
                    static_cast<int64_t>(info.st_mtime), m->data});
    if (m->kind == kFile) bytes += m->data.size();
  }
  if (form == 1) localPath += "/";

  util::PackProgress last;
  size_t reports = 0;
  std::vector<std::string> skipped;
  auto packed = util::PackPath(
      localPath, archiveFd,
      [&](const util::PackProgress& p) {
        last = p;
        ++reports;
      },
      &skipped);
  FUZZ_CHECK(packed.ok(), "PackPath failed: " + packed.error().message());
  FUZZ_CHECK(
      (*packed == util::PackProgress{want.size(), bytes}),
      "PackPath counts " + number(packed->files) + " entries, " + number(packed->bytes) + " bytes");
  FUZZ_CHECK(last == *packed && reports >= want.size(), "the observer missed entries");
  FUZZ_CHECK(skipped == wantSkipped, "skipped " + number(skipped.size()) + " special files, want " +
                                         number(wantSkipped.size()) +
                                         (skipped.empty() ? "" : ": " + Quoted(skipped[0], 200)));
  checkArchive(archiveFd, archivePath, want);

  ::close(treeFd);
  if (archiveFd != work.archiveFd) ::close(archiveFd);
  removeAll(work.tree);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zip_writer_fuzz_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  work.dir = pattern;
  work.archive = work.dir + "/archive.zip";
  work.source = work.dir + "/source";
  work.tree = work.dir + "/tree";
  work.link = work.dir + "/link";
  work.root = ::geteuid() == 0;
  work.archiveFd = ::open(work.archive.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int source = ::open(work.source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  work.unreadableFd = ::open(work.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (work.archiveFd < 0 || source < 0 || work.unreadableFd < 0 ||
      ::symlink("tree", work.link.c_str()) != 0) {
    std::perror(work.dir.c_str());
    std::abort();
  }
  ::close(source);
  const std::string failing = work.dir + "/failing";
  const int failingFd = ::open(failing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const long page = ::sysconf(_SC_PAGESIZE);
  void* mapped = MAP_FAILED;
  if (failingFd >= 0 && ::ftruncate(failingFd, kFailingSize) == 0) {
    mapped = ::mmap(nullptr, kFailingSize + static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                    MAP_SHARED, failingFd, 0);
  }
  if (mapped == MAP_FAILED) {
    std::perror(failing.c_str());
    std::abort();
  }
  ::close(failingFd);
  work.failing = static_cast<char*>(mapped);
  work.memFd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::atexit([] { removeAll(work.dir); });
  fuzz::GoChecker::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.Byte();
  ::setenv("TZ", kZones[(flags >> 1) & 7], 1);
  ::tzset();
  if ((flags & 1) == 0) {
    viaWriter(in);
  } else {
    viaPackPath(in, flags);
  }
  return 0;
}
