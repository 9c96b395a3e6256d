#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "host/gob.h"
#include "host_peer.h"

// Every operator new of the host tests goes through here, so that an AllocationMeter can
// count what the code under test allocates: a block carries its size and its meter's tag
// in front (16 bytes, which keeps malloc's alignment).
namespace {
constexpr size_t kBlockHeader = 16;
}  // namespace

// The meter is told before the memory is requested, and the tag it returns travels with the block
// until the block is freed.
void* operator new(std::size_t size) {
  uint64_t tag = host_test::AllocationMeter::Allocated(size);
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (block == nullptr) throw std::bad_alloc();
  // The size goes first and the tag directly behind it; operator delete reads them back in the
  // same layout.
  std::memcpy(block, &size, sizeof size);
  std::memcpy(block + sizeof size, &tag, sizeof tag);
  // The caller gets the address behind the header, so the block can only be released by the
  // operator delete below, which steps back by the same 16 bytes.
  return block + kBlockHeader;
}

// Deleting a null pointer is allowed and must not touch a header. For others, the meter gets back
// the very size and tag recorded at allocation.
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kBlockHeader;
  size_t size = 0;
  uint64_t tag = 0;
  std::memcpy(&size, block, sizeof size);
  std::memcpy(&tag, block + sizeof size, sizeof tag);
  host_test::AllocationMeter::Freed(size, tag);
  std::free(block);
}

// The header already holds the size, so the one passed in is not needed and both forms take the
// same path.
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using host::GobDecoder;
using host::GobEncoder;
using host::GobKind;
using host::GobStringSource;
using host::GobType;
using host::GobTypeSet;
using host::GobValue;
using host_test::AllocationMeter;
using host_test::ArrayDef;
using host_test::Bytes;
using host_test::MapDef;
using host_test::RepeatedLongField;
using host_test::SliceDef;
using host_test::StructDef;

// Writes a blank after every byte, the last one too, which is why the expected strings in these
// tests end with a blank.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    out += fmt::format("{:02x} ", static_cast<unsigned char>(c));
  }
  return out;
}

// The member types must stay in front of point, whose initialiser uses it.
struct PointFixture {
  GobTypeSet types;
  const GobType& point = types.Struct("Point", {{"X", &GobType::Int()}, {"Y", &GobType::Int()}});
};

// The worked example of Go's package documentation, byte for byte.
TEST(GobTest, EncodesAndDecodesTheDocumentedExample) {
  PointFixture f;
  const std::string definition =
      "1f ff 81 03 01 01 05 50 6f 69 6e 74 01 ff 82 00 01 02 01 01 58 01 04 00 01 01 59 01 "
      "04 00 00 00 ";
  // The 22 of X appears as 2c and the 33 of Y as 42, because a non-negative integer is sent
  // doubled: 44 is 0x2c and 66 is 0x42.
  const std::string value = "07 ff 82 01 2c 01 42 00 ";
  GobValue p = GobValue::Struct({{"X", GobValue::Int(22)}, {"Y", GobValue::Int(33)}});

  GobEncoder enc;
  auto first = enc.Encode(f.point, p);
  auto second = enc.Encode(f.point, p);
  auto three = enc.Encode(GobType::Int(), GobValue::Int(3));
  ASSERT_TRUE(first && second && three);
  EXPECT_EQ(Hex(*first), definition + value);
  EXPECT_EQ(Hex(*second), value) << "a type is defined once per stream";
  // Outside a struct the value follows a zero byte: three bytes come after the length, namely the
  // type id, 00, and 3 doubled to 06.
  EXPECT_EQ(Hex(*three), "03 04 00 06 ");

  // Joined in the order of encoding, since the second Point relies on the definition sent with the
  // first.
  std::string stream = *first + *second + *three;
  GobStringSource source(stream);
  GobDecoder dec(source);
  auto m = dec.Next();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type->name, "Point");
  EXPECT_EQ(m->value, p);
  auto again = dec.Decode(f.point);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, p);
  auto n = dec.Decode(GobType::Int());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->AsInt(), 3);
  // Running out of input between two messages is the regular end and reads "EOF"; a cut inside a
  // message gives other errors.
  auto end = dec.Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
}

