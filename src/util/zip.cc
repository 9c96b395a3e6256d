#include "util/zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/fd.h"
#include "base/text.h"
#include "util/json.h"

namespace util {
namespace {

// ---------------------------------------------------------------------------------------
// CRC-32

constexpr std::uint32_t kPolynomial = 0xEDB88320u;  // IEEE, bit-reflected

using CrcTables = std::array<std::array<std::uint32_t, 256>, 16>;

// Slicing-by-16: table[k][b] is the CRC register after the byte b followed by k zero bytes,
// so sixteen bytes are folded with sixteen independent look-ups.
constexpr CrcTables makeCrcTables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t k = 1; k < 16; ++k)
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  }
  return t;
}

constexpr CrcTables kCrcTables = makeCrcTables();

inline std::uint32_t load32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// a * b modulo the polynomial, both in the reflected order of the CRC register (x^0 is the
// top bit). a must not be 0.
constexpr std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) {
      product ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    b = (b & 1u) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// kPowers[k] = x^(2^k) modulo the polynomial.
constexpr std::array<std::uint32_t, 40> kPowers = [] {
  std::array<std::uint32_t, 40> p{};
  p[0] = 1u << 30;  // x^1
  for (std::size_t k = 1; k < p.size(); ++k)
    p[k] = multiplyModP(p[k - 1], p[k - 1]);
  return p;
}();

// The CRC of what crc covered followed by n zero bytes, without looking at them: the
// register is multiplied by x^(8n), in time logarithmic in n.
std::uint32_t crcOfZeros(std::uint32_t crc, std::uint32_t n) {
  std::uint32_t power = 1u << 31;  // x^0
  for (std::size_t k = 3; n != 0; n >>= 1, ++k) {
    if ((n & 1u) != 0) power = multiplyModP(kPowers[k], power);
  }
  return ~multiplyModP(power, ~crc);
}

// ---------------------------------------------------------------------------------------
// Little-endian fields

void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xFFFFFFFFu);
  put32(out, v >> 32);
}

std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t get32(const unsigned char* p) {
  return load32(p);
}
std::uint64_t get64(const unsigned char* p) {
  return std::uint64_t{load32(p)} | std::uint64_t{load32(p + 4)} << 32;
}

// ---------------------------------------------------------------------------------------
// The format's numbers

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kDigitalSignature = 0x05054b50;

constexpr std::size_t kLocalLength = 30;
constexpr std::size_t kCentralLength = 46;
constexpr std::size_t kEndLength = 22;
constexpr std::size_t kEnd64Length = 56;
constexpr std::size_t kLocatorLength = 20;

constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kTimeExtra = 0x5455;  // extended timestamp
constexpr std::size_t kTimeExtraLength = 9;
constexpr std::size_t kZip64LocalLength = 20;

constexpr std::uint16_t kMadeBy = 3 << 8 | 45;  // Unix; format version 4.5
constexpr std::uint16_t kVersion20 = 20;        // directories, stored data
constexpr std::uint16_t kVersion45 = 45;        // ZIP64
constexpr std::uint16_t kUtf8Flag = 1 << 11;
constexpr std::uint32_t kMsDosDirectory = 0x10;

constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kZip64Threshold = std::uint64_t{1} << 31;  // 2 GiB at open

constexpr std::size_t kBufferSize = std::size_t{1} << 20;
constexpr std::size_t kLeastRead = std::size_t{256} << 10;  // or the buffer is written first
constexpr std::size_t kLeastHole = std::size_t{64} << 10;
constexpr std::uint64_t kReportEvery = std::uint64_t{1} << 20;
constexpr std::uint64_t kReadTwiceFrom = std::uint64_t{4} << 20;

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

