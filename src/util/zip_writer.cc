#include "util/zip_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "util/crc32.h"
#include "util/zip_format.h"

namespace util {

using namespace zipformat;

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
constexpr std::size_t kLeastRead = std::size_t{256} << 10;  // or the buffer is written first
constexpr std::size_t kLeastHole = std::size_t{64} << 10;
constexpr std::uint64_t kReportEvery = std::uint64_t{1} << 20;

// The MS-DOS date and time of mtime in local time, clamped to what the fields can hold.
std::pair<std::uint16_t, std::uint16_t> dosDateTime(std::int64_t mtime) {
  constexpr std::pair<std::uint16_t, std::uint16_t> kFirst{(0 << 9) | (1 << 5) | 1, 0};
  constexpr std::pair<std::uint16_t, std::uint16_t> kLast{(127 << 9) | (12 << 5) | 31,
                                                          (23 << 11) | (59 << 5) | 29};
  // Far outside the range, the conversion itself could fail; a day's margin covers every
  // time zone.
  if (mtime < 315532800 - 86400) return kFirst;  // 1980-01-01
  if (mtime > 4354819200 + 86400) return kLast;  // 2108-01-01
  std::tm tm{};
  const auto t = static_cast<std::time_t>(mtime);
  if (::localtime_r(&t, &tm) == nullptr) return mtime < 0 ? kFirst : kLast;
  const int year = tm.tm_year + 1900;
  if (year < 1980) return kFirst;
  if (year > 2107) return kLast;
  const int seconds = std::min(tm.tm_sec, 59);
  return {static_cast<std::uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday),
          static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | seconds / 2)};
}

// Writes all of data at offset, however the system splits it.
bool writeAt(int fd, std::uint64_t offset, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool allZero(const char* data, std::size_t size) {
  constexpr std::size_t kHead = 16;
  if (size < kHead) return std::all_of(data, data + size, [](char c) { return c == 0; });
  // The first bytes are zero and every byte equals the one kHead before it.
  return std::all_of(data, data + kHead, [](char c) { return c == 0; }) &&
         std::memcmp(data, data + kHead, size - kHead) == 0;
}

}  // namespace

struct ZipWriter::Entry {
  std::string_view name;
  std::uint32_t attributes = 0;  // external: Unix mode << 16, MS-DOS bits
  std::uint16_t dosDate = 0;
  std::uint16_t dosTime = 0;
  std::optional<std::uint32_t> unixTime;
  std::uint16_t flags = 0;
  std::uint64_t offset = 0;  // of the local header
  bool zip64Local = false;   // the local header holds ZIP64 sizes
  std::uint32_t crc = 0;
  std::uint64_t size = 0;

  Entry(std::string_view entryName, std::uint32_t type, std::uint32_t mode, std::int64_t mtime,
        std::pair<std::uint16_t, std::uint16_t> dos)
      : name(entryName) {
    attributes = (type | (mode & 07777)) << 16;
    if (type == S_IFDIR) attributes |= kMsDosDirectory;
    std::tie(dosDate, dosTime) = dos;
    if (mtime >= 0 && static_cast<std::uint64_t>(mtime) <= kMax32) {
      unixTime = static_cast<std::uint32_t>(mtime);
    }
    if (base::ValidUtf8(name)) flags |= kUtf8Flag;
  }

  std::uint16_t version() const {
    return zip64Local || offset >= kMax32 || size >= kMax32 ? kVersion45 : kVersion20;
  }
  std::size_t localExtraLength() const {
    return (zip64Local ? kZip64LocalLength : 0) + (unixTime ? kTimeExtraLength : 0);
  }

  // The fields that the local header and the central record share, from the version needed
  // to the extra field's length; with zip64Sizes the sizes are in the ZIP64 field instead.
  void putShared(std::string& h, bool zip64Sizes, std::size_t extraLength) const {
    put16(h, version());
    put16(h, flags);
    put16(h, 0);  // stored
    put16(h, dosTime);
    put16(h, dosDate);
    put32(h, crc);
    put32(h, zip64Sizes ? kMax32 : size);
    put32(h, zip64Sizes ? kMax32 : size);
    put16(h, name.size());
    put16(h, extraLength);
  }
};

