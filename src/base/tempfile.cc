#include "base/tempfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"

namespace base {
namespace {

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

Result<TempFile> TempFile::Create(std::string_view prefix) {
  const std::string dir = tempDirectory();
  // A file that never has a name, where the file system can make one: nothing can end the
  // process between its creation and the loss of its name.
  Fd unnamed(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed.get() >= 0) {
    struct stat info {};
    ::fstat(unnamed.get(), &info);
    return TempFile(std::move(unnamed),
                    fmt::format("{}/{}#{}", dir, prefix, static_cast<std::uint64_t>(info.st_ino)));
  }
  // EOPNOTSUPP: a file system without them; EISDIR: a kernel that does not know the flag.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Error(fmt::format("cannot create a temporary file in {}: {}", dir, ErrnoText(errno)));
  }
  std::string path = dir + "/" + std::string(prefix) + "XXXXXX";
  Fd fd(::mkostemp(path.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) {
    return Error(fmt::format("cannot create a temporary file in {}: {}", dir, ErrnoText(errno)));
  }
  // From here on the file is reached only through its descriptor; the kernel frees it when
  // the last descriptor closes, whichever way the process ends.
  if (::unlink(path.c_str()) != 0) {
    return Error(
        fmt::format("cannot remove the name of the temporary file {}: {}", path, ErrnoText(errno)));
  }
  return TempFile(std::move(fd), std::move(path));
}

}  // namespace base
