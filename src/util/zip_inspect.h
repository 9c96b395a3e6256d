// The check whether a local file is a ZIP archive, and where its central directory lies.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace util {

// Where InspectZip found the central directory of an archive.
struct ZipDirectory {
  std::uint64_t start = 0;   // of the archive in the file: what comes before is not ours
  std::uint64_t offset = 0;  // of the first central header, in the file
  std::uint64_t size = 0;    // bytes of central headers (a digital signature included)
  std::uint64_t entries = 0;
  std::uint64_t endOffset = 0;  // of the end record (the ZIP64 one when there is one)
  bool zip64 = false;           // whether a ZIP64 end record was read
};

// Reads and checks the end records and the central directory of the file at path. Every
// offset, size and count is checked against the file before it is used: the end record
// (the last one whose comment fits in the file) and, when it calls for ZIP64, the locator
// and the ZIP64 end record; the central directory right before them; an entry count that
// its bytes can hold; every central header's signature and lengths, its ZIP64 fields when
// the 32-bit ones are full; and for every entry a local header with its signature before
// the central directory and data that ends there too. Data before the archive (a
// self-extractor's program) is allowed, as readers allow it. The work is bounded by the
// file's size. An error says what is wrong, or why the file could not be read.
base::Result<ZipDirectory> InspectZip(const std::string& path);

// Whether InspectZip accepts the file at path: false for anything else, a missing or
// unreadable path, a directory or a FIFO (which is never waited for) included.
bool IsZipFormat(const std::string& path);

}  // namespace util