namespace {

void putTimeExtra(std::string& out, std::uint32_t mtime) {
  put16(out, kTimeExtra);
  put16(out, 5);
  out += '\x01';  // the modification time only
  put32(out, mtime);
}

base::Error badName(std::string_view name, std::string_view why) {
  return base::Error(fmt::format("the name \"{}\" cannot go into a ZIP archive: {}", name, why));
}

base::Status checkName(std::string_view name) {
  if (name.empty()) return badName(name, "it is empty");
  if (name.size() > kMax16) return badName(name, "it is longer than 65535 bytes");
  if (name.find('\0') != std::string_view::npos) return badName(name, "it holds a NUL byte");
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ZipFileSink

namespace {

base::Error cannotWrite(int err) {
  return base::Error(fmt::format("cannot write the archive: {}", base::ErrnoText(err)));
}

}  // namespace

ZipFileSink::ZipFileSink(int fd) : fd_(fd), buffer_(new char[kBufferSize]) {}

ZipFileSink::~ZipFileSink() = default;

base::Status ZipFileSink::Wrote(std::uint64_t) {
  return {};
}

base::Status ZipFileSink::write(std::uint64_t offset, std::string_view bytes) {
  if (!writeAt(fd_, offset, bytes.data(), bytes.size())) return cannotWrite(errno);
  writtenEnd_ = std::max(writtenEnd_, offset + bytes.size());
  return {};
}

base::Status ZipFileSink::Flush() {
  if (buffered_ == 0) return {};
  TRY(write(bufferAt_, {buffer_.get(), buffered_}));
  bufferAt_ += buffered_;
  buffered_ = 0;
  return Wrote(writtenEnd_);
}

base::Status ZipFileSink::Append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > kBufferSize - buffered_ || bytes.size() >= kLeastRead) {
    TRY(Flush());
  }
  if (bytes.size() >= kLeastRead) {
    // Large enough to go out as it is, without a copy into the buffer.
    TRY(write(bufferAt_, bytes));
    bufferAt_ += bytes.size();
    return Wrote(writtenEnd_);
  }
  std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return {};
}

base::Status ZipFileSink::AppendZeros(std::uint64_t count) {
  // Left as a hole: the file beyond what was written reads as zeros.
  TRY(Flush());
  bufferAt_ += count;
  return {};
}

base::Status ZipFileSink::Patch(std::uint64_t offset, std::string_view bytes) {
  // The part already written goes to the file, the rest into the buffer.
  if (offset < bufferAt_) {
    const std::size_t written =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), bufferAt_ - offset));
    TRY(write(offset, bytes.substr(0, written)));
    bytes.remove_prefix(written);
    offset += written;
  }
  if (!bytes.empty()) std::memcpy(buffer_.get() + (offset - bufferAt_), bytes.data(), bytes.size());
  return {};
}

base::Status ZipFileSink::Truncate(std::uint64_t length) {
  if (emptied_ && length >= bufferAt_) {
    buffered_ = static_cast<std::size_t>(length - bufferAt_);
    return {};
  }
  emptied_ = true;
  buffered_ = 0;
  bufferAt_ = length;
  writtenEnd_ = std::min(writtenEnd_, length);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return cannotWrite(errno);
  return {};
}

base::Status ZipFileSink::AppendCentral() {
  TRY(Append(central_));
  std::string().swap(central_);
  return {};
}

base::Status ZipFileSink::Close() {
  TRY(Flush());
  if (::lseek(fd_, static_cast<off_t>(bufferAt_), SEEK_SET) < 0) return cannotWrite(errno);
  return {};
}

// ---------------------------------------------------------------------------------------
// ZipWriter

ZipWriter::ZipWriter(int fd) : ownSink_(std::make_unique<ZipFileSink>(fd)), sink_(*ownSink_) {
  ::tzset();  // the MS-DOS fields are in local time, as the environment has it now
}

ZipWriter::ZipWriter(ZipSink& sink) : sink_(sink) {}

ZipWriter::~ZipWriter() = default;

// Files of a tree mostly share few times: the last conversion is kept.
std::pair<std::uint16_t, std::uint16_t> ZipWriter::dosTimeOf(std::int64_t mtime) {
  if (!lastTime_ || lastTime_->first != mtime) lastTime_.emplace(mtime, dosDateTime(mtime));
  return lastTime_->second;
}

base::Status ZipWriter::sunk(base::Status status) {
  if (!status.ok()) failure_ = status.error().message();
  return status;
}

base::Status ZipWriter::usable(std::string_view name) {
  if (failure_) return base::Error(*failure_);
  if (finished_) {
    return base::Error(fmt::format("cannot add {} to the archive: it was already finished", name));
  }
  if (!started_) {
    TRY(sunk(sink_.Truncate(0)));
    started_ = true;
  }
  return {};
}

