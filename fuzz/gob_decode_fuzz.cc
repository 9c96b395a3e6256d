// The gob stream that the host sends: decoding never crashes, costs memory in proportion to
// the bytes, and whatever decodes comes back the same through our own encoder.
#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "fuzz.h"
#include "host/gob.h"

namespace {

constexpr int kMostMessages = 32;

// value with the struct fields left out that a sender may as well leave out: zero values
// other than structs and arrays (an absent field is the zero value, so a hostile stream may
// send an empty map that Go and our encoder would not); floats as their bits.
host::GobValue normalized(const host::GobValue& value) {
  switch (value.kind()) {
    case host::GobKind::kSlice:
    case host::GobKind::kArray: {
      std::vector<host::GobValue> items;
      for (const auto& item : value.items())
        items.push_back(normalized(item));
      return value.kind() == host::GobKind::kSlice ? host::GobValue::Slice(std::move(items))
                                                   : host::GobValue::Array(std::move(items));
    }
    case host::GobKind::kMap: {
      std::vector<host::GobEntry> entries;
      for (const auto& entry : value.entries())
        entries.push_back({normalized(entry.key), normalized(entry.value)});
      return host::GobValue::Map(std::move(entries));
    }
    case host::GobKind::kStruct: {
      std::vector<host::GobField> fields;
      for (const auto& field : value.fields()) {
        const auto kind = field.value.kind();
        if (field.value.IsZero() && kind != host::GobKind::kStruct &&
            kind != host::GobKind::kArray) {
          continue;
        }
        fields.push_back({field.name, normalized(field.value)});
      }
      return host::GobValue::Struct(std::move(fields));
    }
    case host::GobKind::kFloat:
      // Compared by their bits, which gob carries unchanged: a NaN is no NaN's equal.
      return host::GobValue::Uint(std::bit_cast<uint64_t>(value.AsFloat()));
    default:
      return value;
  }
}

// Encodes value as type on a fresh stream and decodes it again.
void roundTrip(const host::GobType& type, const host::GobValue& value) {
  host::GobEncoder encoder;
  auto bytes = encoder.Encode(type, value);
  FUZZ_CHECK(bytes.ok(), "a decoded value does not encode as its own type: " +
                             (bytes.ok() ? std::string() : bytes.error().message()));
  host::GobStringSource source(*bytes);
  host::GobDecoder decoder(source);
  auto again = decoder.Next();
  FUZZ_CHECK(again.ok(), "our own encoding does not decode: " +
                             (again.ok() ? std::string() : again.error().message()));
  FUZZ_CHECK(normalized(again->value) == normalized(value),
             "the value came back as " + again->value.DebugString() + " instead of " +
                 value.DebugString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::GobStringSource source(fuzz::Text(data, size));
  host::GobDecoder decoder(source);
  for (int i = 0; i < kMostMessages; ++i) {
    const uint64_t before = decoder.consumed();
    auto message = decoder.Next();
    if (!message.ok()) break;
    const uint64_t read = decoder.consumed() - before;
    FUZZ_CHECK(message->value.Footprint() <= host::GobDecoder::kFootprintPerByte * read,
               std::to_string(read) + " bytes built " + std::to_string(message->value.Footprint()) +
                   " bytes of values");
    roundTrip(*message->type, message->value);
  }
  return 0;
}
