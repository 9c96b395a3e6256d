// The archive check on files of any content, as a local file given for upload may be. It
// must end in time bounded by the file's size and read nothing out of bounds; and what it
// accepts must be an archive whose central directory lies where the check said: inside the
// file, right before the end records, as many headers as counted, each with its signature,
// each local header it points to inside the archive and starting with its own. Input: the
// file's bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz.h"
#include "util/zip.h"

namespace {

std::string path;  // the one file the inputs are written to

uint64_t little(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  path = fuzz::TempFile("zip_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "cannot open " + path);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0, "cannot write " + path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);

  auto dir = util::InspectZip(path);
  FUZZ_CHECK(util::IsZipFormat(path) == dir.ok(), "the two checks disagree");
  if (!dir.ok()) return 0;

  const uint64_t end = dir->offset + dir->size;
  FUZZ_CHECK(dir->start <= dir->offset && dir->offset <= end && end == dir->endOffset,
             "the central directory is not right before the end records");
  FUZZ_CHECK(dir->endOffset + (dir->zip64 ? 56 + 20 + 22 : 22) <= size,
             "the end records do not fit in the file");
  FUZZ_CHECK(dir->entries <= dir->size / 46, "more entries than the directory can hold");
  uint64_t at = dir->offset;
  for (uint64_t i = 0; i < dir->entries; ++i) {
    FUZZ_CHECK(at + 46 <= end, "a central header past the directory");
    FUZZ_CHECK(little(data + at, 4) == 0x02014b50, "no central header signature");
    const uint64_t local = little(data + at + 42, 4);
    at += 46 + little(data + at + 28, 2) + little(data + at + 30, 2) + little(data + at + 32, 2);
    FUZZ_CHECK(at <= end, "a central header runs past the directory");
    if (local != 0xFFFFFFFF) {  // else it is in the ZIP64 field
      FUZZ_CHECK(dir->start + local + 30 <= dir->offset, "a local header past the archive");
      FUZZ_CHECK(little(data + dir->start + local, 4) == 0x04034b50, "no local header signature");
    }
  }
  return 0;
}
