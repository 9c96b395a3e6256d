#include "trace/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/fd.h"
#include "base/text.h"

namespace trace {
namespace {

class NullLogger final : public Printer {
 public:
  bool enabled() const override { return false; }
  void Write(std::string_view) override {}
};

// Writes entries to an ostream (standard output), one whole entry at a time, each flushed
// as it is written: a run that a signal ends (the tunnel's only end) keeps every entry,
// whether standard output is a terminal or a pipe.
class StreamLogger final : public Printer {
 public:
  explicit StreamLogger(std::ostream& out) : out_(out) {}
  bool enabled() const override { return true; }
  void Write(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    out_ << entry;
    if (entry.empty() || entry.back() != '\n') out_ << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// Appends entries to a file descriptor with one write per entry, so that an entry stays
// whole even when another process appends to the same file. The descriptor stays open
// until the process ends.
class FileLogger final : public Printer {
 public:
  explicit FileLogger(int fd) : fd_(fd) {}
  bool enabled() const override { return true; }
  void Write(std::string_view entry) override {
    std::string buffer(entry);
    if (buffer.empty() || buffer.back() != '\n') buffer.push_back('\n');
    std::lock_guard lock(mutex_);
    base::WriteAll(fd_, buffer);  // a trace that cannot be written does not stop the run
  }

 private:
  std::mutex mutex_;
  int fd_;
};

NullLogger nullLogger;
Printer* current = &nullLogger;
std::unique_ptr<Printer> owned;

// Errors read like the rest of the host's tool family: "<op> <path>: <reason>".
std::string pathError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, base::ErrnoText(err));
}

// Creates dir and every missing level above it. The trace holds reply bodies, which can
// carry application credentials, so new directories are private to the user.
bool makeDirs(const std::string& dir, std::string& error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = pathError("mkdir", dir, ENOTDIR);
    return false;
  }
  std::size_t end = dir.find_last_not_of('/');
  std::size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (!makeDirs(dir.substr(0, slash), error)) return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = pathError("mkdir", dir, errno);
    return false;
  }
  return true;
}

std::string parentDir(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Printer& install(std::unique_ptr<Printer> logger) {
  owned = std::move(logger);
  current = owned.get();
  return *current;
}

Printer& newFileLogger(const std::string& path) {
  std::string error;
  if (makeDirs(parentDir(path), error)) {
    // Private to the user for the same reason as the directories. Without waiting, and a
    // regular file only: a FIFO that no one reads (or a device) would block the run once its
    // buffer is full. A link to a regular file is followed.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      ::fcntl(fd, F_SETFL, O_APPEND);  // blocking again: a full disk is no reason to drop lines
      return install(std::make_unique<FileLogger>(fd));
    }
    if (fd >= 0) {
      ::close(fd);
      error = fmt::format("open {}: not a regular file", path);
    } else {
      error = pathError("open", path, errno);
    }
  }
  Printer& fallback = install(std::make_unique<StreamLogger>(std::cout));
  fallback.Printf("CF_TRACE ERROR CREATING LOG FILE {}:\n{}", path, error);
  return fallback;
}

}  // namespace

Printer& Logger() {
  return *current;
}

Printer& NewLogger(std::string_view value) {
  if (value.empty() || value == "false") {
    owned.reset();
    current = &nullLogger;
    return *current;
  }
  if (value == "true") return install(std::make_unique<StreamLogger>(std::cout));
  return newFileLogger(std::string(value));
}

}  // namespace trace
