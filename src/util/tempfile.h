// Temporary files that never outlive the run: removed when their owner goes, and also when
// the process is ended by SIGINT or SIGTERM (a user pressing Ctrl-C during an upload).
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

class TempFile {
 public:
  // Creates a new file with a name of its own, "<prefix>" followed by random characters,
  // in the system's directory for temporary files (TMPDIR, else /tmp), open for reading
  // and writing with mode 0600. Errors name the directory and the reason.
  static Result<TempFile> Create(std::string_view prefix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes and removes the file.
  ~TempFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  TempFile(int fd, std::string path, int slot);
  void release();

  int fd_ = -1;
  std::string path_;
  int slot_ = -1;  // its place among the files that a signal removes
};

// While at least one TempFile exists, SIGINT and SIGTERM remove every such file and then end
// the process as the signal would have (the handler that was there before is not called).
// The number of files that this covers at once is bounded; Create fails beyond it.
inline constexpr int kMaxTempFiles = 8;

}  // namespace util
