// What the fuzz targets share. Each target is one file <name>_fuzz.cc that defines
// LLVMFuzzerTestOneInput; it is built twice: with libFuzzer (the fuzz preset), and with a
// replay driver that runs its corpus and regression inputs in the ordinary test builds.
//
// A target checks properties, not only the absence of crashes: a broken property calls
// FUZZ_CHECK, which prints what broke and aborts, so that libFuzzer keeps the input.
#pragma once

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

}  // namespace fuzz