base::Status ZipWriter::writeLocalHeader(const Entry& e) {
  std::string h;
  h.reserve(kLocalLength + e.name.size() + e.localExtraLength());
  put32(h, kLocalSignature);
  e.putShared(h, e.zip64Local, e.localExtraLength());
  h += e.name;
  if (e.zip64Local) {
    put16(h, kZip64Extra);
    put16(h, 16);
    put64(h, e.size);
    put64(h, e.size);
  }
  if (e.unixTime) putTimeExtra(h, *e.unixTime);
  return sunk(sink_.Append(h));
}

// The CRC and the sizes, once they are known.
base::Status ZipWriter::patchLocalHeader(const Entry& e) {
  std::string fields;
  put32(fields, e.crc);
  put32(fields, e.zip64Local ? kMax32 : e.size);
  put32(fields, e.zip64Local ? kMax32 : e.size);
  TRY(sunk(sink_.Patch(e.offset + 14, fields)));
  if (e.zip64Local) {
    fields.clear();
    put64(fields, e.size);
    put64(fields, e.size);
    TRY(sunk(sink_.Patch(e.offset + kLocalLength + e.name.size() + 4, fields)));
  }
  return {};
}

void ZipWriter::addCentralRecord(const Entry& e) {
  const bool bigOffset = e.offset >= kMax32;
  // A record whose offset needs the ZIP64 field carries its sizes there too. Info-ZIP's
  // unzip decides which fields that field holds partly from the entry before, and after an
  // entry of exactly 0xFFFFFFFF bytes takes the offset for a size ("possible zip bomb").
  const bool bigSize = e.size >= kMax32 || bigOffset;
  const std::size_t zip64Length = (bigSize ? 16u : 0u) + (bigOffset ? 8u : 0u);
  const std::size_t extraLength =
      (zip64Length > 0 ? 4 + zip64Length : 0) + (e.unixTime ? kTimeExtraLength : 0);
  std::string& h = record_;
  h.clear();
  put32(h, kCentralSignature);
  put16(h, kMadeBy);
  e.putShared(h, bigSize, extraLength);
  put16(h, 0);  // comment
  put16(h, 0);  // disk
  put16(h, 0);  // internal attributes
  put32(h, e.attributes);
  put32(h, bigOffset ? kMax32 : e.offset);
  h += e.name;
  if (zip64Length > 0) {
    // Only the fields that overflowed, in the format's order.
    put16(h, kZip64Extra);
    put16(h, zip64Length);
    if (bigSize) {
      put64(h, e.size);  // uncompressed
      put64(h, e.size);  // compressed
    }
    if (bigOffset) put64(h, e.offset);
  }
  if (e.unixTime) putTimeExtra(h, *e.unixTime);
  sink_.KeepCentral(h);
  centralLength_ += h.size();
  ++entries_;
  ++progress_.files;
}

// The entry is complete: its central record is kept and the sink told that it is final.
base::Status ZipWriter::endEntry(const Entry& entry) {
  addCentralRecord(entry);
  return sunk(sink_.Final(sink_.Length()));
}

base::Status ZipWriter::addEntry(const Entry& entry, std::string_view data) {
  TRY(writeLocalHeader(entry));
  if (!data.empty()) TRY(sunk(sink_.Append(data)));
  return endEntry(entry);
}

base::Status ZipWriter::AddDirectory(std::string_view name, std::uint32_t mode,
                                     std::int64_t mtime) {
  TRY(usable(name));
  TRY(checkName(name));
  Entry e(name, S_IFDIR, mode, mtime, dosTimeOf(mtime));
  e.offset = sink_.Length();
  return addEntry(e, {});
}

base::Status ZipWriter::AddSymlink(std::string_view name, std::string_view target,
                                   std::uint32_t mode, std::int64_t mtime) {
  TRY(usable(name));
  TRY(checkName(name));
  if (target.size() >= kMax32) return badName(name, "its link target is too long");
  Entry e(name, S_IFLNK, mode, mtime, dosTimeOf(mtime));
  e.offset = sink_.Length();
  e.size = target.size();
  e.crc = Crc32(target);
  return addEntry(e, target);
}

base::Status ZipWriter::AddFile(std::string_view name, int source, std::uint32_t mode,
                                std::int64_t mtime, const PackObserver& observer,
                                std::string_view shownAs) {
  struct stat info {};
  if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
    info = {};  // no size to go by
  }
  info.st_mode = (info.st_mode & S_IFMT) | (mode & 07777);
  info.st_mtime = mtime;
  return AddFile(name, source, info, observer, shownAs);
}

