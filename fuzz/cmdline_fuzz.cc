// The command line as the host passes it: words separated by NUL bytes. Whatever the words,
// parsing ends in a parsed command or an exit status that the user was told about.
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "cli/cmdapp.h"
#include "fuzz.h"
#include "terminal/color.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  terminal::InitColorSupport("false", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // a command line, not a file
  std::vector<std::string> words;
  if (size > 0) {
    for (auto word : fuzz::Split(fuzz::Text(data, size), '\0', 64))
      words.emplace_back(word);
  }
  std::ostringstream out, err;
  auto parsed = cli::NewCmdApp(words, out, err);
  if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
    FUZZ_CHECK(exit->status == 0 || exit->status == 1 || exit->status == 3,
               "exit status " + std::to_string(exit->status));
    FUZZ_CHECK(exit->status == 0 || !out.str().empty() || !err.str().empty(),
               "a run ended in failure without telling the user why");
  } else {
    const auto& app = std::get<cli::CmdApp>(parsed);
    FUZZ_CHECK(!app.CmdType.empty(), "a parsed command without a type");
    FUZZ_CHECK(!app.cmdName.empty(), "a parsed command without an action id");
    FUZZ_CHECK(out.str().empty(), "a parsed command printed: " + out.str());
  }
  return 0;
}