// Single values: their wire bytes (after the length, id and singleton delta) and back.
TEST(GobTest, ScalarEncodingsRoundTrip) {
  struct Case {
    const GobType& type;
    GobValue value;
    std::string hex;
  };
  // Up to 127 a number is a single byte; above that a count byte comes first, so 256 is fe 01 00.
  // For -129 the lowest bit marks the sign: 128 doubled plus 1 is 257, hence fe 01 01. Floats are
  // sent with their bytes reversed, which leaves just 31 40 of 17.0. Strings with a zero byte are
  // built with an explicit length, or they would end there.
  const Case cases[] = {
      {GobType::Uint(), GobValue::Uint(0), "00 "},
      {GobType::Uint(), GobValue::Uint(7), "07 "},
      {GobType::Uint(), GobValue::Uint(127), "7f "},
      {GobType::Uint(), GobValue::Uint(128), "ff 80 "},
      {GobType::Uint(), GobValue::Uint(256), "fe 01 00 "},
      {GobType::Uint(), GobValue::Uint(UINT64_MAX), "f8 ff ff ff ff ff ff ff ff "},
      {GobType::Int(), GobValue::Int(-1), "01 "},
      {GobType::Int(), GobValue::Int(-129), "fe 01 01 "},
      {GobType::Int(), GobValue::Int(INT64_MAX), "f8 ff ff ff ff ff ff ff fe "},
      {GobType::Int(), GobValue::Int(INT64_MIN), "f8 ff ff ff ff ff ff ff ff "},
      {GobType::Float(), GobValue::Float(17.0), "fe 31 40 "},
      {GobType::Float(), GobValue::Float(-0.0), "ff 80 "},
      {GobType::Bool(), GobValue::Bool(false), "00 "},
      {GobType::Bool(), GobValue::Bool(true), "01 "},
      {GobType::String(), GobValue::String(std::string("a\0\xc3\xbc", 4)), "04 61 00 c3 bc "},
      {GobType::Bytes(), GobValue::Bytes(std::string("\xff\x00", 2)), "02 ff 00 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.DebugString());
    GobEncoder enc;
    auto bytes = enc.Encode(c.type, c.value);
    ASSERT_TRUE(bytes);
    // (length) (type id) 00 (value)
    EXPECT_EQ(Hex(bytes->substr(3)), c.hex);
    GobStringSource source(*bytes);
    GobDecoder dec(source);
    auto back = dec.Decode(c.type);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value);
    // Since -0.0 equals 0.0, the comparison above can't see a lost sign; the sign bit is checked
    // apart.
    if (c.type.kind == GobKind::kFloat) {
      EXPECT_EQ(std::signbit(back->AsFloat()), std::signbit(c.value.AsFloat()));
    }
  }
}

