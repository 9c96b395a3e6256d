#include "util/zip_pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/text.h"
#include "util/json.h"

namespace util {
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

// The walk of PackPath, into a writer.
class TreeWalk {
 public:
  TreeWalk(ZipWriter& writer, int archiveFd, const PackObserver& observer,
           std::vector<std::string>* skipped)
      : writer_(writer), observer_(observer), skipped_(skipped) {
    archiveKnown_ = ::fstat(archiveFd, &archive_) == 0 && S_ISREG(archive_.st_mode);
  }

  base::Status Pack(const std::string& localPath) {
    struct stat root {};
    if (::stat(localPath.c_str(), &root) != 0) return cannot("read", localPath, errno);
    if (S_ISREG(root.st_mode)) {
      TRY(packSingleFile(localPath));
    } else if (S_ISDIR(root.st_mode)) {
      TRY(packDirectory(localPath));
    } else {
      return base::Error(fmt::format("{} is neither a regular file nor a directory", localPath));
    }
    return writer_.Finish();
  }

 private:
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
  static constexpr std::size_t kOpenLevels = 32;
  static constexpr std::size_t kCheckpoint = 1024;

  // What the entry at hand is called: in the archive and on the local system.
  struct Named {
    int dirfd;
    const std::string& name;
    std::string entryName;
    std::string path;
  };

  static bool holds(std::size_t depth, std::size_t deepest) {
    return depth + kOpenLevels > deepest || depth % kCheckpoint == 0;
  }
  bool isArchive(const struct stat& s) const {
    return archiveKnown_ && s.st_dev == archive_.st_dev && s.st_ino == archive_.st_ino;
  }
  void report() {
    if (observer_) observer_(writer_.progress());
  }

  base::Status packSingleFile(const std::string& localPath) {
    base::Fd file(::open(localPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
      return cannot("open", localPath, errno);
    }
    if (!S_ISREG(info.st_mode)) {
      return base::Error(fmt::format("{} changed while it was packed", localPath));
    }
    TRY(writer_.AddFile(LastPathElement(localPath), file.get(), info.st_mode, info.st_mtime,
                        observer_, localPath));
    report();
    return {};
  }

  base::Status packDirectory(const std::string& localPath) {
    {
      base::Fd dir(::open(localPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) return cannot("read", localPath, errno);
      TRY_ASSIGN(auto names, directoryNames(dir.get(), localPath));
      std::string path = localPath;
      while (path.size() > 1 && path.back() == '/')
        path.pop_back();
      levels_.push_back({std::move(dir), 0, 0, "", "", std::move(path), std::move(names), 0});
    }
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.names.size()) {
        levels_.pop_back();
        continue;
      }
      if (level.dir.get() < 0) {
        TRY(reopen(levels_.size() - 1));
      }
      // The name stays where it is while levels are added: in the names' own storage.
      const std::string& name = level.names[level.next++];
      TRY(packName({level.dir.get(), name, level.prefix + name,
                    (level.path == "/" ? "" : level.path) + "/" + name}));
    }
    return {};
  }

