// The packing of a local file or directory into a ZIP archive (util/zip_writer.h), as the
// uploads of directories send it.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "util/zip_writer.h"

namespace util {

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

// Regular files that the walk measuring a tree opened, handed to the walk packing the same
// tree beside it, which then reads them rather than opening them again: between the two
// walks, a file is opened once. Each walk counts the regular files it opens (the n-th in its
// order); the packing takes a file only when it is its own n-th, under the same entry name,
// and closes what it passed. At most `most` descriptors wait at once: beyond, the measuring
// walk waits for room, unless the packing is busy with a large file (then it closes its
// own, so that the length of the archive is known without waiting for the packing). The
// packing waits for the measuring walk to come past the file it wants. Shared by the two
// walks' threads.
class OpenedFiles {
 public:
  struct File {
    std::uint64_t n = 0;
    std::string name;  // in the archive
    base::Fd fd;
    struct stat info {};
  };

  explicit OpenedFiles(std::size_t most) : most_(most) {}

  // From the measuring walk, for every regular file it opened, in order: its descriptor is
  // moved out, to go to the packing (a few at a time) or be closed.
  void Give(File& file);
  // From the measuring walk, last, however it ended.
  void Ended();
  // From the packing walk: its n-th regular file, named name, when it was given.
  std::optional<File> Take(std::uint64_t n, std::string_view name);
  // From the packing walk: whether it is at a large file now.
  void Busy(bool busy);
  // From the packing walk, last, however it ended.
  void Finished();

 private:
  static constexpr std::uint64_t kBatch = 32;
  // Hands what the walk gave over to the packing, waiting for room as the class says.
  void handOver();

  std::size_t most_;
  // The measuring walk's own: files not handed over yet, and how far it came.
  std::vector<File> giving_;
  std::uint64_t givenPast_ = 0;
  // The packing walk's own: files handed over that it has not come to.
  std::deque<File> taking_;

  std::mutex mutex_;
  std::condition_variable moved_;
  std::deque<File> files_;  // handed over, by n
  std::uint64_t passed_ = 0;
  bool ended_ = false;
  bool busy_ = false;
  bool finished_ = false;
  bool walkWaits_ = false;       // for room
  std::uint64_t packWaits_ = 0;  // for the walk to come past this (0: not waiting)
};

// PackPath into sink. archiveFd is the archive to be, only looked at so that it is left
// out (-1 for none). The time zone is the one last loaded (tzset).
// With opened, the files that MeasurePack opened beside it are read rather than opened.
base::Result<PackProgress> PackPath(const std::string& localPath, ZipSink& sink, int archiveFd,
                                    const PackObserver& observer = {},
                                    std::vector<std::string>* skipped = nullptr,
                                    OpenedFiles* opened = nullptr);

// The length of the archive that PackPath would write for localPath now: PackPath into a
// ZipCountingSink, which reads no file's data and writes nothing (a file counts as long as
// its size says). Names, entries left out, skipped files and errors are PackPath's (so a
// file that cannot be opened fails here already). fd is the archive to be, only looked at
// so that it is left out as PackPath leaves it out. observer sees the walk as it goes.
// With opened, the files it opens are given to the packing walk there.
base::Result<std::uint64_t> MeasurePack(const std::string& localPath, int fd,
                                        const PackObserver& observer = {},
                                        std::vector<std::string>* skipped = nullptr,
                                        OpenedFiles* opened = nullptr);

}  // namespace util