// Reads exactly size bytes at offset; false on an error or an end of file before them.
bool readAt(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* to = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, to, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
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

#if defined(__x86_64__)
__attribute__((target("pclmul"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Folding with carry-less multiplication, 64 bytes a step (Intel's "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ"): about ten times the tables' speed. The
// constants are powers of x modulo the reflected IEEE polynomial; n is at least 64 and a
// multiple of 16, and the register goes in and out as the tables keep it.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crcFolded(const unsigned char* p,
                                                                 std::size_t n, std::uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);  // u' and P'
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  auto load = [](const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
  }
  x1 = fold(fold(fold(x1, k3k4, x2), k3k4, x3), k3k4, x4);
  for (; n >= 16; p += 16, n -= 16)
    x1 = fold(x1, k3k4, load(p));
  // 128 bits to 64, then to 32 (with 32 zero bits appended), then Barrett's reduction.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4),
                     _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10), low32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(t, poly, 0x00));
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

const bool kFoldingCpu = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#endif

}  // namespace

std::uint32_t Crc32(std::span<const char> data, std::uint32_t crc) {
  const auto& t = kCrcTables;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  crc = ~crc;
#if defined(__x86_64__)
  if (n >= 64 && kFoldingCpu) {
    const std::size_t folded = n & ~std::size_t{15};
    crc = crcFolded(p, folded, crc);
    p += folded;
    n -= folded;
  }
#endif
  while (n >= 16) {
    const std::uint32_t a = load32(p) ^ crc;
    const std::uint32_t b = load32(p + 4);
    const std::uint32_t c = load32(p + 8);
    const std::uint32_t d = load32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    p += 16;
    n -= 16;
  }
  while (n-- > 0)
    crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

// ---------------------------------------------------------------------------------------
// ZipWriter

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

  Entry(std::string_view entryName, std::uint32_t type, std::uint32_t mode, std::int64_t mtime)
      : name(entryName) {
    attributes = (type | (mode & 07777)) << 16;
    if (type == S_IFDIR) attributes |= kMsDosDirectory;
    std::tie(dosDate, dosTime) = dosDateTime(mtime);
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

ZipWriter::ZipWriter(int fd) : fd_(fd), buffer_(new char[kBufferSize]) {
  ::tzset();  // the MS-DOS fields are in local time, as the environment has it now
}

// Counts every byte straight into bufferAt_; no buffer, no central directory kept. The
// lengths do not depend on the time zone, so it is not read again here (a measuring walk
// runs beside a packing one, whose writer reads it).
ZipWriter::ZipWriter(int fd, Measuring) : fd_(fd), measuring_(true) {}

ZipWriter::~ZipWriter() = default;

base::Status ZipWriter::fail(std::string message) {
  failure_ = std::move(message);
  return base::Error(*failure_);
}

base::Status ZipWriter::usable(std::string_view name) {
  if (failure_) return base::Error(*failure_);
  if (finished_) {
    return base::Error(fmt::format("cannot add {} to the archive: it was already finished", name));
  }
  if (!started_) {
    if (!measuring_ && ::ftruncate(fd_, 0) != 0) {
      return fail(fmt::format("cannot write the archive: {}", base::ErrnoText(errno)));
    }
    started_ = true;
  }
  return {};
}

base::Status ZipWriter::write(std::uint64_t offset, std::string_view bytes) {
  if (measuring_) return {};
  if (!writeAt(fd_, offset, bytes.data(), bytes.size())) {
    return fail(fmt::format("cannot write the archive: {}", base::ErrnoText(errno)));
  }
  writtenEnd_ = std::max(writtenEnd_, offset + bytes.size());
  return {};
}

base::Status ZipWriter::settle() {
  if (!settled_) return {};
  // Below what reached the file (a hole at its end is not there yet) and below a file
  // entry whose header waits for its CRC.
  const std::uint64_t end = std::min(writtenEnd_, copying_.value_or(writtenEnd_));
  if (end <= settledAt_) return {};
  settledAt_ = end;
  if (!settled_(end)) return fail("the packing was stopped");
  return {};
}

base::Status ZipWriter::flush() {
  if (buffered_ == 0) return {};
  TRY(write(bufferAt_, {buffer_.get(), buffered_}));
  bufferAt_ += buffered_;
  buffered_ = 0;
  return settle();
}

base::Status ZipWriter::append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (measuring_) {
    bufferAt_ += bytes.size();
    return {};
  }
  if (bytes.size() > kBufferSize - buffered_) {
    TRY(flush());
  }
  if (bytes.size() > kBufferSize) {
    TRY(write(bufferAt_, bytes));
    bufferAt_ += bytes.size();
    return settle();
  }
  std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return {};
}

base::Status ZipWriter::patch(std::uint64_t offset, std::string_view bytes) {
  // The part already written goes to the file, the rest into the buffer.
  if (offset < bufferAt_) {
    const std::size_t written =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), bufferAt_ - offset));
    TRY(write(offset, bytes.substr(0, written)));
    bytes.remove_prefix(written);
    offset += written;
  }
  if (!bytes.empty() && !measuring_) {
    std::memcpy(buffer_.get() + (offset - bufferAt_), bytes.data(), bytes.size());
  }
  return {};
}

