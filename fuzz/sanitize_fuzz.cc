// The sanitizer that every trace entry passes: whatever the text and whatever secrets the
// run holds, no secret value of it reaches the trace. A marker of digits is planted where
// the input says, and must come out only where it stood outside every secret value.
#include <string>
#include <vector>

#include "../tests/unit/sanitize_property.h"
#include "fuzz.h"
#include "trace/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each "#" of the input becomes the marker, so the fuzzer chooses where secrets sit. The
  // text ends at the first NUL byte; each piece after it (up to the next NUL) is a secret
  // value of the run, as the entry and the access check register them.
  const std::string marker = "4711";
  std::vector<std::string> pieces(1);
  for (char c : fuzz::Text(data, size)) {
    if (c == '\0') {
      pieces.emplace_back();
    } else if (c == '#') {
      pieces.back() += marker;
    } else {
      pieces.back() += c;
    }
  }
  const std::string in = pieces.front();
  const std::vector<std::string> secrets(pieces.begin() + 1, pieces.end());
  const std::string out = trace::Sanitize(in, secrets);
  if (auto leak = sanitize_property::FindLeak(in, out, marker, secrets)) {
    FUZZ_CHECK(false, *leak + "\ninput: " + in + "\noutput: " + out);
  }
  return 0;
}
