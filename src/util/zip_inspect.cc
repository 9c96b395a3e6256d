#include "util/zip_inspect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/fd.h"
#include "base/text.h"
#include "util/zip_format.h"

namespace util {

using namespace zipformat;

namespace {

base::Error cannot(std::string_view what, const std::string& path, int err) {
  return base::Error(fmt::format("cannot {} {}: {}", what, path, base::ErrnoText(err)));
}

}  // namespace

namespace {

// Reads the central directory front to back through a buffer, never past its end.
class DirectoryReader {
 public:
  DirectoryReader(int fd, std::uint64_t start, std::uint64_t end)
      : fd_(fd), at_(start), end_(end) {}

  std::uint64_t left() const { return end_ - at_ + (filled_ - used_); }

  // Copies the next size bytes to out; false when the directory or the file ends first.
  bool read(void* out, std::size_t size) {
    auto* to = static_cast<char*>(out);
    while (size > 0) {
      if (used_ == filled_) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end_ - at_));
        if (want == 0 || !readAt(fd_, at_, buffer_.data(), want)) return false;
        at_ += want;
        filled_ = want;
        used_ = 0;
      }
      const std::size_t n = std::min(size, filled_ - used_);
      std::memcpy(to, buffer_.data() + used_, n);
      used_ += n;
      to += n;
      size -= n;
    }
    return true;
  }

 private:
  static constexpr std::size_t kChunk = 64 << 10;
  int fd_;
  std::uint64_t at_;  // the file offset of what the buffer reads next
  std::uint64_t end_;
  std::array<char, kChunk> buffer_{};
  std::size_t filled_ = 0;
  std::size_t used_ = 0;
};

// The end records' account of the central directory.
struct EndRecords {
  std::uint64_t disk = 0, directoryDisk = 0, diskEntries = 0, entries = 0;
  std::uint64_t size = 0, offset = 0;
  std::uint64_t directoryEnd = 0;  // where the end records start
  bool zip64 = false;
};

// One archive being checked, step by step; every error names it.
class Inspection {
 public:
  Inspection(int fd, const std::string& path, std::uint64_t fileSize)
      : fd_(fd), path_(path), fileSize_(fileSize) {}

  base::Result<ZipDirectory> Run() {
    TRY_ASSIGN(EndRecords end, readEnd());
    if (end.disk != 0 || end.directoryDisk != 0 || end.diskEntries != end.entries) {
      return no("it spans several disks");
    }
    // The central directory ends where the end records start; what its offset leaves before
    // the first entry is data that precedes the archive.
    if (end.size > end.directoryEnd) return no("its central directory is larger than the file");
    const std::uint64_t directoryStart = end.directoryEnd - end.size;
    if (end.offset > directoryStart) {
      return no("its central directory's offset is beyond the file");
    }
    const std::uint64_t base = directoryStart - end.offset;
    if (end.entries > end.size / kCentralLength) {
      return no(fmt::format("{} entries cannot fit in a central directory of {} bytes", end.entries,
                            end.size));
    }
    DirectoryReader directory(fd_, directoryStart, end.directoryEnd);
    for (std::uint64_t i = 0; i < end.entries; ++i) {
      TRY(checkEntry(directory, i, base, directoryStart));
    }
    TRY(checkRest(directory));
    return ZipDirectory{base, directoryStart, end.size, end.entries, end.directoryEnd, end.zip64};
  }

 private:
  base::Error no(std::string_view why) const {
    return base::Error(fmt::format("{} is not a ZIP archive: {}", path_, why));
  }
  base::Error unreadable() const { return cannot("read", path_, errno == 0 ? EIO : errno); }
  bool read(std::uint64_t at, void* out, std::size_t size) const {
    errno = 0;
    return readAt(fd_, at, out, size);
  }

