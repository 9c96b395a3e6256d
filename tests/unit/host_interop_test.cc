// The codec against Go's encoding/gob: every case is encoded by us and decoded by Go,
// and encoded by Go and decoded by us, through gobpeer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/gob.h"
#include "host_peer.h"

namespace {

using host::GobDecoder;
using host::GobEncoder;
using host::GobStringSource;
using host::GobType;
using host::GobTypeSet;
using host::GobValue;
using host_test::Canonical;
using host_test::RunPeer;

// Builds a table of named gob streams, each a list of typed values, and plays it against a Go peer
// in both directions. Cases fills the table once, and the first two tests walk it: one encodes a
// case and hands the bytes to the peer, the other asks the peer for its stream and decodes it. The
// case names are also the peer's arguments, so names, values and their order must agree on both
// sides. The later tests read streams whose shape needs its own checks: fields unknown to the
// reader, arrays nested across values, and a directory of seed files.
GobValue S(std::string s) {
  return GobValue::String(std::move(s));
}
GobValue I(int64_t i) {
  return GobValue::Int(i);
}
// An empty list gives an empty slice, not a missing value; the singletons case relies on this for
// its zero-length entry.
GobValue Strings(std::vector<std::string> lines) {
  std::vector<GobValue> items;
  // The non-const reference lets each string be moved out of the by-value parameter instead of
  // copied.
  for (auto& l : lines)
    items.push_back(S(std::move(l)));
  return GobValue::Slice(std::move(items));
}

// One value of a stream with the type it is encoded or decoded as. The type is borrowed: it
// belongs to a GobTypeSet or is one of the built-in types, and must outlive this struct.
struct Typed {
  const GobType* type;
  GobValue value;
};

// The same values as gobpeer's cases, described independently on this side.
class Cases {
 public:
  // Types are built from the inside out, since a struct's field list takes pointers to types that
  // already exist. Order matters within a case, because its values form one stream, but not
  // between cases.
  Cases() {
    const GobType& str = GobType::String();
    const GobType& num = GobType::Int();
    const GobType& strings = set_.Slice(str);
    const GobType& options = set_.Map(str, str);

    const GobType& version =
        set_.Struct("VersionType", {{"Major", &num}, {"Minor", &num}, {"Build", &num}});
    const GobType& usage = set_.Struct("Usage", {{"Usage", &str}, {"Options", &options}});
    const GobType& command = set_.Struct(
        "Command", {{"Name", &str}, {"Alias", &str}, {"HelpText", &str}, {"UsageDetails", &usage}});
    // Kept in a member, like the value below, because the test for unknown fields decodes another
    // stream as this type and compares with this value.
    metadata_type_ =
        &set_.Struct("PluginMetadata",
                     {{"Name", &str}, {"Version", &version}, {"Commands", &set_.Slice(command)}});
    // The three commands differ in what they leave out: the first is full, "bare" has a name
    // alone, and "status" spells out an empty alias and an empty map. The option key is split into
    // two literals because a hex escape takes in following hex digits, so the "c" of "code" would
    // join \xaf. The explicit length 18 keeps the text after the NUL: 10 bytes, the NUL, then 7.
    metadata_ = GobValue::Struct(
        {{"Name", S("tarnwick")},
         {"Version", GobValue::Struct({{"Major", I(1)}, {"Minor", I(1)}, {"Build", I(0)}})},
         {"Commands",
          GobValue::Slice(
              {GobValue::Struct(
                   {{"Name", S("mode")},
                    {"Alias", S("m")},
                    {"HelpText", S("Show or switch the mode")},
                    {"UsageDetails",
                     GobValue::Struct(
                         {{"Usage", S("cf mode APP [normal|dev]")},
                          {"Options", GobValue::Map({{S("f"), S("force")},
                                                     {S("log-level"), S("Set the log level")},
                                                     {S("\xc3\xbcn\xc3\xaf"
                                                        "code"),
                                                      S(std::string("text with \0 inside", 18))},
                                                     {S("empty-help"), S("")}})}})}}),
               GobValue::Struct({{"Name", S("bare")}}),
               GobValue::Struct(
                   {{"Name", S("status")},
                    {"Alias", S("")},
                    {"HelpText", S("Show the status")},
                    {"UsageDetails", GobValue::Struct({{"Usage", S("cf status APP")},
                                                       {"Options", GobValue::Map({})}})}})})}});
    add("metadata", {{metadata_type_, metadata_}});

    add("point", {{&set_.Struct("Point", {{"X", &num}, {"Y", &num}}),
                   GobValue::Struct({{"X", I(22)}, {"Y", I(33)}})}});

    const GobType& u = GobType::Uint();
    const GobType& f = GobType::Float();
    const GobType& b = GobType::Bool();
    const GobType& scalars = set_.Struct("Scalars", {{"T", &b},
                                                     {"F", &b},
                                                     {"Small", &num},
                                                     {"Big", &num},
                                                     {"Min", &num},
                                                     {"Neg", &num},
                                                     {"U", &u},
                                                     {"UMax", &u},
                                                     {"Real", &f},
                                                     {"NegReal", &f},
                                                     {"Text", &str},
                                                     {"Empty", &str},
                                                     {"Raw", &GobType::Bytes()},
                                                     {"Zero", &num},
                                                     {"Unsigned", &u}});
    // The numbers sit at encoding edges. Gob holds an unsigned number below 128 in one byte, so
    // 128 is the first that needs a length byte. A negative integer is complemented, shifted left
    // and given a low bit of 1: -1 becomes 1, -129 becomes 257, and INT64_MIN becomes UINT64_MAX.
    // 17 has a short mantissa, while -0.1 fills its own. Text is 17 bytes with a NUL inside, so
    // its length must be given.
    add("scalars",
        {{&scalars,
          GobValue::Struct({{"T", GobValue::Bool(true)},
                            {"F", GobValue::Bool(false)},
                            {"Small", I(-1)},
                            {"Big", I(INT64_MAX)},
                            {"Min", I(INT64_MIN)},
                            {"Neg", I(-129)},
                            {"U", GobValue::Uint(128)},
                            {"UMax", GobValue::Uint(UINT64_MAX)},
                            {"Real", GobValue::Float(17)},
                            {"NegReal", GobValue::Float(-0.1)},
                            {"Text", S(std::string("h\xc3\xa9llo\0w\xc3\xb6rld \xe2\x9c\x93", 17))},
                            {"Empty", S("")},
                            {"Raw", GobValue::Bytes(std::string("\0\x01\xfe\xff", 4))},
                            {"Zero", I(0)},
                            {"Unsigned", GobValue::Uint(255)}})}});
    // Two fields are given explicitly as zero and the rest are left out. To gob both mean the
    // same, as a struct's zero-valued fields are not sent.
    add("zeros", {{&scalars, GobValue::Struct({{"Text", S("")}, {"Zero", I(0)}})}});

    // Values with no struct around them. Zero values such as false and the empty string must still
    // arrive here, since there is no field to omit; a codec that skipped them would lose a value
    // from the stream.
    add("singletons", {{&num, I(-129)},
                       {&num, I(INT64_MIN)},
                       {&u, GobValue::Uint(UINT64_MAX)},
                       {&b, GobValue::Bool(true)},
                       {&b, GobValue::Bool(false)},
                       {&f, GobValue::Float(17)},
                       {&str, S("")},
                       {&str, S(std::string("\xc3\xbcn\xc3\xaf\0code", 10))},
                       {&GobType::Bytes(), GobValue::Bytes(std::string("\0\x01\xff", 3))},
                       {&strings, Strings({"a", "", std::string("\xc3\xbc\0", 3)})},
                       {&strings, Strings({})},
                       {&options, GobValue::Map({{S("k"), S("v")}, {S(""), S("empty key")}})},
                       {&options, GobValue::Map({})}});

    const GobType& inner = set_.Struct("Inner", {{"A", &num}, {"B", &strings}});
    const GobType& ints = set_.Slice(num);
    // Inner is reached four ways or beside other containers: directly, as a slice element and as a
    // map value, next to an array of slices and a map with integer keys. Its definition has to
    // serve each of these uses.
    const GobType& outer = set_.Struct("Outer", {{"Name", &str},
                                                 {"In", &inner},
                                                 {"List", &set_.Slice(inner)},
                                                 {"ByKey", &set_.Map(str, inner)},
                                                 {"Grid", &set_.Array(ints, 2)},
                                                 {"Flags", &set_.Map(num, b)}});
    // The middle element of List and the entry "none" are structs with no fields set. They must
    // keep their place, or List would shrink from three elements to two and ByKey would lose a
    // key.
    add("nested",
        {{&outer,
          GobValue::Struct(
              {{"Name", S("outer")},
               {"In", GobValue::Struct({{"A", I(-5)}, {"B", Strings({"x", "y"})}})},
               {"List", GobValue::Slice({GobValue::Struct({{"A", I(1)}}), GobValue::Struct({}),
                                         GobValue::Struct({{"B", Strings({""})}})})},
               {"ByKey", GobValue::Map({{S("one"), GobValue::Struct({{"A", I(1)}})},
                                        {S("none"), GobValue::Struct({})}})},
               {"Grid",
                GobValue::Array({GobValue::Slice({I(1), I(2), I(3)}), GobValue::Slice({})})},
               {"Flags",
                GobValue::Map({{I(-1), GobValue::Bool(true)}, {I(2), GobValue::Bool(false)}})}})}});

    // The struct is created without fields and filled in afterwards, because two of its fields
    // refer to the struct itself. This needs the set to keep the type at the same address while
    // the slice type is added.
    GobType& node = set_.Struct("Node");
    node.fields = {{"Value", &num}, {"Next", &node}, {"Children", &set_.Slice(node)}};
    // Leaves out Next and Children, which is what ends the recursion in the value.
    auto leaf = [](int64_t v) { return GobValue::Struct({{"Value", I(v)}}); };
    add("recursive",
        {{&node,
          GobValue::Struct(
              {{"Value", I(1)},
               {"Next", GobValue::Struct({{"Value", I(2)}, {"Next", leaf(3)}})},
               {"Children",
                GobValue::Slice({GobValue::Struct(
                                     {{"Value", I(10)}, {"Children", GobValue::Slice({leaf(11)})}}),
                                 GobValue::Struct({{"Value", I(20)}, {"Next", leaf(21)}})})}})}});

    // [1]bool, [1][1]bool, ... on one stream: each value adds one array type around the
    // type of the value before.
    std::vector<Typed> arrays;
    const GobType* array = &b;
    // The third round, for example, has bit false and type [1][1][1]bool, so the value is false
    // wrapped three times.
    for (bool bit : {true, true, false, true}) {
      array = &set_.Array(*array, 1);
      GobValue v = GobValue::Bool(bit);
      // Walks from the outer type inwards and adds one wrapper per level. It stops by address at
      // the shared bool type, so the chain must start from that very object.
      for (const GobType* t = array; t != &b; t = t->elem)
        v = GobValue::Array({v});
      arrays.push_back({array, std::move(v)});
    }
    add("arrays", std::move(arrays));

    // Header and body alternate on one stream, as in net/rpc. The second header reuses a type
    // already defined, with other values of different types in between.
    const GobType& request = set_.Struct("Request", {{"ServiceMethod", &str}, {"Seq", &u}});
    const GobType& response =
        set_.Struct("Response", {{"ServiceMethod", &str}, {"Seq", &u}, {"Error", &str}});
    add("rpc-request",
        {{&request, GobValue::Struct({{"ServiceMethod", S("CliRpcCmd.DisableTerminalOutput")},
                                      {"Seq", GobValue::Uint(0)}})},
         {&b, GobValue::Bool(true)},
         {&request, GobValue::Struct({{"ServiceMethod", S("CliRpcCmd.CallCoreCommand")},
                                      {"Seq", GobValue::Uint(1)}})},
         {&strings, Strings({"set-env", "app", "K", "v v"})}});
    // The first answer carries an error, so its body is an empty struct. The second header has no
    // Error field, which means success, and its body is the real result.
    add("rpc-response",
        {{&response, GobValue::Struct({{"ServiceMethod", S("CliRpcCmd.CallCoreCommand")},
                                       {"Seq", GobValue::Uint(3)},
                                       {"Error", S("the host failed")}})},
         {&set_.Struct(""), GobValue::Struct({})},
         {&response, GobValue::Struct({{"ServiceMethod", S("CliRpcCmd.GetOutputAndReset")},
                                       {"Seq", GobValue::Uint(4)}})},
         {&strings, Strings({"line 1", "line 2"})}});
  }

