// ZIP archives of stored (uncompressed) entries, written by us for the uploads of local
// directories, and the check whether a local file is a ZIP archive.
//
// We write the archives ourselves rather than through a library because the container
// agent's reader wants a form of our choosing: directory entries without a trailing "/",
// links stored as links, and sizes that are exactly what was read from a file that changed
// while it was packed. The archives are read by standard readers (the agent's, Go's
// archive/zip in the tests), so every field follows the common practice of zip tools:
// Unix attributes, MS-DOS local time plus the extended timestamp, UTF-8 flag for UTF-8
// names, ZIP64 records exactly where sizes, offsets or counts need them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace util {

// What packing has done so far, for a progress display: entries written (files,
// directories and links alike) and bytes of file data copied.
struct PackProgress {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  bool operator==(const PackProgress&) const = default;
};

// May be empty. Called after every entry and after every MiB copied, so it must be cheap.
using PackObserver = std::function<void(const PackProgress&)>;

// A file's data lent by the packing (PackOptions::lend).
struct LentData {
  std::uint64_t offset = 0;  // of the data in the archive
  std::uint64_t size = 0;
  std::uint32_t crc = 0;  // what the entry's headers say
  base::Fd source;        // the file, read from sourceOffset on
  std::uint64_t sourceOffset = 0;
};

// The CRC-32 of ZIP, gzip and PNG (IEEE polynomial, as zlib and Go compute it) of data,
// continuing from the CRC of what came before it (0 for a start).
std::uint32_t Crc32(std::span<const char> data, std::uint32_t crc = 0);

// Writes a ZIP archive of stored entries into a file open for writing. The file must be
// seekable and not opened with O_APPEND; what it held before is replaced, and the writer
// never closes it. Entries go out in the order of the calls.
//
// Names are taken as given: any bytes but NUL, at most 65535 of them, not empty. The mode
// arguments are st_mode values: their permission bits (with set-user-ID, set-group-ID and
// sticky) are kept, their type is the entry's own. mtime is in Unix seconds; the MS-DOS
// fields get it in local time, clamped to their range (1980 to 2107), and the extended
// timestamp (Unix seconds, 32 bits unsigned) holds it exactly where it fits.
//
// A failed AddFile takes its partial entry back out, so the archive stays usable; a
// failure to write the archive itself leaves the writer failed, and every later call
// returns that failure again.
class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A directory entry: no data, S_IFDIR in the Unix bits and the MS-DOS directory bit.
  base::Status AddDirectory(std::string_view name, std::uint32_t mode, std::int64_t mtime);

  // A symbolic link entry, as `zip -y` stores it: the data is the link's target, S_IFLNK
  // in the Unix bits.
  base::Status AddSymlink(std::string_view name, std::string_view target, std::uint32_t mode,
                          std::int64_t mtime);

  // A regular file: copies from source (read from its current offset until read() gives its
  // end) and records exactly the bytes that were read. A source that is a regular file of
  // 2 GiB or more when the call starts gets ZIP64 sizes in its local header; any other may
  // give at most 0xFFFFFFFE bytes, and fails past that ("... grew beyond 4 GiB while it was
  // packed"). Runs of zeros of 64 KiB and more are left as holes in the archive file.
  // observer, when given, is called after every MiB copied.
  base::Status AddFile(std::string_view name, int source, std::uint32_t mode, std::int64_t mtime,
                       const PackObserver& observer = {});

  // Writes the central directory and the end records (ZIP64 ones too when the entry count,
  // the directory's size or its offset needs them) and leaves the file's offset at its end.
  // No entry can be added afterwards.
  base::Status Finish();

  // What was added so far.
  const PackProgress& progress() const { return progress_; }

 private:
  friend class Packer;
  struct Entry;
  // Counts what would be written without writing anything or reading the files: a file's
  // data is as long as its size says.
  struct Measuring {};
  ZipWriter(int fd, Measuring);
  // AddFile, with shownAs (the local path) naming the file in errors.
  base::Status copyFile(std::string_view name, std::string_view shownAs, int source,
                        std::uint32_t mode, std::int64_t mtime, const PackObserver& observer);
  base::Status fail(std::string message);
  base::Status usable(std::string_view name);
  base::Status addEntry(const Entry& entry, std::string_view data);
  base::Status writeLocalHeader(const Entry& entry);
  void addCentralRecord(const Entry& entry);
  base::Status append(std::string_view bytes);
  base::Status flush();
  base::Status write(std::uint64_t offset, std::string_view bytes);
  base::Status patch(std::uint64_t offset, std::string_view bytes);
  base::Status rollback(std::uint64_t offset);
  base::Status settle();
  // The CRC and the length of what source holds from its offset on, read without moving
  // it; none when it cannot be read so.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> crcToEnd(int source);

  int fd_;
  bool measuring_ = false;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;    // bytes of buffer_ not yet written
  std::uint64_t bufferAt_ = 0;  // archive offset of buffer_[0]
  bool started_ = false;        // the file was emptied
  bool finished_ = false;
  std::optional<std::string> failure_;
  std::string central_;  // the central directory records so far
  std::uint64_t centralLength_ = 0;
  std::uint64_t entries_ = 0;
  PackProgress progress_;
  // Told whenever more of the file is final (see PackOptions::settled).
  std::function<bool(std::uint64_t)> settled_;
  std::function<bool(LentData&)> lend_;  // only with settled_
  std::uint64_t settledAt_ = 0;
  std::uint64_t writtenEnd_ = 0;          // the end of what reached the file
  std::optional<std::uint64_t> copying_;  // the offset of a file entry still being copied
};