base::Status ZipWriter::rollback(std::uint64_t offset) {
  if (offset >= bufferAt_) {
    buffered_ = static_cast<std::size_t>(offset - bufferAt_);
    return {};
  }
  buffered_ = 0;
  bufferAt_ = offset;
  writtenEnd_ = std::min(writtenEnd_, offset);
  if (!measuring_ && ::ftruncate(fd_, static_cast<off_t>(offset)) != 0) {
    return fail(fmt::format("cannot write the archive: {}", base::ErrnoText(errno)));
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
  return append(h);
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
  std::string record;
  std::string& h = measuring_ ? record : central_;
  const std::size_t before = h.size();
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
  centralLength_ += h.size() - before;
  ++entries_;
  ++progress_.files;
}

base::Status ZipWriter::addEntry(const Entry& entry, std::string_view data) {
  TRY(writeLocalHeader(entry));
  TRY(append(data));
  addCentralRecord(entry);
  return {};
}

base::Status ZipWriter::AddDirectory(std::string_view name, std::uint32_t mode,
                                     std::int64_t mtime) {
  TRY(usable(name));
  TRY(checkName(name));
  Entry e(name, S_IFDIR, mode, mtime);
  e.offset = bufferAt_ + buffered_;
  return addEntry(e, {});
}

base::Status ZipWriter::AddSymlink(std::string_view name, std::string_view target,
                                   std::uint32_t mode, std::int64_t mtime) {
  TRY(usable(name));
  TRY(checkName(name));
  if (target.size() >= kMax32) return badName(name, "its link target is too long");
  Entry e(name, S_IFLNK, mode, mtime);
  e.offset = bufferAt_ + buffered_;
  e.size = target.size();
  e.crc = Crc32(target);
  return addEntry(e, target);
}

std::optional<std::pair<std::uint32_t, std::uint64_t>> ZipWriter::crcToEnd(int source) {
  const off_t start = ::lseek(source, 0, SEEK_CUR);
  if (start < 0) return std::nullopt;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t got =
        ::pread(source, buffer_.get(), kBufferSize, start + static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;  // the copy that follows tells the error
    if (got == 0) return std::pair(crc, size);
    crc = Crc32({buffer_.get(), static_cast<std::size_t>(got)}, crc);
    size += static_cast<std::uint64_t>(got);
  }
}

base::Status ZipWriter::AddFile(std::string_view name, int source, std::uint32_t mode,
                                std::int64_t mtime, const PackObserver& observer) {
  return copyFile(name, name, source, mode, mtime, observer);
}

base::Status ZipWriter::copyFile(std::string_view name, std::string_view shownAs, int source,
                                 std::uint32_t mode, std::int64_t mtime,
                                 const PackObserver& observer) {
  TRY(usable(name));
  TRY(checkName(name));
  Entry e(name, S_IFREG, mode, mtime);
  e.offset = bufferAt_ + buffered_;
  const std::uint64_t bytesBefore = progress_.bytes;
  auto takeBack = [&]() -> base::Status {
    progress_.bytes = bytesBefore;
    copying_.reset();
    return rollback(e.offset);
  };
  struct stat info {};
  const bool sized = ::fstat(source, &info) == 0 && S_ISREG(info.st_mode);
  e.zip64Local = sized && static_cast<std::uint64_t>(info.st_size) >= kZip64Threshold;
  // When the archive is read while it is written, a large file is read once for its CRC
  // first: its header is then final before its data, and the data can go as it is copied.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> promised;
  if (settled_ && sized && static_cast<std::uint64_t>(info.st_size) >= kReadTwiceFrom) {
    TRY(flush());
    promised = crcToEnd(source);
    if (promised && !e.zip64Local && promised->second >= kMax32) promised.reset();
  }
  if (promised) {
    std::tie(e.crc, e.size) = *promised;
  } else {
    copying_ = e.offset;
  }
  TRY(writeLocalHeader(e));
  if (promised && lend_) {
    LentData lent;
    lent.offset = bufferAt_ + buffered_;
    std::tie(lent.crc, lent.size) = *promised;
    const off_t from = ::lseek(source, 0, SEEK_CUR);
    lent.source = base::Fd(from < 0 ? -1 : ::fcntl(source, F_DUPFD_CLOEXEC, 0));
    lent.sourceOffset = static_cast<std::uint64_t>(std::max<off_t>(from, 0));
    // Registered before the mark can pass the header, so that a reader never takes the
    // hole for the data.
    if (lent.source.get() >= 0 && lend_(lent)) {
      TRY(flush());
      bufferAt_ += e.size;
      progress_.bytes += e.size;
      if (observer) observer(progress_);
      addCentralRecord(e);
      return settle();
    }
  }
  e.crc = 0;
  e.size = 0;

  if (measuring_) {
    // The data as long as the size says, not read.
    e.size = sized ? static_cast<std::uint64_t>(info.st_size) : 0;
    TRY(flush());
    bufferAt_ += e.size;
    progress_.bytes += e.size;
  }
  std::uint64_t nextReport = progress_.bytes + kReportEvery;
  while (!measuring_) {
    if (kBufferSize - buffered_ < kLeastRead) {
      TRY(flush());
    }
    char* at = buffer_.get() + buffered_;
    const ssize_t got = ::read(source, at, kBufferSize - buffered_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      TRY(takeBack());
      return base::Error(fmt::format("cannot read {}: {}", shownAs, base::ErrnoText(err)));
    }
    if (got == 0) break;
    const auto n = static_cast<std::size_t>(got);
    if (!e.zip64Local && e.size + n >= kMax32) {
      TRY(takeBack());
      return base::Error(fmt::format("the file {} grew beyond 4 GiB while it was packed", shownAs));
    }
    if (n >= kLeastHole && allZero(at, n)) {
      // Left as a hole: the file beyond what was written reads as zeros.
      e.crc = crcOfZeros(e.crc, static_cast<std::uint32_t>(n));
      TRY(flush());
      bufferAt_ += n;
    } else {
      e.crc = Crc32({at, n}, e.crc);
      buffered_ += n;
    }
    e.size += n;
    progress_.bytes += n;
    if (observer && progress_.bytes >= nextReport) {
      observer(progress_);
      nextReport = progress_.bytes + kReportEvery;
    }
  }

  if (promised && *promised == std::pair(e.crc, e.size)) {
    addCentralRecord(e);
    return settle();
  }
  if (promised) {
    // The file changed between its two readings: the header that was final is not. A lower
    // mark tells whoever read it so.
    settledAt_ = e.offset;
    if (settled_ && !settled_(e.offset)) return fail("the packing was stopped");
  }
  // The CRC and the sizes, now that they are known.
  std::string fields;
  put32(fields, e.crc);
  put32(fields, e.zip64Local ? kMax32 : e.size);
  put32(fields, e.zip64Local ? kMax32 : e.size);
  TRY(patch(e.offset + 14, fields));
  if (e.zip64Local) {
    fields.clear();
    put64(fields, e.size);
    put64(fields, e.size);
    TRY(patch(e.offset + kLocalLength + e.name.size() + 4, fields));
  }
  addCentralRecord(e);
  copying_.reset();
  return settle();
}

base::Status ZipWriter::Finish() {
  TRY(usable("the central directory"));
  const std::uint64_t directoryOffset = bufferAt_ + buffered_;
  const std::uint64_t directorySize = centralLength_;
  TRY(append(central_));
  if (measuring_) bufferAt_ += directorySize;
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
  TRY(append(end));
  TRY(flush());
  if (!measuring_ && ::lseek(fd_, static_cast<off_t>(bufferAt_), SEEK_SET) < 0) {
    return fail(fmt::format("cannot write the archive: {}", base::ErrnoText(errno)));
  }
  finished_ = true;
  std::string().swap(central_);
  return {};
}

// ---------------------------------------------------------------------------------------
// PackPath

namespace {

base::Error cannot(std::string_view what, const std::string& path, int err) {
  return base::Error(fmt::format("cannot {} {}: {}", what, path, base::ErrnoText(err)));
}

// The names in the open directory fd, "." and ".." left out, in byte order.
base::Result<std::vector<std::string>> directoryNames(int fd, const std::string& path) {
  const int own = ::dup(fd);  // closedir closes it
  if (own < 0) return cannot("read", path, errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int err = errno;
    ::close(own);
    return cannot("read", path, err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return cannot("read", path, err);
  std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
  return names;
}

// The target of the link name in dirfd; nullopt when the link is gone.
base::Result<std::optional<std::string>> linkTarget(int dirfd, const std::string& name,
                                                    const std::string& path, std::size_t sizeHint) {
  std::string target(std::max<std::size_t>(sizeHint, 64) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n < 0 && errno == ENOENT) return std::optional<std::string>();
    if (n < 0) return cannot("read the link", path, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return std::optional<std::string>(std::move(target));
    }
    target.resize(target.size() * 2);  // it may have grown since it was looked at
  }
}

}  // namespace

// The walk of PackPath and MeasurePack, into either kind of writer.
class Packer {
 public:
  static base::Result<PackProgress> Walk(ZipWriter& writer, const std::string& localPath, int fd,
                                         const PackObserver& observer,
                                         std::vector<std::string>* skipped);
  static base::Result<std::uint64_t> Measure(const std::string& localPath, int fd,
                                             const PackObserver& observer,
                                             std::vector<std::string>* skipped) {
    ZipWriter writer(fd, ZipWriter::Measuring{});
    TRY(Walk(writer, localPath, fd, observer, skipped));
    return writer.bufferAt_ + writer.buffered_;
  }
  static void Settled(ZipWriter& writer, const PackOptions& options) {
    writer.settled_ = options.settled;
    if (options.settled) writer.lend_ = options.lend;
  }
};

base::Result<PackProgress> PackPath(const std::string& localPath, int fd,
                                    const PackObserver& observer,
                                    std::vector<std::string>* skipped) {
  ZipWriter writer(fd);
  return Packer::Walk(writer, localPath, fd, observer, skipped);
}

base::Result<PackProgress> PackPath(const std::string& localPath, int fd,
                                    const PackOptions& options) {
  ZipWriter writer(fd);
  Packer::Settled(writer, options);
  return Packer::Walk(writer, localPath, fd, options.observer, options.skipped);
}

base::Result<std::uint64_t> MeasurePack(const std::string& localPath, int fd,
                                        const PackObserver& observer,
                                        std::vector<std::string>* skipped) {
  return Packer::Measure(localPath, fd, observer, skipped);
}

base::Result<PackProgress> Packer::Walk(ZipWriter& writer, const std::string& localPath, int fd,
                                        const PackObserver& observer,
                                        std::vector<std::string>* skipped) {
  auto report = [&] {
    if (observer) observer(writer.progress());
  };
  struct stat archive {};
  const bool archiveKnown = ::fstat(fd, &archive) == 0 && S_ISREG(archive.st_mode);
  auto isArchive = [&](const struct stat& s) {
    return archiveKnown && s.st_dev == archive.st_dev && s.st_ino == archive.st_ino;
  };

  struct stat root {};
  if (::stat(localPath.c_str(), &root) != 0) return cannot("read", localPath, errno);

  if (S_ISREG(root.st_mode)) {
    base::Fd file(::open(localPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
      return cannot("open", localPath, errno);
    }
    if (!S_ISREG(info.st_mode)) {
      return base::Error(fmt::format("{} changed while it was packed", localPath));
    }
    TRY(writer.copyFile(LastPathElement(localPath), localPath, file.get(), info.st_mode,
                        info.st_mtime, observer));
    report();
  } else if (S_ISDIR(root.st_mode)) {
    // One level per directory being read: its descriptor (names are opened relative to it,
    // never through a path that a link could redirect), its sorted names and how far we are.
    // Only the deepest levels and one in every kCheckpoint hold their descriptor, so a tree
    // of any depth needs few of them; a level whose descriptor was closed is opened again
    // from the nearest one above that holds one, name by name, and must be the directory
    // it was.
    struct Level {
      base::Fd dir;
      dev_t dev = 0;
      ino_t ino = 0;
      std::string name;    // in its parent
      std::string prefix;  // the entry names' start: "" or "a/b/"
      std::string path;    // the local path, for messages
      std::vector<std::string> names;
      std::size_t next = 0;
    };
    constexpr std::size_t kOpenLevels = 32;
    constexpr std::size_t kCheckpoint = 1024;
    auto holds = [](std::size_t depth, std::size_t deepest) {
      return depth + kOpenLevels > deepest || depth % kCheckpoint == 0;
    };
    std::vector<Level> levels;
    auto reopen = [&levels, &holds](std::size_t depth) -> base::Status {
      std::size_t from = depth;
      while (levels[from].dir.get() < 0)
        --from;  // the root always holds its descriptor
      base::Fd parent;
      int parentFd = levels[from].dir.get();
      for (std::size_t d = from + 1; d <= depth; ++d) {
        Level& level = levels[d];
        base::Fd dir(::openat(parentFd, level.name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (dir.get() < 0 || ::fstat(dir.get(), &info) != 0 || info.st_dev != level.dev ||
            info.st_ino != level.ino) {
          return base::Error(fmt::format("{} changed while it was packed", level.path));
        }
        if (holds(d, levels.size() - 1)) {
          level.dir = std::move(dir);
          parentFd = level.dir.get();
        } else {
          parent = std::move(dir);
          parentFd = parent.get();
        }
      }
      return {};
    };
    {
      base::Fd dir(::open(localPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return cannot("read", localPath, errno);
      TRY_ASSIGN(auto names, directoryNames(dir.get(), localPath));
      std::string path = localPath;
      while (path.size() > 1 && path.back() == '/')
        path.pop_back();
      levels.push_back({std::move(dir), 0, 0, "", "", std::move(path), std::move(names), 0});
    }
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next == level.names.size()) {
        levels.pop_back();
        continue;
      }
      if (level.dir.get() < 0) {
        TRY(reopen(levels.size() - 1));
      }
      const std::string& name = level.names[level.next++];
      const int dirfd = level.dir.get();
      const std::string entryName = level.prefix + name;
      const std::string path = (level.path == "/" ? "" : level.path) + "/" + name;

      struct stat info {};
      if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the directory was read
        return cannot("read", path, errno);
      }
      if (S_ISDIR(info.st_mode)) {
        base::Fd sub(
            ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) {
          if (errno == ENOENT) continue;
          return cannot("read", path, errno);
        }
        TRY_ASSIGN(auto names, directoryNames(sub.get(), path));
        TRY(writer.AddDirectory(entryName, info.st_mode, info.st_mtime));
        report();
        struct stat opened {};
        if (::fstat(sub.get(), &opened) != 0) return cannot("read", path, errno);
        levels.push_back({std::move(sub), opened.st_dev, opened.st_ino, name, entryName + "/", path,
                          std::move(names), 0});
        const std::size_t deepest = levels.size() - 1;
        if (deepest >= kOpenLevels && !holds(deepest - kOpenLevels, deepest)) {
          levels[deepest - kOpenLevels].dir = base::Fd();
        }
      } else if (S_ISLNK(info.st_mode)) {
        TRY_ASSIGN(auto target,
                   linkTarget(dirfd, name, path,
                              static_cast<std::size_t>(std::max<off_t>(info.st_size, 0))));
        if (!target) continue;
        TRY(writer.AddSymlink(entryName, *target, info.st_mode, info.st_mtime));
        report();
      } else if (S_ISREG(info.st_mode)) {
        if (isArchive(info)) continue;
        // O_NONBLOCK: should it have become a FIFO since, opening it must not wait.
        base::Fd file(::openat(dirfd, name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (file.get() < 0) {
          if (errno == ENOENT) continue;
          return cannot("open", path, errno);
        }
        if (::fstat(file.get(), &info) != 0) return cannot("read", path, errno);
        if (!S_ISREG(info.st_mode)) {
          return base::Error(fmt::format("{} changed while it was packed", path));
        }
        TRY(writer.copyFile(entryName, path, file.get(), info.st_mode, info.st_mtime, observer));
        report();
      } else if (skipped != nullptr) {
        skipped->push_back(path);
      }
    }
  } else {
    return base::Error(fmt::format("{} is neither a regular file nor a directory", localPath));
  }
  TRY(writer.Finish());
  return writer.progress();
}

// ---------------------------------------------------------------------------------------
// InspectZip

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

}  // namespace

base::Result<ZipDirectory> InspectZip(const std::string& path) {
  base::Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return cannot("open", path, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return cannot("read", path, errno);
  if (!S_ISREG(info.st_mode)) return base::Error(fmt::format("{} is not a regular file", path));
  const int fd = file.get();
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  auto no = [&](std::string_view why) {
    return base::Error(fmt::format("{} is not a ZIP archive: {}", path, why));
  };
  auto unreadable = [&] { return cannot("read", path, errno == 0 ? EIO : errno); };

  // The end record: the last signature whose record and comment fit in the file.
  if (fileSize < kEndLength) return no("it is too short");
  const std::size_t tailSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndLength + kMax16));
  std::vector<unsigned char> tail(tailSize);
  errno = 0;
  if (!readAt(fd, fileSize - tailSize, tail.data(), tailSize)) return unreadable();
  std::optional<std::size_t> found;
  for (std::size_t i = tailSize - kEndLength + 1; i-- > 0;) {
    if (get32(&tail[i]) == kEndSignature && i + kEndLength + get16(&tail[i + 20]) <= tailSize) {
      found = i;
      break;
    }
  }
  if (!found) return no("it has no end record");
  const unsigned char* end = &tail[*found];
  const std::uint64_t endOffset = fileSize - tailSize + *found;

  std::uint64_t disk = get16(end + 4), directoryDisk = get16(end + 6);
  std::uint64_t diskEntries = get16(end + 8), entries = get16(end + 10);
  std::uint64_t size = get32(end + 12), offset = get32(end + 16);
  std::uint64_t directoryEnd = endOffset;
  bool zip64 = false;

  const bool full = disk == kMax16 || directoryDisk == kMax16 || diskEntries == kMax16 ||
                    entries == kMax16 || size == kMax32 || offset == kMax32;
  if (full && endOffset >= kLocatorLength) {
    const std::uint64_t locatorOffset = endOffset - kLocatorLength;
    std::array<unsigned char, kLocatorLength> locator{};
    errno = 0;
    if (!readAt(fd, locatorOffset, locator.data(), locator.size())) return unreadable();
    // Without a locator, the full fields are taken as they are, as readers take them.
    if (get32(locator.data()) == kLocatorSignature) {
      if (get32(&locator[4]) != 0 || get32(&locator[16]) != 1) {
        return no("it spans several disks");
      }
      const std::uint64_t at = get64(&locator[8]);
      if (locatorOffset < kEnd64Length || at > locatorOffset - kEnd64Length) {
        return no("its ZIP64 end record lies outside the file");
      }
      std::array<unsigned char, kEnd64Length> record{};
      errno = 0;
      if (!readAt(fd, at, record.data(), record.size())) return unreadable();
      if (get32(record.data()) != kEnd64Signature) {
        return no("its ZIP64 locator points to no ZIP64 end record");
      }
      if (get64(&record[4]) != locatorOffset - at - 12) {
        return no("its ZIP64 end record's length does not reach the locator");
      }
      disk = get32(&record[16]);
      directoryDisk = get32(&record[20]);
      diskEntries = get64(&record[24]);
      entries = get64(&record[32]);
      size = get64(&record[40]);
      offset = get64(&record[48]);
      directoryEnd = at;
      zip64 = true;
    }
  }
  if (disk != 0 || directoryDisk != 0 || diskEntries != entries) {
    return no("it spans several disks");
  }

  // The central directory ends where the end records start; what its offset leaves before
  // the first entry is data that precedes the archive.
  if (size > directoryEnd) return no("its central directory is larger than the file");
  const std::uint64_t directoryStart = directoryEnd - size;
  if (offset > directoryStart) return no("its central directory's offset is beyond the file");
  const std::uint64_t base = directoryStart - offset;
  if (entries > size / kCentralLength) {
    return no(
        fmt::format("{} entries cannot fit in a central directory of {} bytes", entries, size));
  }

  DirectoryReader directory(fd, directoryStart, directoryEnd);
  std::array<unsigned char, kCentralLength> h{};
  std::vector<unsigned char> extra;
  for (std::uint64_t i = 0; i < entries; ++i) {
    auto bad = [&](std::string_view why) { return no(fmt::format("entry {}: {}", i, why)); };
    if (!directory.read(h.data(), h.size())) return bad("its central header is cut short");
    if (get32(h.data()) != kCentralSignature) return bad("no central header signature");
    const std::size_t nameLength = get16(&h[28]), extraLength = get16(&h[30]),
                      commentLength = get16(&h[32]);
    if (nameLength + extraLength + commentLength > directory.left()) {
      return bad("its central header runs past the central directory");
    }
    // The name is skipped; the extra field may hold the ZIP64 values.
    extra.resize(nameLength + extraLength + commentLength);
    if (!directory.read(extra.data(), extra.size())) return unreadable();
    std::uint64_t compressed = get32(&h[20]);
    std::uint64_t uncompressed = get32(&h[24]);
    std::uint64_t local = get32(&h[42]);
    bool needUncompressed = uncompressed == kMax32, needCompressed = compressed == kMax32,
         needLocal = local == kMax32;
    const unsigned char* x = extra.data() + nameLength;
    std::size_t xLeft = extraLength;
    while (xLeft >= 4) {
      const std::uint16_t id = get16(x);
      const std::size_t length = get16(x + 2);
      if (length > xLeft - 4) break;  // a broken extra field ends the search, as in readers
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
        break;
      }
      x += 4 + length;
      xLeft -= 4 + length;
    }
    if (needCompressed || needLocal) return bad("its ZIP64 sizes or offset are missing");

    if (local > directoryStart - base || directoryStart - base - local < kLocalLength) {
      return bad("its local header lies outside the archive");
    }
    std::array<unsigned char, kLocalLength> l{};
    errno = 0;
    if (!readAt(fd, base + local, l.data(), l.size())) return unreadable();
    if (get32(l.data()) != kLocalSignature) return bad("no local header signature");
    const std::uint64_t dataStart = base + local + kLocalLength + get16(&l[26]) + get16(&l[28]);
    if (dataStart > directoryStart || compressed > directoryStart - dataStart) {
      return bad("its data runs into the central directory");
    }
  }
  // What follows the headers can only be a digital signature that fills the rest.
  if (const std::uint64_t left = directory.left(); left > 0) {
    std::array<unsigned char, 6> s{};
    if (left < s.size() || !directory.read(s.data(), s.size()) ||
        get32(s.data()) != kDigitalSignature || get16(&s[4]) != left - s.size()) {
      return no(fmt::format("{} bytes of its central directory are not in any entry", left));
    }
  }
  return ZipDirectory{base, directoryStart, size, entries, directoryEnd, zip64};
}

bool IsZipFormat(const std::string& path) {
  return InspectZip(path).ok();
}

}  // namespace util
