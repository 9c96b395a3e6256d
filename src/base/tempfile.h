// Temporary files that never outlive the run, however it ends: a file loses its name as
// soon as it is created and lives on only through its descriptor, so that no signal, not
// even SIGKILL or the kernel's out-of-memory killer, can leave it behind.
#pragma once

#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace base {

class TempFile {
 public:
  // Creates a new file in the system's directory for temporary files (TMPDIR, else /tmp),
  // mode 0600, open for reading and writing, without a name where the file system allows
  // (O_TMPFILE); elsewhere named "<prefix>" and random characters, and the name removed at
  // once. Errors name the directory and the reason.
  static Result<TempFile> Create(std::string_view prefix);

  int fd() const { return fd_.get(); }
  // For messages: the name the file had, or "<directory>/<prefix>#<inode>".
  const std::string& path() const { return path_; }

 private:
  TempFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;
};

}  // namespace base
