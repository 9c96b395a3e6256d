// What the fuzz targets share. Each target is one file <name>_fuzz.cc that defines
// LLVMFuzzerTestOneInput; it is built twice: with libFuzzer (the fuzz preset), and with a
// replay driver that runs its corpus and regression inputs in the ordinary test builds.
//
// A target checks properties, not only the absence of crashes: a broken property calls
// FUZZ_CHECK, which prints what broke and aborts, so that libFuzzer keeps the input.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition, what)                                                      \
  do {                                                                                   \
    if (!(condition)) ::fuzz::Broken(__FILE__, __LINE__, #condition, std::string(what)); \
  } while (false)

namespace fuzz {

[[noreturn]] inline void Broken(const char* file, int line, const char* condition,
                                const std::string& what) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n%s\n", file, line, condition, what.c_str());
  std::abort();
}

// A new empty file <TMPDIR>/<prefix>_XXXXXX for the target's inputs, removed at exit.
inline std::string TempFile(const char* prefix) {
  static std::vector<std::string> made;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "_XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  ::close(fd);
  if (made.empty()) {
    std::atexit([] {
      for (const std::string& path : made)
        ::unlink(path.c_str());
    });
  }
  made.push_back(pattern);
  return pattern;
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every byte sep: "a\nb" gives a, b; an empty input one empty part.
inline std::vector<std::string_view> Split(std::string_view text, char sep, size_t most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// Takes an input apart front to back, for targets that build structured values from it.
// Past its end, numbers read as 0 and byte strings come out short or empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(Text(data, size)) {}

  bool empty() const { return rest_.empty(); }

  // Little-endian, from as many bytes as are left.
  uint64_t Number(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && !rest_.empty(); ++i) {
      v |= uint64_t{static_cast<unsigned char>(rest_.front())} << (8 * i);
      rest_.remove_prefix(1);
    }
    return v;
  }
  uint8_t Byte() { return static_cast<uint8_t>(Number(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Number(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Number(4)); }

  // The next n bytes, or what is left.
  std::string Bytes(size_t n) {
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(out.size());
    return out;
  }

  // n bytes made by repeating the next 1 to 8 bytes (their count from a byte first).
  std::string Repeated(size_t n) {
    std::string unit = Bytes(1 + Byte() % 8);
    if (unit.empty()) unit = "x";
    std::string out = unit;
    out.reserve(n);
    while (out.size() < n)
      out.append(out, 0, std::min(out.size(), n - out.size()));
    out.resize(n);
    return out;
  }

 private:
  std::string_view rest_;
};

}  // namespace fuzz