// Go sends an outer type's definition before those of the types inside it, so a decoder
// meets forward references; and definitions go out once, only for types not yet sent.
TEST(GobTest, DefinitionsGoOutOnceOuterFirst) {
  // Outer uses Inner both directly and through the list, so a definition sent per use instead of
  // per type would show up as an extra message.
  GobTypeSet types;
  const GobType& inner = types.Struct("Inner", {{"A", &GobType::Int()}});
  const GobType& list = types.Slice(inner);
  const GobType& outer = types.Struct("Outer", {{"In", &inner}, {"List", &list}});
  GobValue in = GobValue::Struct({{"A", GobValue::Int(5)}});
  GobValue out = GobValue::Struct({{"In", in}, {"List", GobValue::Slice({in, in})}});

  GobEncoder enc;
  auto first = enc.Encode(outer, out);
  auto second = enc.Encode(list, GobValue::Slice({in}));
  ASSERT_TRUE(first && second);
  // Three definitions, ids 65 (Outer), 66 (Inner), 67 ([]Inner), then the value; later
  // only the value. (Every message here is shorter than 128 bytes and every id above 63,
  // so the length is one byte and the id two.)
  auto ids = [](std::string_view stream) {
    std::vector<int64_t> found;
    // The first byte of a message is its length, so one more than that leads to the next message.
    for (size_t pos = 0; pos < stream.size(); pos += 1 + static_cast<size_t>(stream[pos])) {
      // The id's first byte only says that one byte follows; the second holds the number.
      auto u = static_cast<unsigned char>(stream[pos + 2]);
      // An odd byte is a negative id, which marks a definition: 0x81 is 129, giving -64 - 1 = -65,
      // while 0x82 is 130 and gives 65, a value of that type.
      found.push_back((u & 1) != 0 ? -static_cast<int64_t>(u >> 1) - 1 : u >> 1);
    }
    return found;
  };
  EXPECT_EQ(ids(*first), (std::vector<int64_t>{-65, -66, -67, 65}));
  // The list type went out as part of Outer, so encoding it on its own sends only a value under id
  // 67.
  EXPECT_EQ(ids(*second), (std::vector<int64_t>{67}));

  std::string stream = *first + *second;
  GobStringSource source(stream);
  GobDecoder dec(source);
  auto a = dec.Decode(outer);
  auto b = dec.Decode(list);
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  EXPECT_EQ(*a, out);
  EXPECT_EQ(b->items().size(), 1u);
}

TEST(GobTest, EncoderRejectsValuesThatDoNotFitAndChangesNothing) {
  GobTypeSet types;
  const GobType& pair = types.Array(GobType::Int(), 2);
  const GobType& point = types.Struct("Point", {{"X", &GobType::Int()}, {"P", &pair}});
  // A struct whose field has a null type; the encoder has to report it by name and not follow the
  // pointer.
  GobType& unfinished = types.Struct("Unfinished", {{"X", nullptr}});
  struct Case {
    const GobType& type;
    GobValue value;
    std::string error;
  };
  const Case cases[] = {
      {point, GobValue::Int(1), "does not fit"},
      {point, GobValue::Struct({{"Z", GobValue::Int(1)}}), "has no field Z"},
      {point, GobValue::Struct({{"X", GobValue::Uint(1)}}), "does not fit"},
      {point, GobValue::Struct({{"P", GobValue::Array({GobValue::Int(1)})}}), "array of 1"},
      {unfinished, GobValue::Struct({}), "has no type"},
  };
  // One encoder serves all the cases, so anything that a failed call left behind would spoil the
  // successful one at the end.
  GobEncoder enc;
  for (const Case& c : cases) {
    auto bytes = enc.Encode(c.type, c.value);
    ASSERT_FALSE(bytes) << c.value.DebugString();
    EXPECT_NE(bytes.error().message().find(c.error), std::string::npos) << bytes.error().message();
  }
  // The failures sent nothing, so the definitions are still owed.
  auto ok = enc.Encode(point, GobValue::Struct({{"X", GobValue::Int(1)}}));
  ASSERT_TRUE(ok);
  GobStringSource source(*ok);
  GobDecoder dec(source);
  // This decoder starts fresh: had the encoder counted the definitions as sent during a failed
  // call, the type id would be unknown here.
  EXPECT_TRUE(dec.Decode(point));
}

