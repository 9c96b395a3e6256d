// The writer of ZIP archives of stored (uncompressed) entries, and where it writes them: a
// sink, of which there are three kinds. The archive file itself (ZipFileSink), a count of
// its bytes (ZipCountingSink, the archive's length without reading a file's data), and the
// upload's, which has the archive read while it is written (util/upload.cc).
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
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

struct stat;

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

// A regular file's data, offered to a sink before the writer copies it (ZipSink::TakeData).
struct FileData {
  std::uint64_t offset = 0;  // where the data starts in the archive
  std::uint64_t size = 0;    // as the file's status gives it, from sourceOffset on
  std::uint64_t most = 0;    // the most bytes the entry's headers can hold
  int source = -1;           // the file, still the writer's
  std::uint64_t sourceOffset = 0;
  // Set by a sink that takes the data: the CRC and the length that the entry's headers
  // then say (size may be changed to what the file really held).
  std::uint32_t crc = 0;
};

// Where a ZipWriter puts the archive. Offsets are the archive's; the writer calls the sink
// in order and stops at the first failure (which then stands for the whole archive).
class ZipSink {
 public:
  virtual ~ZipSink() = default;

  // The archive's length so far.
  virtual std::uint64_t Length() const = 0;
  // Bytes at the end.
  virtual base::Status Append(std::string_view bytes) = 0;
  // count zero bytes at the end (runs of zeros in a file), left as a hole where it can.
  virtual base::Status AppendZeros(std::uint64_t count) = 0;
  // Bytes before the end written again: a header's CRC and sizes, once they are known.
  virtual base::Status Patch(std::uint64_t offset, std::string_view bytes) = 0;
  // The archive cut back to length: 0 before the first entry, an entry's start when that
  // entry is taken back out.
  virtual base::Status Truncate(std::uint64_t length) = 0;
  // A file's data at data.offset, the end of the archive: a sink that takes it (counts it,
  // or has it read from the file itself later) grows by data.size, sets data.crc and
  // returns true; false has the writer copy the data.
  virtual base::Result<bool> TakeData(FileData& data) = 0;
  // A central directory record, kept until the end (AppendCentral).
  virtual void KeepCentral(std::string_view record) = 0;
  // The records kept so far, at the end, in the order they came.
  virtual base::Status AppendCentral() = 0;
  // No byte before end changes again. Called after every entry and at the archive's end.
  virtual base::Status Final(std::uint64_t end) = 0;
  // The archive is complete.
  virtual base::Status Close() = 0;
};

// The archive written into a file open for writing, through a buffer. The file must be
// seekable and not opened with O_APPEND; what it held before is replaced, and the sink never
// closes it. Runs of zeros are left as holes. Close leaves the file's offset at its end.
class ZipFileSink : public ZipSink {
 public:
  explicit ZipFileSink(int fd);
  ~ZipFileSink() override;
  ZipFileSink(const ZipFileSink&) = delete;
  ZipFileSink& operator=(const ZipFileSink&) = delete;

  std::uint64_t Length() const override { return bufferAt_ + buffered_; }
  base::Status Append(std::string_view bytes) override;
  base::Status AppendZeros(std::uint64_t count) override;
  base::Status Patch(std::uint64_t offset, std::string_view bytes) override;
  base::Status Truncate(std::uint64_t length) override;
  // Never takes a file's data.
  base::Result<bool> TakeData(FileData&) override { return false; }
  void KeepCentral(std::string_view record) override { central_ += record; }
  base::Status AppendCentral() override;
  base::Status Final(std::uint64_t) override { return {}; }
  base::Status Close() override;

  int fd() const { return fd_; }

 protected:
  // Called whenever more has reached the file: every byte before end is in it (a hole at
  // the end is not there yet).
  virtual base::Status Wrote(std::uint64_t end);
  // Writes out what the buffer holds.
  base::Status Flush();

 private:
  base::Status write(std::uint64_t offset, std::string_view bytes);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t buffered_ = 0;      // bytes of buffer_ not yet written
  std::uint64_t bufferAt_ = 0;    // archive offset of buffer_[0]
  std::uint64_t writtenEnd_ = 0;  // the end of what reached the file
  bool emptied_ = false;          // what the file held before was cut off
  std::string central_;           // the central directory records so far
};