  const std::vector<std::pair<std::string, std::vector<Typed>>>& all() const { return cases_; }
  // The returned reference points into the table and stays valid as long as this object. An
  // unknown name throws, so a misspelt case fails loudly instead of passing as an empty list.
  const std::vector<Typed>& values(std::string_view name) const {
    for (const auto& [n, v] : cases_) {
      if (n == name) return v;
    }
    throw std::out_of_range(std::string(name));
  }
  const GobType& metadata_type() const { return *metadata_type_; }
  const GobValue& metadata() const { return metadata_; }

 private:
  void add(std::string name, std::vector<Typed> values) {
    cases_.emplace_back(std::move(name), std::move(values));
  }
  // Owns the struct, slice, map and array types that the cases point to. It is declared first so
  // that it is destroyed last, after the members holding those pointers.
  GobTypeSet set_;
  const GobType* metadata_type_ = nullptr;
  GobValue metadata_;
  std::vector<std::pair<std::string, std::vector<Typed>>> cases_;
};

// Built on first use and shared by the tests. Handing out a const reference to one instance keeps
// the type pointers valid; a copy of Cases would still point into the type set of the original.
const Cases& AllCases() {
  static const Cases cases;
  return cases;
}

TEST(GobInteropTest, GoDecodesWhatWeEncode) {
  for (const auto& [name, values] : AllCases().all()) {
    SCOPED_TRACE(name);
    // One encoder per case, because gob defines a type once per stream and later values refer to
    // it by id. A fresh encoder for each value would repeat definitions and ids within the joined
    // stream.
    GobEncoder enc;
    std::string stream;
    for (const Typed& t : values) {
      auto bytes = enc.Encode(*t.type, t.value);
      // A failed assertion leaves the whole test, so later cases do not run; the expectation on
      // the peer's status below lets them go on.
      ASSERT_TRUE(bytes) << bytes.error().message();
      stream += *bytes;
    }
    // The peer gets the case name as well as the bytes, and its exit status is the verdict; its
    // error text is shown on failure.
    auto run = RunPeer({"decode", name}, stream);
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

TEST(GobInteropTest, WeDecodeWhatGoEncodes) {
  for (const auto& [name, values] : AllCases().all()) {
    SCOPED_TRACE(name);
    auto run = RunPeer({"encode", name});
    ASSERT_EQ(run.status, 0) << run.err;
    GobStringSource source(run.out);
    // The decoder must live through the whole case, since it learns type definitions from earlier
    // values that later ones depend on.
    GobDecoder dec(source);
    for (const Typed& t : values) {
      auto got = dec.Decode(*t.type);
      ASSERT_TRUE(got) << got.error().message();
      // Go omits zero-valued struct fields, while the table spells some out, such as Zero as 0.
      // Both sides therefore go through Canonical instead of being compared directly.
      EXPECT_EQ(Canonical(*got), Canonical(t.value))
          << "got  " << got->DebugString() << "\nwant " << t.value.DebugString();
    }
    // One read past the last expected value must report the end of the stream, which catches
    // surplus values or bytes that the loop would not notice.
    auto end = dec.Next();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "EOF");
  }
}

// A newer host sends fields that the plug-in does not know: a generic read keeps them,
// a read as the plug-in's type drops them.
TEST(GobInteropTest, UnknownFieldsFromGoAreKeptOrDropped) {
  auto run = RunPeer({"encode", "metadata-extra"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string twice = run.out;
  {
    // Reading uses up a source and teaches the decoder its types, so each of the two reads gets a
    // new pair over the same bytes.
    GobStringSource source(twice);
    GobDecoder dec(source);
    auto generic = dec.Next();
    ASSERT_TRUE(generic) << generic.error().message();
    EXPECT_EQ(generic->type->name, "PluginMetadata");
    // Find gives a null pointer for an absent field, so the assertion must come before the
    // dereference.
    const GobValue* library = generic->value.Find("LibraryVersion");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->Find("Major")->AsInt(), 6);
  }
  GobStringSource source(twice);
  GobDecoder dec(source);
  auto known = dec.Decode(AllCases().metadata_type());
  ASSERT_TRUE(known) << known.error().message();
  // Equality with the plain metadata value shows both that the extra field is gone and that the
  // known fields around it were still read correctly.
  EXPECT_EQ(Canonical(*known), Canonical(AllCases().metadata()));
}

// Go's encoder sends [1]bool, [1][1]bool, [1][1][1]bool, [1][1][1][1]bool on one stream,
// defining only the new outer type each time: a chain of arrays resolved by earlier
// values, which is no array that contains itself. And Go lets an array recur through a
// slice.
TEST(GobInteropTest, ArraysNestedAcrossValuesAndThroughSlices) {
  auto run = RunPeer({"encode", "arrays"});
  ASSERT_EQ(run.status, 0) << run.err;
  GobStringSource source(run.out);
  GobDecoder dec(source);
  // The innermost element must be the shared bool type itself, as the comparison in the loop is by
  // address and not by structure.
  const GobType* previous = &GobType::Bool();
  for (const Typed& want : AllCases().values("arrays")) {
    auto m = dec.Next();
    ASSERT_TRUE(m) << m.error().message();
    // Plain equality is enough here: these values contain no structs, so there are no omitted
    // fields to even out.
    EXPECT_EQ(m->value, want.value);
    EXPECT_EQ(m->type->length, 1u);
    EXPECT_EQ(m->type->elem, previous) << "the type inside is the one the value before defined";
    // Each type becomes the expected element of the next, so the decoder must keep its types at
    // fixed addresses between calls to Next.
    previous = m->type;
  }
  auto end = dec.Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");

  auto tree = RunPeer({"encode", "array-tree"});
  ASSERT_EQ(tree.status, 0) << tree.err;
  GobStringSource tree_source(tree.out);
  GobDecoder tree_dec(tree_source);
  auto m = tree_dec.Next();
  ASSERT_TRUE(m) << m.error().message();
  // Builds one tree node: an array of length 1 whose single element is the slice of children. A
  // leaf is node({}), an array holding an empty slice.
  auto node = [](std::vector<GobValue> children) {
    return GobValue::Array({GobValue::Slice(std::move(children))});
  };
  EXPECT_EQ(m->value, node({node({}), node({node({})})}));  // Tree{[]Tree{{nil}, {[]Tree{{}}}}}
}

// The fuzzers start from streams of Go's own making (`gobpeer seeds`): each is small and
// decodes to its clean end, values as values and answers as net/rpc answers: a Response
// header, then the result, or an empty struct after an error.
TEST(GobInteropTest, DecodesEverySeedGoWrites) {
  namespace fs = std::filesystem;
  // Removes the directory on scope exit, which also covers the early returns that failed
  // assertions make.
  struct TempDir {
    std::string path = (fs::temp_directory_path() / "gobseeds.XXXXXX").string();
    TempDir() {
      // mkdtemp replaces the X characters in place, so path holds the real name afterwards. If it
      // fails, the constructor throws and the destructor does not run, so nothing is deleted.
      if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    }
    ~TempDir() { fs::remove_all(path); }
  } dir;
  auto run = RunPeer({"seeds", dir.path});
  ASSERT_EQ(run.status, 0) << run.err;
  GobTypeSet set;
  const GobType& response = set.Struct("Response", {{"ServiceMethod", &GobType::String()},
                                                    {"Seq", &GobType::Uint()},
                                                    {"Error", &GobType::String()}});
  size_t errors = 0;  // answers that carry an error text
  for (const std::string corpus : {"gob_decode", "rpc_reply"}) {
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(dir.path) / corpus)) {
      SCOPED_TRACE(entry.path().string());
      ++files;
      // Binary mode keeps the bytes exactly as written, with no line-ending translation.
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream read;
      read << in.rdbuf();
      const std::string bytes = read.str();
      EXPECT_LT(bytes.size(), 4096u);
      GobStringSource source(bytes);
      GobDecoder dec(source);
      size_t values = 0;
      // Reads until the stream ends and checks the end itself: a truncated or malformed seed also
      // fails to decode, but with a message other than EOF.
      for (;;) {
        if (corpus == "gob_decode") {
          auto m = dec.Next();
          if (!m) {
            EXPECT_EQ(m.error().message(), "EOF");
            break;
          }
        } else {
          // The header is read as a known type, but the body through Next, since its type differs
          // from answer to answer.
          auto header = dec.Decode(response);
          if (!header) {
            EXPECT_EQ(header.error().message(), "EOF");
            break;
          }
          const GobValue* error = header->Find("Error");
          // A successful answer may have no Error field at all, so a null result counts as no
          // error, just like an empty text.
          if (error != nullptr && !error->AsString().empty()) ++errors;
          // A stream may end before a header but not after one: a missing body fails the assertion
          // instead of counting as a clean end.
          auto body = dec.Next();
          ASSERT_TRUE(body) << body.error().message();
        }
        ++values;
      }
      // Without this an empty file would pass, as its first read reports EOF straight away.
      EXPECT_GT(values, 0u);
    }
    EXPECT_GE(files, 5u) << corpus;
  }
  // Makes sure that the seeds include at least one failed call, so the path of an error followed
  // by a body is really exercised.
  EXPECT_GT(errors, 0u);
}

}  // namespace