// A value may give its fields in any order and leave any out: what goes out follows the
// type's order, the same bytes as for the fields in that order, and a field the type lacks
// is refused wherever it stands.
TEST(GobTest, StructFieldsGoOutInTheTypesOrderWhateverTheValuesOrder) {
  GobTypeSet types;
  const GobType& inner = types.Struct("Inner", {{"A", &GobType::Int()}});
  const GobType& t = types.Struct(
      "T",
      {{"A", &GobType::Int()}, {"B", &GobType::String()}, {"C", &inner}, {"D", &GobType::Bool()}});
  const std::vector<std::string> order{"A", "B", "C", "D"};
  auto field = [](const std::string& name) -> host::GobField {
    if (name == "A") return {"A", GobValue::Int(-7)};
    if (name == "B") return {"B", GobValue::String("b")};
    if (name == "C") return {"C", GobValue::Struct({{"A", GobValue::Int(1)}})};
    if (name == "D") return {"D", GobValue::Bool(true)};
    return {"Z", GobValue::Int(1)};
  };
  auto value = [&](const std::vector<std::string>& names) {
    std::vector<host::GobField> fields;
    for (const std::string& name : names)
      fields.push_back(field(name));
    return GobValue::Struct(std::move(fields));
  };
  const std::vector<std::string> cases[] = {
      {"D", "C", "B", "A"}, {"B", "D"}, {"C", "A", "D"}, {"A", "C", "B"}, {"D"}, {},
  };
  for (const auto& names : cases) {
    SCOPED_TRACE(::testing::PrintToString(names));
    std::vector<std::string> in_order;
    for (const std::string& name : order) {
      if (std::find(names.begin(), names.end(), name) != names.end()) in_order.push_back(name);
    }
    auto want = GobEncoder().Encode(t, value(in_order));
    auto got = GobEncoder().Encode(t, value(names));
    ASSERT_TRUE(want && got) << (got ? want.error().message() : got.error().message());
    EXPECT_EQ(Hex(*got), Hex(*want));
    GobStringSource source(*got);
    GobDecoder dec(source);
    auto back = dec.Decode(t);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, value(in_order));

    for (size_t at = 0; at <= names.size(); ++at) {
      std::vector<std::string> with_unknown = names;
      with_unknown.insert(with_unknown.begin() + static_cast<std::ptrdiff_t>(at), "Z");
      auto refused = GobEncoder().Encode(t, value(with_unknown));
      ASSERT_FALSE(refused) << at;
      EXPECT_EQ(refused.error().message(), "gob: type T has no field Z");
    }
  }
}

// Encoding into a buffer appends the messages to what it holds; a failure, also one found
// after the definitions were written, leaves it as it was.
TEST(GobTest, EncodingIntoABufferAppendsOrLeavesItAsItWas) {
  PointFixture f;
  GobValue p = GobValue::Struct({{"X", GobValue::Int(22)}, {"Y", GobValue::Int(33)}});
  GobEncoder enc;
  std::string out = "kept";
  auto bad = enc.Encode(f.point, GobValue::Struct({{"X", GobValue::String("no")}}), out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(out, "kept");
  ASSERT_TRUE(enc.Encode(f.point, p, out));
  ASSERT_TRUE(enc.Encode(f.point, p, out));
  EXPECT_EQ(out, "kept" + *GobEncoder().Encode(f.point, p) + *enc.Encode(f.point, p));
}

TEST(GobTest, DecodeChecksTheExpectedTypeAndKeepsTheStreamUsable) {
  GobTypeSet types;
  const GobType& wide = types.Struct(
      "Wide", {{"A", &GobType::Int()}, {"Extra", &GobType::String()}, {"B", &GobType::String()}});
  const GobType& narrow = types.Struct("Narrow", {{"B", &GobType::String()}});
  const GobType& other = types.Struct("Other", {{"C", &GobType::String()}});
  // Shares the field name A with the wide type but not its kind, so matching by name alone is not
  // enough.
  const GobType& unsigned_a = types.Struct("UnsignedA", {{"A", &GobType::Uint()}});
  GobValue wide_value = GobValue::Struct({{"A", GobValue::Int(1)},
                                          {"Extra", GobValue::String("dropped")},
                                          {"B", GobValue::String("kept")}});
  GobEncoder enc;
  std::string stream;
  // Five messages for five reads: one generic, one narrowed to fewer fields, and three that ask
  // for a type that doesn't fit.
  for (int i = 0; i < 5; ++i)
    stream += *enc.Encode(wide, wide_value);
  stream += *enc.Encode(GobType::Int(), GobValue::Int(5));
  GobStringSource source(stream);
  GobDecoder dec(source);

  auto generic = dec.Next();  // keeps every field
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->value, wide_value);
  auto projected = dec.Decode(narrow);  // drops what the caller does not know
  ASSERT_TRUE(projected);
  EXPECT_EQ(*projected, GobValue::Struct({{"B", GobValue::String("kept")}}));
  // The three mismatches are a struct with no field in common, a field of another kind, and no
  // struct at all.
  for (const GobType* mismatch : {&other, &unsigned_a, &GobType::Int()}) {
    auto bad = dec.Decode(*mismatch);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("gob: type mismatch"), std::string::npos)
        << bad.error().message();
    // A mismatch uses up its message but does not break the stream, so the next call starts at the
    // following message.
    EXPECT_FALSE(dec.failed());
  }
  auto last = dec.Decode(GobType::Int());
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->AsInt(), 5);
}