// Counts the archive's bytes and reads nothing: a file's data is as long as its size says.
class ZipCountingSink final : public ZipSink {
 public:
  std::uint64_t Length() const override { return length_; }
  base::Status Append(std::string_view bytes) override {
    length_ += bytes.size();
    return {};
  }
  base::Status AppendZeros(std::uint64_t count) override {
    length_ += count;
    return {};
  }
  base::Status Patch(std::uint64_t, std::string_view) override { return {}; }
  base::Status Truncate(std::uint64_t length) override {
    length_ = length;
    return {};
  }
  base::Result<bool> TakeData(FileData& data) override {
    length_ += data.size;
    return true;
  }
  void KeepCentral(std::string_view record) override { central_ += record.size(); }
  base::Status AppendCentral() override {
    length_ += central_;
    return {};
  }
  base::Status Final(std::uint64_t) override { return {}; }
  base::Status Close() override { return {}; }

 private:
  std::uint64_t length_ = 0;
  std::uint64_t central_ = 0;  // bytes of central records kept
};

// Writes a ZIP archive of stored entries into a sink (or a file, through a ZipFileSink of
// its own). Entries go out in the order of the calls.
//
// Names are taken as given: any bytes but NUL, at most 65535 of them, not empty. The mode
// arguments are st_mode values: their permission bits (with set-user-ID, set-group-ID and
// sticky) are kept, their type is the entry's own. mtime is in Unix seconds; the MS-DOS
// fields get it in local time, clamped to their range (1980 to 2107), and the extended
// timestamp (Unix seconds, 32 bits unsigned) holds it exactly where it fits.
//
// A failed AddFile takes its partial entry back out, so the archive stays usable; a
// failure of the sink leaves the writer failed, and every later call returns that failure
// again.
class ZipWriter {
 public:
  explicit ZipWriter(int fd);
  explicit ZipWriter(ZipSink& sink);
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
  // end) and records exactly the bytes that were read, unless the sink takes the data. A
  // source that is a regular file of 2 GiB or more when the call starts gets ZIP64 sizes in
  // its local header; any other may give at most 0xFFFFFFFE bytes, and fails past that
  // ("... grew beyond 4 GiB while it was packed"). Runs of zeros of 64 KiB and more go to
  // the sink as zeros. shownAs names the file in errors (name when empty). observer, when
  // given, is called after every MiB copied.
  base::Status AddFile(std::string_view name, int source, std::uint32_t mode, std::int64_t mtime,
                       const PackObserver& observer = {}, std::string_view shownAs = {});
  // The same for a source whose status fstat has just given (info): its mode and mtime
  // are the entry's, and a regular file's size is taken as where its data most likely ends
  // (a read that stops short there is its end).
  base::Status AddFile(std::string_view name, int source, const struct stat& info,
                       const PackObserver& observer = {}, std::string_view shownAs = {});

  // Writes the central directory and the end records (ZIP64 ones too when the entry count,
  // the directory's size or its offset needs them) and closes the sink. No entry can be
  // added afterwards.
  base::Status Finish();

  // What was added so far.
  const PackProgress& progress() const { return progress_; }
  // The archive's length so far.
  std::uint64_t length() const { return sink_.Length(); }

 private:
  struct Entry;
  std::pair<std::uint16_t, std::uint16_t> dosTimeOf(std::int64_t mtime);
  base::Status sunk(base::Status status);
  base::Status usable(std::string_view name);
  base::Status addEntry(const Entry& entry, std::string_view data);
  base::Status writeLocalHeader(const Entry& entry);
  base::Status patchLocalHeader(const Entry& entry);
  void addCentralRecord(const Entry& entry);
  base::Status endEntry(const Entry& entry);
  // The copy of AddFile: from source's offset to its end, into the sink.
  base::Status copyData(Entry& entry, int source, std::optional<std::uint64_t> size,
                        std::string_view shownAs, const PackObserver& observer);

  std::unique_ptr<ZipFileSink> ownSink_;
  ZipSink& sink_;
  std::unique_ptr<char[]> buffer_;  // for copying, made at the first copy
  bool started_ = false;            // the sink was emptied
  bool finished_ = false;
  std::optional<std::string> failure_;
  std::string record_;  // the central record being made
  std::uint64_t centralLength_ = 0;
  std::uint64_t entries_ = 0;
  PackProgress progress_;
  // The MS-DOS date and time of the last mtime converted.
  std::optional<std::pair<std::int64_t, std::pair<std::uint16_t, std::uint16_t>>> lastTime_;
};

}  // namespace util
