// The sanitizer that every traced reply passes: whatever the text, no secret value of it
// reaches the trace. A marker of digits is planted where the input says, and must come out
// only where it stood outside every secret value.
#include <string>

#include "../tests/unit/sanitize_property.h"
#include "fuzz.h"
#include "trace/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each "#" of the input becomes the marker, so the fuzzer chooses where secrets sit.
  const std::string marker = "4711";
  std::string in;
  for (char c : fuzz::Text(data, size)) {
    if (c == '#') {
      in += marker;
    } else {
      in += c;
    }
  }
  const std::string out = trace::Sanitize(in);
  if (auto leak = sanitize_property::FindLeak(in, out, marker)) {
    FUZZ_CHECK(false, *leak + "\ninput: " + in + "\noutput: " + out);
  }
  return 0;
}