// Broken and hostile streams end in an error: no crash, no hang, no allocation beyond
// what arrived.
TEST(GobTest, RejectsBrokenStreams) {
  // A well-formed message to put behind a bad definition. With input still to come, the expected
  // error can only be about the definition and not about the stream ending.
  const Bytes int5 = Bytes{}.I(2).U(0).I(5).Message();
  const Bytes strings_def = SliceDef(65, 6);
  // A type nested 150 deep: 65 = []65, and a value that uses the nesting.
  Bytes deep_value = Bytes{}.I(65).U(0);
  // Each count of 1 opens another list inside the list before it, and the final 0 closes the
  // innermost one as empty.
  for (int i = 0; i < 150; ++i)
    deep_value.U(1);
  deep_value.U(0);
  // A chain of 150 slice types, each of the next.
  Bytes chain;
  // Defines 150 slice types with ids 65 to 214, each holding the next id; 215 then holds integers.
  // The value sent is just an empty list, so it is the depth of the types that must be caught, not
  // that of the value.
  for (int64_t id = 65; id < 215; ++id)
    chain.Raw(SliceDef(id, id + 1).s);
  chain.Raw(SliceDef(215, 2).s).Raw(Bytes{}.I(65).U(0).U(0).Message().s);
  const Bytes two_kinds =
      Bytes{}.I(-65).U(2).U(1).U(0).U(1).I(6).U(0).U(2).U(1).U(0).U(0).U(0).Message();

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The error is a fragment that the message must contain. The two length cases announce far more
  // than they deliver and must be refused on the number itself; (16u << 20) + 1 is one byte above
  // 16 MiB. The zero length is built as std::string(1, '\0') because the literal would give an
  // empty string.
  const Case cases[] = {
      {"empty stream", "", "EOF"},
      {"huge length", Bytes{}.U(UINT64_MAX).s + "\x04", "exceeds the limit"},
      {"length beyond the limit", Bytes{}.U((16u << 20) + 1).s, "exceeds the limit"},
      {"bad length prefix", "\x80\x01", "invalid message length"},
      {"zero length", std::string(1, '\0'), "empty message"},
      {"length longer than the stream", Bytes{}.U(9).Raw("\x04\x00\x02").s, "unexpected EOF"},
      {"truncated length", "\xfe\x01", "unexpected EOF"},
      {"truncated value", Bytes{}.I(2).U(0).Message().s, "truncated message"},
      {"truncated integer", Bytes{}.I(2).U(0).Raw("\xfe\x01").Message().s, "truncated message"},
      {"extra data", Bytes{}.I(2).U(0).I(5).U(7).Message().s, "extra data"},
      {"singleton delta", Bytes{}.I(2).U(1).I(5).Message().s, "non-zero delta"},
      {"unknown type id", Bytes{}.I(65).U(0).Message().s, "unknown type id 65"},
      {"type id zero", Bytes{}.I(0).U(0).Message().s, "unknown type id 0"},
      {"string longer than the message", Bytes{}.I(6).U(0).U(1000).Raw("abc").Message().s,
       "exceeds the 3 bytes left"},
      {"slice count beyond the message",
       strings_def.s + Bytes{}.I(65).U(0).U(UINT64_MAX).Message().s, "exceeds"},
      {"array of the wrong length",
       ArrayDef(65, 2, 3).s + Bytes{}.I(65).U(0).U(2).I(1).I(2).Message().s, "array of 2"},
      {"field out of range",
       Bytes{}.I(-65).U(3).U(1).U(0).U(1).U(1).U(1).Str("X").U(1).I(2).U(0).U(0).U(0).Message().s +
           Bytes{}.I(65).U(2).I(1).U(0).Message().s,
       "field number out of range"},
      {"redefined predefined id", SliceDef(6, 2).s + int5.s, "duplicate type"},
      {"redefined user id", strings_def.s + strings_def.s + int5.s, "duplicate type"},
      {"definition with two kinds", two_kinds.s + int5.s, "exactly one kind"},
      {"definition with no kind", Bytes{}.I(-65).U(0).Message().s + int5.s, "exactly one kind"},
      {"element id zero", SliceDef(65, 0).s + int5.s, "bad element type id"},
      {"negative array length", ArrayDef(65, 2, -1).s + int5.s, "negative array length"},
      {"array holding itself", ArrayDef(65, 65, 1).s + Bytes{}.I(65).U(0).U(1).U(1).Message().s,
       "contains itself"},
      {"arrays holding each other",
       ArrayDef(65, 66, 1).s + ArrayDef(66, 65, 1).s + Bytes{}.I(65).U(0).U(1).Message().s,
       "contains itself"},
      {"arrays holding each other inside an array",
       ArrayDef(65, 66, 1).s + ArrayDef(66, 67, 1).s + ArrayDef(67, 66, 1).s +
           Bytes{}.I(65).U(0).U(1).Message().s,
       "contains itself"},
      {"value nested too deep", SliceDef(65, 65).s + deep_value.Message().s, "nested deeper"},
      {"types nested too deep", chain.s, "types nested deeper"},
      {"interface value", Bytes{}.I(8).U(0).U(0).Message().s, "interface values"},
      {"complex value", Bytes{}.I(7).U(0).U(0).U(0).Message().s, "complex numbers"},
      {"marshalling type",
       Bytes{}.I(-65).U(5).U(1).U(1).Str("time.Time").U(0).U(0).U(0).Message().s +
           Bytes{}.I(65).U(0).Str("x").Message().s,
       "own marshalling"},
      {"definition without value", strings_def.s, "unexpected EOF"},
      {"broken definition", Bytes{}.I(-65).U(9).Message().s, "field number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GobStringSource source(c.bytes);
    GobDecoder dec(source);
    auto m = dec.Next();
    ASSERT_FALSE(m) << m->value.DebugString();
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
    // After a broken message the start of the next one is unknown, so the decoder stays failed and
    // repeats its first error.
    EXPECT_TRUE(dec.failed());
    auto again = dec.Next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), m.error().message()) << "errors are sticky";
  }
}