base::Status ZipWriter::AddFile(std::string_view name, int source, const struct stat& info,
                                const PackObserver& observer, std::string_view shownAs) {
  TRY(usable(name));
  TRY(checkName(name));
  Entry e(name, S_IFREG, info.st_mode, info.st_mtime, dosTimeOf(info.st_mtime));
  e.offset = sink_.Length();
  const bool sized = S_ISREG(info.st_mode);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  e.zip64Local = sized && size >= kZip64Threshold;
  // The header first, its CRC and sizes written once they are known.
  TRY(writeLocalHeader(e));
  if (sized) {
    FileData data;
    data.offset = sink_.Length();
    data.size = size;
    data.most = e.zip64Local ? UINT64_MAX : kMax32 - 1;
    data.source = source;
    TRY_ASSIGN(const bool taken, [&]() -> base::Result<bool> {
      auto took = sink_.TakeData(data);
      if (!took.ok()) failure_ = took.error().message();
      return took;
    }());
    if (taken) {
      e.crc = data.crc;
      e.size = data.size;
      TRY(patchLocalHeader(e));
      progress_.bytes += e.size;
      if (observer && e.size >= kReportEvery) observer(progress_);
      return endEntry(e);
    }
  }
  TRY(copyData(e, source, sized ? std::optional(size) : std::nullopt,
               shownAs.empty() ? name : shownAs, observer));
  TRY(patchLocalHeader(e));
  return endEntry(e);
}

base::Status ZipWriter::copyData(Entry& e, int source, std::optional<std::uint64_t> size,
                                 std::string_view shownAs, const PackObserver& observer) {
  if (!buffer_) buffer_.reset(new char[kBufferSize]);
  const std::uint64_t bytesBefore = progress_.bytes;
  auto takeBack = [&]() -> base::Status {
    progress_.bytes = bytesBefore;
    return sunk(sink_.Truncate(e.offset));
  };
  std::uint64_t nextReport = progress_.bytes + kReportEvery;
  for (;;) {
    const ssize_t got = ::read(source, buffer_.get(), kBufferSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      TRY(takeBack());
      return base::Error(fmt::format("cannot read {}: {}", shownAs, base::ErrnoText(err)));
    }
    if (got == 0) return {};
    const auto n = static_cast<std::size_t>(got);
    // A regular file's read stops short only at its end: one that ends where its size said
    // needs no read more to tell.
    const bool ended = size && n < kBufferSize && e.size + n == *size;
    if (!e.zip64Local && e.size + n >= kMax32) {
      TRY(takeBack());
      return base::Error(fmt::format("the file {} grew beyond 4 GiB while it was packed", shownAs));
    }
    if (n >= kLeastHole && allZero(buffer_.get(), n)) {
      e.crc = Crc32OfZeros(e.crc, static_cast<std::uint32_t>(n));
      TRY(sunk(sink_.AppendZeros(n)));
    } else {
      e.crc = Crc32({buffer_.get(), n}, e.crc);
      TRY(sunk(sink_.Append({buffer_.get(), n})));
    }
    e.size += n;
    progress_.bytes += n;
    if (observer && progress_.bytes >= nextReport) {
      observer(progress_);
      nextReport = progress_.bytes + kReportEvery;
    }
    if (ended) return {};
  }
}

base::Status ZipWriter::Finish() {
  TRY(usable("the central directory"));
  const std::uint64_t directoryOffset = sink_.Length();
  const std::uint64_t directorySize = centralLength_;
  TRY(sunk(sink_.AppendCentral()));
  std::string end;
  std::uint64_t records = entries_, size = directorySize, offset = directoryOffset;
  if (records >= kMax16 || size >= kMax32 || offset >= kMax32) {
    const std::uint64_t end64Offset = directoryOffset + directorySize;
    put32(end, kEnd64Signature);
    put64(end, kEnd64Length - 12);  // what follows this field
    put16(end, kMadeBy);
    put16(end, kVersion45);
    put32(end, 0);  // this disk
    put32(end, 0);  // the disk where the directory starts
    put64(end, records);
    put64(end, records);
    put64(end, size);
    put64(end, offset);
    put32(end, kLocatorSignature);
    put32(end, 0);  // the disk of the ZIP64 end record
    put64(end, end64Offset);
    put32(end, 1);  // disks in all
    records = kMax16;
    size = kMax32;
    offset = kMax32;
  }
  put32(end, kEndSignature);
  put16(end, 0);
  put16(end, 0);
  put16(end, records);
  put16(end, records);
  put32(end, size);
  put32(end, offset);
  put16(end, 0);  // comment
  TRY(sunk(sink_.Append(end)));
  TRY(sunk(sink_.Final(sink_.Length())));
  TRY(sunk(sink_.Close()));
  finished_ = true;
  return {};
}

}  // namespace util