// Packs localPath into a new archive written to fd (as ZipWriter writes it, Finish
// included).
//
// A regular file becomes one entry named by its last path element. A directory gives its
// content, not itself: depth-first, the names of each directory in byte order, a
// subdirectory's own entry before its content, names relative to localPath with "/" between
// elements. localPath itself is followed when it is a symbolic link; below it, links are
// stored as links and never followed. Special files below it (FIFOs, sockets, devices) are
// left out and, when skipped is given, appended to it as localPath/<name>; they are never
// opened. The archive file itself is left out when it lies below localPath. An entry that
// disappears while the directory is read is left out too.
//
// Errors name the local path: one that does not exist or is neither a regular file nor a
// directory, a file or directory that cannot be opened or read (or that changed its type
// while packed), and every failure of ZipWriter.
base::Result<PackProgress> PackPath(const std::string& localPath, int fd,
                                    const PackObserver& observer = {},
                                    std::vector<std::string>* skipped = nullptr);

// PackPath's choices, for an archive that is read while it is written.
struct PackOptions {
  PackObserver observer;
  std::vector<std::string>* skipped = nullptr;
  // Called whenever more of the archive has reached fd for good: every byte before `end` is
  // written and will not change again (the last call comes with the archive's length). A
  // reader on another descriptor may send those bytes on while packing goes on. A large
  // file is then read twice, first for its CRC, so that its header is final before its
  // data; should it change between the two readings, its header is written again and the
  // call that follows comes with a lower `end`: the bytes from there on have changed, and
  // whatever was read of them is wrong. Returning false stops the packing, which then
  // fails with "the packing was stopped".
  std::function<bool(std::uint64_t end)> settled;
  // With settled: a large file's data may be lent instead of copied. Its header is written
  // with the CRC of the first reading, and its data is left out of fd (a hole there): lend
  // gets the file, and whoever reads the archive reads those bytes from it and must check
  // that they still give that CRC (the file may change after it was read). Taking the
  // data (moving `source` out) returns true; false has the data copied as usual.
  std::function<bool(LentData&)> lend;
};

base::Result<PackProgress> PackPath(const std::string& localPath, int fd,
                                    const PackOptions& options);

// The length of the archive that PackPath would write for localPath now, found by the same
// walk without reading any file's data or writing anything: a file counts as long as its
// size says. Names, entries left out, skipped files and errors are PackPath's (so a file
// that cannot be opened fails here already). fd is the archive to be, only looked at so
// that it is left out as PackPath leaves it out. observer sees the walk as it goes.
base::Result<std::uint64_t> MeasurePack(const std::string& localPath, int fd,
                                        const PackObserver& observer = {},
                                        std::vector<std::string>* skipped = nullptr);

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