// A slow source that hands out one byte at a time: framing must not depend on reads
// returning whole messages.
TEST(GobTest, DecodesFromAByteAtATime) {
  class Trickle final : public host::GobSource {
   public:
    explicit Trickle(std::string bytes) : bytes_(std::move(bytes)) {}
    base::Result<size_t> Read(char* data, size_t size) override {
      // A count of zero tells the decoder that the stream has ended, so it must not be returned
      // while bytes are left.
      if (pos_ == bytes_.size() || size == 0) return size_t{0};
      data[0] = bytes_[pos_++];
      return size_t{1};
    }

   private:
    std::string bytes_;
    size_t pos_ = 0;
  };
  PointFixture f;
  GobEncoder enc;
  // Only X is set. The decoded value has to equal this one, so the missing Y must stay missing and
  // not come back as zero.
  GobValue p = GobValue::Struct({{"X", GobValue::Int(-300)}});
  std::string bytes = *enc.Encode(f.point, p);
  // The second message shows that the decoder also finds the boundary between two messages when
  // bytes trickle in.
  bytes += *enc.Encode(f.point, p);
  Trickle source(bytes);
  GobDecoder dec(source);
  for (int i = 0; i < 2; ++i) {
    auto v = dec.Decode(f.point);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, p);
  }
}

