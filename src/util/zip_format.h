// The numbers and the little-endian fields of the ZIP format, shared by the writer and the
// inspector (internal to util).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace util::zipformat {

// ---------------------------------------------------------------------------------------
// Little-endian fields

inline void put16(std::string& out, std::uint64_t v) {
  // Only the low 16 bits are kept, without an error: 0x12345 is written as 45 23. A caller must
  // have dealt with larger values before.
  const char bytes[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  out.append(bytes, sizeof bytes);
}
inline void put32(std::string& out, std::uint64_t v) {
  const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                         static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.append(bytes, sizeof bytes);
}
inline void put64(std::string& out, std::uint64_t v) {
  // The low half goes first, so 0x0000000100000002 becomes 02 00 00 00 01 00 00 00.
  put32(out, v & 0xFFFFFFFFu);
  put32(out, v >> 32);
}

inline std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t get32(const unsigned char* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t get64(const unsigned char* p) {
  return std::uint64_t{get32(p)} | std::uint64_t{get32(p + 4)} << 32;
}

// ---------------------------------------------------------------------------------------
// The format's numbers

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kLocatorSignature = 0x07064b50;
constexpr std::uint32_t kDigitalSignature = 0x05054b50;

// This and the lengths below cover the fixed part of a record; names, extra fields and comments
// come on top.
constexpr std::size_t kLocalLength = 30;
constexpr std::size_t kCentralLength = 46;
constexpr std::size_t kEndLength = 22;
constexpr std::size_t kEnd64Length = 56;
constexpr std::size_t kLocatorLength = 20;

constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kTimeExtra = 0x5455;  // extended timestamp
// 4 bytes of id and length, 1 of flags and 4 for one time.
constexpr std::size_t kTimeExtraLength = 9;
// 4 bytes of id and length, then two 64-bit sizes.
constexpr std::size_t kZip64LocalLength = 20;

constexpr std::uint16_t kMadeBy = 3 << 8 | 45;  // Unix; format version 4.5
constexpr std::uint16_t kVersion20 = 20;        // directories, stored data
constexpr std::uint16_t kVersion45 = 45;        // ZIP64
constexpr std::uint16_t kUtf8Flag = 1 << 11;
constexpr std::uint32_t kMsDosDirectory = 0x10;

// In an end record, a field holding its maximum makes the inspector look for a ZIP64 record.
constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint64_t kZip64Threshold = std::uint64_t{1} << 31;  // 2 GiB at open

// Reads exactly size bytes at offset; false on an error or an end of file before them.
inline bool readAt(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* to = static_cast<char*>(out);
  while (size > 0) {
    // pread may return fewer bytes than asked, hence the loop, and leaves the descriptor's own
    // position alone.
    const ssize_t n = ::pread(fd, to, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // At the end of the file n is 0 and errno is not set, so a caller that reports errno must
    // clear it first.
    if (n <= 0) return false;
    to += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace util::zipformat
