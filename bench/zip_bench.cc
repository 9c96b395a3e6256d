// The ZIP writer's speed in bytes per second: the CRC-32 alone, and PackPath on 2,000 files
// of 4 KiB, on 2 files of 64 MiB, and on both together; and the upload's packing and
// sending (SendArchive into a sender that reads the form and drops it) of 200,000 files of
// 64 bytes, beside the floor of that tree: one thread that walks it and opens, reads and
// closes every file. The trees lie in TMPDIR (else /tmp) and are read from the page cache
// after the first round, as after a build; the archive goes to the same file system.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/upload.h"
#include "util/zip.h"

namespace {

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int k = 0; k < 8; ++k)
      out[i + static_cast<std::size_t>(k)] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    throw std::runtime_error("cannot write " + path);
  ::close(fd);
}

// root/small: 20 directories of 100 files of 4 KiB; root/large: 2 files of 64 MiB.
class Tree {
 public:
  Tree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zip_bench_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/small");
    std::filesystem::create_directories(root_ + "/large");
    for (int d = 0; d < 20; ++d) {
      const std::string dir = root_ + "/small/d" + std::to_string(d);
      std::filesystem::create_directory(dir);
      for (int f = 0; f < 100; ++f)
        writeFile(dir + "/f" + std::to_string(f),
                  noise(4096, static_cast<std::uint32_t>(d * 100 + f)));
    }
    for (int f = 0; f < 2; ++f)
      writeFile(root_ + "/large/big" + std::to_string(f),
                noise(64 << 20, 7 + static_cast<std::uint32_t>(f)));
  }
  ~Tree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const Tree& tree() {
  static const Tree t;
  return t;
}

std::string tempRoot(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name;
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// 200 directories of 1,000 files of 64 bytes.
class ManyFiles {
 public:
  static constexpr int kDirectories = 200;
  static constexpr int kFiles = 1000;
  ManyFiles() : root_(tempRoot("zip_bench_many_XXXXXX")) {
    for (int d = 0; d < kDirectories; ++d) {
      const std::string dir = root_ + "/d" + std::to_string(d);
      std::filesystem::create_directory(dir);
      for (int f = 0; f < kFiles; ++f)
        writeFile(dir + "/f" + std::to_string(f),
                  noise(64, static_cast<std::uint32_t>(d * kFiles + f)));
    }
  }
  ~ManyFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const ManyFiles& manyFiles() {
  static const ManyFiles t;
  return t;
}

// The floor: walks the tree on one thread (the directory entries' types, no stat) and opens,
// reads to the end and closes every regular file. Returns the bytes read.
std::uint64_t readTree(int dirfd) {
  const int own = ::dup(dirfd);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) throw std::runtime_error("cannot read a directory");
  std::uint64_t total = 0;
  char buffer[64 * 1024];
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR) {
      const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      total += readTree(sub);
      ::close(sub);
    } else if (entry->d_type == DT_REG) {
      const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        total += static_cast<std::uint64_t>(n);
      ::close(fd);
    }
  }
  ::closedir(dir);
  return total;
}

void BM_ReadFloor(benchmark::State& state) {
  const int root = ::open(manyFiles().root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint64_t bytes = 0;
  for (auto _ : state)
    bytes += readTree(root);
  ::close(root);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of the upload of that tree alone: the walk that measures the archive, and the
// packing into the archive file.
void BM_MeasureMany(benchmark::State& state) {
  for (auto _ : state) {
    auto length = util::MeasurePack(manyFiles().root(), -1);
    if (!length.ok()) {
      state.SkipWithError(length.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_MeasureMany)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackMany(benchmark::State& state) {
  const std::string archive = manyFiles().root() + ".zip";
  for (auto _ : state) {
    const int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto packed = util::PackPath(manyFiles().root(), fd);
    ::close(fd);
    if (!packed.ok()) {
      state.SkipWithError(packed.error().message().c_str());
      break;
    }
  }
  ::unlink(archive.c_str());
}
BENCHMARK(BM_PackMany)->Unit(benchmark::kMillisecond)->UseRealTime();

// The upload of the same tree: packed on the upload's second thread while the form goes to a
// sender that reads it whole in libcurl's chunks and drops it.
void BM_SendArchive(benchmark::State& state) {
  std::uint64_t bytes = 0;
  std::vector<char> chunk(64 * 1024);
  for (auto _ : state) {
    auto reply =
        util::SendArchive(manyFiles().root(), {{"expand", "true"}}, {}, nullptr,
                          [&](util::MultipartFileBody& form) -> base::Result<util::Response> {
                            for (;;) {
                              TRY_ASSIGN(const std::size_t n, form.Read(chunk));
                              if (n == 0) break;
                              bytes += n;
                            }
                            util::Response ok;
                            ok.statusCode = 200;
                            return ok;
                          });
    if (!reply.ok()) {
      state.SkipWithError(reply.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SendArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Crc32(benchmark::State& state) {
  const std::string data = noise(1 << 20, 1);
  std::uint32_t crc = 0;
  for (auto _ : state) {
    crc = util::Crc32(data, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Crc32);

void BM_PackPath(benchmark::State& state, const char* part) {
  const std::string path = tree().root() + part;
  const std::string archive = tree().root() + "/archive.zip";
  std::uint64_t bytes = 0, files = 0;
  for (auto _ : state) {
    const int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto packed = util::PackPath(path, fd);
    ::close(fd);
    if (!packed.ok()) {
      state.SkipWithError(packed.error().message().c_str());
      break;
    }
    bytes += packed->bytes;
    files = packed->files;
  }
  ::unlink(archive.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["entries"] = static_cast<double>(files);
}
BENCHMARK_CAPTURE(BM_PackPath, small_files, "/small")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PackPath, large_files, "/large")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PackPath, tree, "")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