TEST(GobTest, ReadErrorsOfTheSourceArePassedOn) {
  // Fails on the first read; the text must arrive as it is, without the "gob:" prefix of the
  // decoder's own errors.
  class Failing final : public host::GobSource {
   public:
    base::Result<size_t> Read(char*, size_t) override {
      return base::Error("read tcp: connection reset by peer");
    }
  };
  Failing source;
  GobDecoder dec(source);
  auto m = dec.Next();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "read tcp: connection reset by peer");
}

TEST(GobTest, SmallMessageLimit) {
  GobEncoder enc;
  std::string bytes = *enc.Encode(GobType::String(), GobValue::String(std::string(100, 'x')));
  GobStringSource source(bytes);
  // The limit covers what follows the length prefix: one byte of type id, one zero byte, one byte
  // for the string's length and 100 characters make 103, above 64.
  GobDecoder dec(source, 64);
  auto m = dec.Next();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "gob: message of 103 bytes exceeds the limit of 64 bytes");
}

// Arrays of arrays down to the depth limit: one level more on each value of one stream (the
// types of the earlier values already known, only the new outer type defined), and all
// levels defined at once on a fresh stream. One level more is too deep.
TEST(GobTest, NestedArraysDecodeDownToTheDepthLimit) {
  constexpr auto kLimit = static_cast<size_t>(GobDecoder::kMaxDepth);
  GobTypeSet set;
  std::vector<const GobType*> types{&GobType::Bool()};
  std::vector<GobValue> values{GobValue::Bool(true)};
  // Index and depth match in both lists: entry 0 is the bare bool, entry n is n arrays around it.
  // The pointers kept in types require that the set doesn't move a type when it grows.
  for (size_t level = 1; level <= kLimit; ++level) {
    types.push_back(&set.Array(*types.back(), 1));
    values.push_back(GobValue::Array({values.back()}));
  }
  // The bool counts as a level of its own. With a limit of 4, three arrays around it would still
  // be allowed.
  const size_t deepest = kLimit - 1;  // arrays around the bool: kMaxDepth values in all

  // Shared by all levels, so each message brings just one new definition and the decoder must
  // judge the depth over types it already knows.
  GobEncoder enc;
  std::string stream;
  for (size_t level = 1; level <= deepest; ++level)
    stream += *enc.Encode(*types[level], values[level]);
  GobStringSource source(stream);
  GobDecoder dec(source);
  for (size_t level = 1; level <= deepest; ++level) {
    auto m = dec.Next();
    ASSERT_TRUE(m) << level << " levels: " << m.error().message();
    EXPECT_EQ(m->value, values[level]);
  }

  // A new encoder sends all the definitions with a single value, once at the limit and once a
  // level beyond it.
  for (size_t level : {deepest, deepest + 1}) {
    GobEncoder fresh;
    std::string at_once = *fresh.Encode(*types[level], values[level]);
    GobStringSource at_once_source(at_once);
    GobDecoder at_once_dec(at_once_source);
    auto m = at_once_dec.Next();
    if (level == deepest) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->value, values[level]);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(),
                fmt::format("gob: values nested deeper than {}", GobDecoder::kMaxDepth));
    }
  }
}