  // The end record: the last signature whose record and comment fit in the file; and the
  // ZIP64 one, when the end record's fields are full and a locator points to it.
  base::Result<EndRecords> readEnd() const {
    if (fileSize_ < kEndLength) return no("it is too short");
    const std::size_t tailSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize_, kEndLength + kMax16));
    std::vector<unsigned char> tail(tailSize);
    if (!read(fileSize_ - tailSize, tail.data(), tailSize)) return unreadable();
    std::optional<std::size_t> found;
    for (std::size_t i = tailSize - kEndLength + 1; i-- > 0;) {
      if (get32(&tail[i]) == kEndSignature && i + kEndLength + get16(&tail[i + 20]) <= tailSize) {
        found = i;
        break;
      }
    }
    if (!found) return no("it has no end record");
    const unsigned char* e = &tail[*found];
    EndRecords end;
    end.disk = get16(e + 4);
    end.directoryDisk = get16(e + 6);
    end.diskEntries = get16(e + 8);
    end.entries = get16(e + 10);
    end.size = get32(e + 12);
    end.offset = get32(e + 16);
    end.directoryEnd = fileSize_ - tailSize + *found;
    const bool full = end.disk == kMax16 || end.directoryDisk == kMax16 ||
                      end.diskEntries == kMax16 || end.entries == kMax16 || end.size == kMax32 ||
                      end.offset == kMax32;
    if (full && end.directoryEnd >= kLocatorLength) TRY(readZip64End(end));
    return end;
  }

  // Without a locator, the full fields are taken as they are, as readers take them.
  base::Status readZip64End(EndRecords& end) const {
    const std::uint64_t locatorOffset = end.directoryEnd - kLocatorLength;
    std::array<unsigned char, kLocatorLength> locator{};
    if (!read(locatorOffset, locator.data(), locator.size())) return unreadable();
    if (get32(locator.data()) != kLocatorSignature) return {};
    if (get32(&locator[4]) != 0 || get32(&locator[16]) != 1) return no("it spans several disks");
    const std::uint64_t at = get64(&locator[8]);
    if (locatorOffset < kEnd64Length || at > locatorOffset - kEnd64Length) {
      return no("its ZIP64 end record lies outside the file");
    }
    std::array<unsigned char, kEnd64Length> record{};
    if (!read(at, record.data(), record.size())) return unreadable();
    if (get32(record.data()) != kEnd64Signature) {
      return no("its ZIP64 locator points to no ZIP64 end record");
    }
    if (get64(&record[4]) != locatorOffset - at - 12) {
      return no("its ZIP64 end record's length does not reach the locator");
    }
    end.disk = get32(&record[16]);
    end.directoryDisk = get32(&record[20]);
    end.diskEntries = get64(&record[24]);
    end.entries = get64(&record[32]);
    end.size = get64(&record[40]);
    end.offset = get64(&record[48]);
    end.directoryEnd = at;
    end.zip64 = true;
    return {};
  }

  // Entry i's central header, and the local header and data it points to.
  base::Status checkEntry(DirectoryReader& directory, std::uint64_t i, std::uint64_t base,
                          std::uint64_t directoryStart) {
    auto bad = [&](std::string_view why) { return no(fmt::format("entry {}: {}", i, why)); };
    std::array<unsigned char, kCentralLength> h{};
    if (!directory.read(h.data(), h.size())) return bad("its central header is cut short");
    if (get32(h.data()) != kCentralSignature) return bad("no central header signature");
    const std::size_t nameLength = get16(&h[28]), extraLength = get16(&h[30]),
                      commentLength = get16(&h[32]);
    if (nameLength + extraLength + commentLength > directory.left()) {
      return bad("its central header runs past the central directory");
    }
    // The name is skipped; the extra field may hold the ZIP64 values.
    extra_.resize(nameLength + extraLength + commentLength);
    if (!directory.read(extra_.data(), extra_.size())) return unreadable();
    Zip64Fields fields{get32(&h[24]), get32(&h[20]), get32(&h[42])};
    fields.Read({extra_.data() + nameLength, extraLength});
    if (fields.needCompressed || fields.needLocal) {
      return bad("its ZIP64 sizes or offset are missing");
    }
    const std::uint64_t local = fields.local;
    if (local > directoryStart - base || directoryStart - base - local < kLocalLength) {
      return bad("its local header lies outside the archive");
    }
    std::array<unsigned char, kLocalLength> l{};
    if (!read(base + local, l.data(), l.size())) return unreadable();
    if (get32(l.data()) != kLocalSignature) return bad("no local header signature");
    const std::uint64_t dataStart = base + local + kLocalLength + get16(&l[26]) + get16(&l[28]);
    if (dataStart > directoryStart || fields.compressed > directoryStart - dataStart) {
      return bad("its data runs into the central directory");
    }
    return {};
  }

  // A central header's sizes and offset, the full ones taken from its ZIP64 field.
  struct Zip64Fields {
    std::uint64_t uncompressed, compressed, local;
    bool needUncompressed = uncompressed == kMax32;
    bool needCompressed = compressed == kMax32;
    bool needLocal = local == kMax32;

    void Read(std::span<const unsigned char> extra) {
      const unsigned char* x = extra.data();
      std::size_t xLeft = extra.size();
      while (xLeft >= 4) {
        const std::uint16_t id = get16(x);
        const std::size_t length = get16(x + 2);
        if (length > xLeft - 4) return;  // a broken extra field ends the search, as in readers
        if (id == kZip64Extra) {
          const unsigned char* v = x + 4;
          std::size_t vLeft = length;
          auto take = [&](bool& need, std::uint64_t& value) {
            if (!need || vLeft < 8) return;
            value = get64(v);
            v += 8;
            vLeft -= 8;
            need = false;
          };
          take(needUncompressed, uncompressed);
          take(needCompressed, compressed);
          take(needLocal, local);
          return;
        }
        x += 4 + length;
        xLeft -= 4 + length;
      }
    }
  };

  // What follows the headers can only be a digital signature that fills the rest.
  base::Status checkRest(DirectoryReader& directory) const {
    const std::uint64_t left = directory.left();
    if (left == 0) return {};
    std::array<unsigned char, 6> s{};
    if (left < s.size() || !directory.read(s.data(), s.size()) ||
        get32(s.data()) != kDigitalSignature || get16(&s[4]) != left - s.size()) {
      return no(fmt::format("{} bytes of its central directory are not in any entry", left));
    }
    return {};
  }

  int fd_;
  const std::string& path_;
  std::uint64_t fileSize_;
  std::vector<unsigned char> extra_;
};

}  // namespace

base::Result<ZipDirectory> InspectZip(const std::string& path) {
  base::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return cannot("open", path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return cannot("read", path, errno);
  if (!S_ISREG(info.st_mode)) return base::Error(fmt::format("{} is not a regular file", path));
  return Inspection(file.get(), path, static_cast<std::uint64_t>(info.st_size)).Run();
}

bool IsZipFormat(const std::string& path) {
  return InspectZip(path).ok();
}

}  // namespace util