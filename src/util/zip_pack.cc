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
#include "util/path.h"

namespace util {
namespace {

base::Error cannot(std::string_view what, const std::string& path, int err) {
  return base::Error(fmt::format("cannot {} {}: {}", what, path, base::ErrnoText(err)));
}

// A name in a directory, and its type as the directory gives it (DT_UNKNOWN where the
// file system does not say).
struct DirName {
  std::string name;
  unsigned char type = DT_UNKNOWN;

  bool operator<(const DirName& other) const { return name < other.name; }
};

// The names in the open directory fd, "." and ".." left out, in byte order.
base::Result<std::vector<DirName>> directoryNames(int fd, const std::string& path) {
  const int own = ::dup(fd);  // closedir closes it
  if (own < 0) return cannot("read", path, errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int err = errno;
    ::close(own);
    return cannot("read", path, err);
  }
  std::vector<DirName> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.push_back({std::string(name), entry->d_type});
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
  // With opened, files are given to it once added (measuring) or taken from it (packing).
  enum class Hands { kNone, kGive, kTake };
  TreeWalk(ZipWriter& writer, int archiveFd, const PackObserver& observer,
           std::vector<std::string>* skipped, OpenedFiles* opened = nullptr,
           Hands hands = Hands::kNone)
      : writer_(writer),
        observer_(observer),
        skipped_(skipped),
        opened_(opened),
        hands_(opened != nullptr ? hands : Hands::kNone) {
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
    std::vector<DirName> names;
    std::size_t next = 0;
  };
  static constexpr std::size_t kOpenLevels = 32;
  static constexpr std::size_t kCheckpoint = 1024;
  static constexpr off_t kLargeFile = off_t{1} << 20;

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
    TRY(writer_.AddFile(LastPathElement(localPath), file.get(), info, observer_, localPath));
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
      const DirName& name = level.names[level.next++];
      TRY(packName({level.dir.get(), name.name, level.prefix + name.name,
                    (level.path == "/" ? "" : level.path) + "/" + name.name},
                   name.type));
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

  // One name of the directory being read, by the type the directory gave it: a file or a
  // directory is opened at once (its status then read from the descriptor), a link or a
  // name of unknown type is looked at first, and what is none of these is left out unseen.
  base::Status packName(const Named& at, unsigned char type) {
    switch (type) {
      case DT_REG:
        return packFile(at);
      case DT_DIR:
        return enterDirectory(at);
      case DT_LNK:
      case DT_UNKNOWN:
        break;
      default:
        if (skipped_ != nullptr) skipped_->push_back(at.path);
        return {};
    }
    struct stat info {};
    if (::fstatat(at.dirfd, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};  // gone since the directory was read
      return cannot("read", at.path, errno);
    }
    if (S_ISDIR(info.st_mode)) return enterDirectory(at, true);
    if (S_ISLNK(info.st_mode)) return packLink(at, info);
    if (S_ISREG(info.st_mode)) return packFile(at, true);
    if (skipped_ != nullptr) skipped_->push_back(at.path);
    return {};
  }

  // A subdirectory's entry, and a level for its content. Unless looked at already (looked),
  // a name that is no directory now (a link, say) is packed as what it is.
  base::Status enterDirectory(const Named& at, bool looked = false) {
    base::Fd sub(
        ::openat(at.dirfd, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      if (errno == ENOENT) return {};
      if (!looked && (errno == ENOTDIR || errno == ELOOP)) return packName(at, DT_UNKNOWN);
      return cannot("read", at.path, errno);
    }
    struct stat info {};
    if (::fstat(sub.get(), &info) != 0) return cannot("read", at.path, errno);
    TRY_ASSIGN(auto names, directoryNames(sub.get(), at.path));
    TRY(writer_.AddDirectory(at.entryName, info.st_mode, info.st_mtime));
    report();
    levels_.push_back({std::move(sub), info.st_dev, info.st_ino, at.name, at.entryName + "/",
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

  // A regular file's entry; as enterDirectory, one that is a link now is packed as one.
  base::Status packFile(const Named& at, bool looked = false) {
    OpenedFiles::File file;
    file.n = files_++;
    if (hands_ == Hands::kTake) {
      if (auto given = opened_->Take(file.n, at.entryName)) return addFile(at, *given);
    }
    // O_NONBLOCK: should it have become a FIFO since, opening it must not wait.
    file.fd = base::Fd(::openat(at.dirfd, at.name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd.get() < 0) {
      --files_;  // not opened: the other walk does not count it either
      if (errno == ENOENT) return {};
      if (!looked && errno == ELOOP) return packName(at, DT_UNKNOWN);
      return cannot("open", at.path, errno);
    }
    if (::fstat(file.fd.get(), &file.info) != 0) return cannot("read", at.path, errno);
    if (isArchive(file.info)) return {};
    if (!S_ISREG(file.info.st_mode)) {
      return base::Error(fmt::format("{} changed while it was packed", at.path));
    }
    TRY(addFile(at, file));
    if (hands_ == Hands::kGive) {
      file.name = at.entryName;
      opened_->Give(file);
    }
    return {};
  }

  base::Status addFile(const Named& at, const OpenedFiles::File& file) {
    // The measuring walk is not held up by a file that takes long to pack.
    const bool large = hands_ == Hands::kTake && file.info.st_size >= kLargeFile;
    if (large) opened_->Busy(true);
    auto added = writer_.AddFile(at.entryName, file.fd.get(), file.info, observer_, at.path);
    if (large) opened_->Busy(false);
    TRY(std::move(added));
    report();
    return {};
  }

  ZipWriter& writer_;
  const PackObserver& observer_;
  std::vector<std::string>* skipped_;
  struct stat archive_ {};
  bool archiveKnown_ = false;
  std::vector<Level> levels_;
  OpenedFiles* opened_;
  Hands hands_;
  std::uint64_t files_ = 0;  // regular files opened so far
};

base::Result<PackProgress> packInto(ZipWriter& writer, const std::string& localPath, int archiveFd,
                                    const PackObserver& observer, std::vector<std::string>* skipped,
                                    OpenedFiles* opened = nullptr,
                                    TreeWalk::Hands hands = TreeWalk::Hands::kNone) {
  TreeWalk walk(writer, archiveFd, observer, skipped, opened, hands);
  TRY(walk.Pack(localPath));
  return writer.progress();
}

}  // namespace

namespace {

// Tells opened, when there is one, that a walk ended, however it ends.
struct EndsWith {
  OpenedFiles* opened;
  void (OpenedFiles::*tell)();
  ~EndsWith() {
    if (opened != nullptr) (opened->*tell)();
  }
};

}  // namespace

void OpenedFiles::Give(File& file) {
  givenPast_ = file.n + 1;
  giving_.push_back(std::move(file));
  if (giving_.size() >= kBatch) handOver();
}

void OpenedFiles::handOver() {
  std::vector<File> closing;  // closed outside the lock
  {
    std::unique_lock lock(mutex_);
    passed_ = givenPast_;
    if (packWaits_ != 0 && passed_ >= packWaits_) moved_.notify_all();
    if (files_.size() + giving_.size() > most_ && !busy_ && !finished_ && packWaits_ == 0) {
      // Room again once the packing has come to half of what waits.
      walkWaits_ = true;
      moved_.wait(lock, [&] {
        return files_.size() <= most_ / 2 || busy_ || finished_ || packWaits_ != 0;
      });
      walkWaits_ = false;
    }
    for (File& file : giving_) {
      if (!finished_ && files_.size() < most_) {
        files_.push_back(std::move(file));
      } else {
        closing.push_back(std::move(file));
      }
    }
  }
  giving_.clear();
}

void OpenedFiles::Ended() {
  handOver();
  std::lock_guard lock(mutex_);
  ended_ = true;
  moved_.notify_all();
}

void OpenedFiles::Busy(bool busy) {
  std::lock_guard lock(mutex_);
  busy_ = busy;
  moved_.notify_all();
}

void OpenedFiles::Finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  moved_.notify_all();
}

std::optional<OpenedFiles::File> OpenedFiles::Take(std::uint64_t n, std::string_view name) {
  for (bool refilled = false;; refilled = true) {
    while (!taking_.empty() && taking_.front().n < n)
      taking_.pop_front();  // passed: closed
    if (!taking_.empty()) {
      if (taking_.front().n > n) return std::nullopt;  // the walk closed its own
      File file = std::move(taking_.front());
      taking_.pop_front();
      if (file.name != name) return std::nullopt;
      return file;
    }
    if (refilled) return std::nullopt;
    std::unique_lock lock(mutex_);
    if (files_.empty() && !ended_ && passed_ <= n) {
      // Woken once the walk is a few files further, not at every file.
      packWaits_ = n + kBatch;
      if (walkWaits_) moved_.notify_all();
      moved_.wait(lock, [&] { return ended_ || passed_ >= packWaits_; });
      packWaits_ = 0;
    }
    taking_.swap(files_);
    if (walkWaits_) moved_.notify_all();  // room
  }
}

base::Result<PackProgress> PackPath(const std::string& localPath, int fd,
                                    const PackObserver& observer,
                                    std::vector<std::string>* skipped) {
  ZipWriter writer(fd);
  return packInto(writer, localPath, fd, observer, skipped);
}

base::Result<PackProgress> PackPath(const std::string& localPath, ZipSink& sink, int archiveFd,
                                    const PackObserver& observer, std::vector<std::string>* skipped,
                                    OpenedFiles* opened) {
  // However the packing ends (a failure at its first write, say), the measuring walk no
  // longer waits for it to take files.
  const EndsWith finished{opened, &OpenedFiles::Finished};
  ZipWriter writer(sink);
  return packInto(writer, localPath, archiveFd, observer, skipped, opened, TreeWalk::Hands::kTake);
}

base::Result<std::uint64_t> MeasurePack(const std::string& localPath, int fd,
                                        const PackObserver& observer,
                                        std::vector<std::string>* skipped, OpenedFiles* opened) {
  const EndsWith ended{opened, &OpenedFiles::Ended};
  ZipCountingSink counter;
  ZipWriter writer(counter);
  TRY(packInto(writer, localPath, fd, observer, skipped, opened, TreeWalk::Hands::kGive));
  return counter.Length();
}

}  // namespace util