// A struct type with a 60 KB field name and 40,000 values that each set the field: 180 KB
// on the wire. Every value must share the name with the type instead of carrying a copy,
// or the decoder builds gigabytes.
TEST(GobTest, RepeatedLongFieldNamesCostMemoryInProportionToTheBytes) {
  // With a copy of the name in each value, 40,000 times 60,000 bytes would come to 2.4 GB.
  const size_t count = 40000;
  const std::string stream = RepeatedLongField(65, 60000, count);
  // The value itself, the transient copies of growing and fitting its lists, and the
  // decoder's buffers and types.
  const size_t cap = 2 * GobDecoder::kFootprintPerByte * stream.size() + (2u << 20);
  GobStringSource source(stream);
  GobDecoder dec(source);
  // Declared outside the metered block so that the result outlives it, and preset to an error so
  // that an aborted decode is not taken for a success.
  base::Result<host::GobMessage> m = base::Error("not decoded");
  bool exceeded = false;
  {
    // Counts only within this block; building the stream before it and the checks after it stay
    // out of the sum.
    AllocationMeter meter(cap);
    // An allocation failure may cut the decode short. It is swallowed here, and the flag read
    // below tells whether the cap was the cause.
    try {
      m = dec.Next();
    } catch (const std::bad_alloc&) {
    }
    exceeded = meter.exceeded();
  }
  ASSERT_FALSE(exceeded) << "decoding " << stream.size() << " bytes took more than " << cap
                         << " bytes";
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->value.items().size(), count);
  const std::string name(60000, 'N');
  EXPECT_TRUE(m->value.items().back().Find(name)->AsBool());
  // The finished value is held to the tighter bound, without the doubling and the extra 2 MiB
  // granted to the work of decoding.
  EXPECT_LE(m->value.Footprint(), GobDecoder::kFootprintPerByte * dec.consumed());
}

// The bound that the decoder states, on the shapes that build the most per byte: tiny
// values in long lists, maps and structs, whose lists must not keep the room they grew.
TEST(GobTest, DecodedValuesStayWithinTheStatedFootprint) {
  const size_t n = 1000;
  // Joins copies of one encoded element into the body of a list, map or struct.
  auto repeat = [](size_t times, const Bytes& one) {
    Bytes out;
    for (size_t i = 0; i < times; ++i)
      out.Raw(one.s);
    return out;
  };
  // The struct needs a thousand distinct names, F0 to F999, each for a bool.
  std::vector<std::pair<std::string, int64_t>> many_fields;
  for (size_t i = 0; i < n; ++i)
    many_fields.emplace_back("F" + std::to_string(i), 1);
  struct Case {
    std::string name;
    std::string stream;
    // The container counts as well. The map has 1000 keys and 1000 values plus itself, which makes
    // 2n + 1 = 2001; the list of one-field structs reaches the same number with 1000 structs and
    // their 1000 bools.
    size_t nodes;  // values built
  };
  const Case cases[] = {
      {"bools",
       SliceDef(65, 1).s + Bytes{}.I(65).U(0).U(n).Raw(repeat(n, Bytes{}.U(1)).s).Message().s,
       n + 1},
      {"empty strings",
       SliceDef(65, 6).s + Bytes{}.I(65).U(0).U(n).Raw(repeat(n, Bytes{}.U(0)).s).Message().s,
       n + 1},
      {"map of bools",
       MapDef(65, 1, 1).s + Bytes{}.I(65).U(0).U(n).Raw(repeat(n, Bytes{}.U(1).U(0)).s).Message().s,
       2 * n + 1},
      {"empty structs",
       SliceDef(65, 66).s + StructDef(66, {}).s +
           Bytes{}.I(65).U(0).U(n).Raw(repeat(n, Bytes{}.U(0)).s).Message().s,
       n + 1},
      {"one-field structs", RepeatedLongField(65, 1, n), 2 * n + 1},
      {"a struct of many fields",
       StructDef(65, many_fields).s +
           Bytes{}.I(65).Raw(repeat(n, Bytes{}.U(1).U(1)).s).U(0).Message().s,
       n + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GobStringSource source(c.stream);
    GobDecoder dec(source);
    auto m = dec.Next();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_LE(m->value.Footprint(), GobDecoder::kFootprintPerByte * dec.consumed());
    // The lower bound keeps the check above meaningful: a Footprint that forgot the nested values
    // would pass the upper one with ease.
    EXPECT_GE(m->value.Footprint(), c.nodes * sizeof(GobValue));
  }
}

}  // namespace
