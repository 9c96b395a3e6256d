// The JSON key-path lookup and the error made of a reply body: both read what the Cloud
// Controller and the container agent send. Input: a key path, a line break, a document.
#include "fuzz.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Split(fuzz::Text(data, size), '\n', 2);
  const std::string_view path = parts[0];
  const std::string_view document = parts.size() > 1 ? parts[1] : std::string_view();

  auto found = util::GetStringValueFromJsonReader(path, document);
  auto decoded = util::GetJsonObjFromReader(document);
  if (found.ok()) {
    FUZZ_CHECK(decoded.ok(), "a value was found in a document that does not decode");
    auto again = util::GetStringValueFromRawJson(path, &*decoded);
    FUZZ_CHECK(again.ok() && *again == *found, "the two lookups disagree");
  }
  if (decoded.ok()) (void)util::GenericText(*decoded);

  // The same document within a budget that the input's last byte chooses, from nothing to
  // 64 bytes a byte of input: refused with the budget's own message, or the same tree. A
  // larger budget never refuses what a smaller one decoded.
  const std::size_t budget = size == 0 ? 0 : data[size - 1] * size / 4;
  auto bounded = util::DecodeJsonWithin(document, budget);
  if (bounded.ok()) {
    FUZZ_CHECK(decoded.ok() && *bounded == *decoded, "a budget changed the tree");
    auto larger = util::DecodeJsonWithin(document, budget + 1000);
    FUZZ_CHECK(larger.ok(), "a larger budget refused what a smaller one decoded");
  } else if (decoded.ok()) {
    FUZZ_CHECK(bounded.error().message().starts_with("JSON document too large to decode: "),
               "a budget refused a good document with another error");
  }

  base::Error error = util::GetErrorObjFromReader(document);
  if (document.empty() || (document[0] != '{' && document[0] != '[')) {
    FUZZ_CHECK(error.message() == document, "a plain body must be the message as received");
  } else if (decoded.ok()) {
    FUZZ_CHECK(error.message() == util::GenericText(*decoded),
               "a JSON body must be its generic text");
  }
  base::Error described = util::GetErrorObjFromReaderWithDescription("desc", document);
  FUZZ_CHECK(described.message() == "desc: " + error.message(),
             "the description must only prefix the message");
  return 0;
}