  // Opens the levels up to depth that closed their descriptors again.
  base::Status reopen(std::size_t depth) {
    std::size_t from = depth;
    while (levels_[from].dir.get() < 0)
      --from;  // the root always holds its descriptor
    base::Fd parent;
    int parentFd = levels_[from].dir.get();
    for (std::size_t d = from + 1; d <= depth; ++d) {
      Level& level = levels_[d];
      base::Fd dir(
          ::openat(parentFd, level.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat info {};
      if (dir.get() < 0 || ::fstat(dir.get(), &info) != 0 || info.st_dev != level.dev ||
          info.st_ino != level.ino) {
        return base::Error(fmt::format("{} changed while it was packed", level.path));
      }
      if (holds(d, levels_.size() - 1)) {
        level.dir = std::move(dir);
        parentFd = level.dir.get();
      } else {
        parent = std::move(dir);
        parentFd = parent.get();
      }
    }
    return {};
  }

  // One name of the directory being read, by its type.
  base::Status packName(const Named& at) {
    struct stat info {};
    if (::fstatat(at.dirfd, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};  // gone since the directory was read
      return cannot("read", at.path, errno);
    }
    if (S_ISDIR(info.st_mode)) return enterDirectory(at, info);
    if (S_ISLNK(info.st_mode)) return packLink(at, info);
    if (S_ISREG(info.st_mode)) return packFile(at, info);
    if (skipped_ != nullptr) skipped_->push_back(at.path);
    return {};
  }

  // A subdirectory's entry, and a level for its content.
  base::Status enterDirectory(const Named& at, const struct stat& info) {
    base::Fd sub(
        ::openat(at.dirfd, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      if (errno == ENOENT) return {};
      return cannot("read", at.path, errno);
    }
    TRY_ASSIGN(auto names, directoryNames(sub.get(), at.path));
    TRY(writer_.AddDirectory(at.entryName, info.st_mode, info.st_mtime));
    report();
    struct stat opened {};
    if (::fstat(sub.get(), &opened) != 0) return cannot("read", at.path, errno);
    levels_.push_back({std::move(sub), opened.st_dev, opened.st_ino, at.name, at.entryName + "/",
                       at.path, std::move(names), 0});
    const std::size_t deepest = levels_.size() - 1;
    if (deepest >= kOpenLevels && !holds(deepest - kOpenLevels, deepest)) {
      levels_[deepest - kOpenLevels].dir = base::Fd();
    }
    return {};
  }

  base::Status packLink(const Named& at, const struct stat& info) {
    TRY_ASSIGN(auto target, linkTarget(at.dirfd, at.name, at.path,
                                       static_cast<std::size_t>(std::max<off_t>(info.st_size, 0))));
    if (!target) return {};
    TRY(writer_.AddSymlink(at.entryName, *target, info.st_mode, info.st_mtime));
    report();
    return {};
  }

  base::Status packFile(const Named& at, struct stat info) {
    if (isArchive(info)) return {};
    // O_NONBLOCK: should it have become a FIFO since, opening it must not wait.
    base::Fd file(::openat(at.dirfd, at.name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
      if (errno == ENOENT) return {};
      return cannot("open", at.path, errno);
    }
    if (::fstat(file.get(), &info) != 0) return cannot("read", at.path, errno);
    if (!S_ISREG(info.st_mode)) {
      return base::Error(fmt::format("{} changed while it was packed", at.path));
    }
    TRY(writer_.AddFile(at.entryName, file.get(), info.st_mode, info.st_mtime, observer_, at.path));
    report();
    return {};
  }

  ZipWriter& writer_;
  const PackObserver& observer_;
  std::vector<std::string>* skipped_;
  struct stat archive_ {};
  bool archiveKnown_ = false;
  std::vector<Level> levels_;
};

base::Result<PackProgress> packInto(ZipWriter& writer, const std::string& localPath, int archiveFd,
                                    const PackObserver& observer,
                                    std::vector<std::string>* skipped) {
  TreeWalk walk(writer, archiveFd, observer, skipped);
  TRY(walk.Pack(localPath));
  return writer.progress();
}

}  // namespace

base::Result<PackProgress> PackPath(const std::string& localPath, int fd,
                                    const PackObserver& observer,
                                    std::vector<std::string>* skipped) {
  ZipWriter writer(fd);
  return packInto(writer, localPath, fd, observer, skipped);
}

base::Result<PackProgress> PackPath(const std::string& localPath, ZipSink& sink, int archiveFd,
                                    const PackObserver& observer,
                                    std::vector<std::string>* skipped) {
  ZipWriter writer(sink);
  return packInto(writer, localPath, archiveFd, observer, skipped);
}

base::Result<std::uint64_t> MeasurePack(const std::string& localPath, int fd,
                                        const PackObserver& observer,
                                        std::vector<std::string>* skipped) {
  ZipCountingSink counter;
  ZipWriter writer(counter);
  TRY(packInto(writer, localPath, fd, observer, skipped));
  return counter.Length();
}

}  // namespace util
