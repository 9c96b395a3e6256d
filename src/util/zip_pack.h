// The packing of a local file or directory into a ZIP archive (util/zip_writer.h), as the
// uploads of directories send it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// PackPath into sink. archiveFd is the archive to be, only looked at so that it is left
// out (-1 for none). The time zone is the one last loaded (tzset).
base::Result<PackProgress> PackPath(const std::string& localPath, ZipSink& sink, int archiveFd,
                                    const PackObserver& observer = {},
                                    std::vector<std::string>* skipped = nullptr);

// The length of the archive that PackPath would write for localPath now: PackPath into a
// ZipCountingSink, which reads no file's data and writes nothing (a file counts as long as
// its size says). Names, entries left out, skipped files and errors are PackPath's (so a
// file that cannot be opened fails here already). fd is the archive to be, only looked at
// so that it is left out as PackPath leaves it out. observer sees the walk as it goes.
base::Result<std::uint64_t> MeasurePack(const std::string& localPath, int fd,
                                        const PackObserver& observer = {},
                                        std::vector<std::string>* skipped = nullptr);

}  // namespace util
