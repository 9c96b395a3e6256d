/*
 * Writes and reads Go's gob stream format, in which each message is a length, a type id and a
 * body: a negative id brings a type definition, a positive one a value. Values are GobValue trees,
 * described by GobType graphs whose nodes are told apart by address. The encoder first gives ids
 * to the types that the stream has not defined yet, then writes their definitions and the value.
 * The decoder buffers bytes from its source, stores definitions as received, and links them into
 * GobType nodes when a value names them. Both sides keep a record of types across calls, so one
 * object serves one stream, with its messages in order.
 */
#include "host/gob.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace host {
namespace {

constexpr int64_t kFirstUserId = 64;  // Go refuses definitions below this id
// Limits the ids of definitions as well as the ids that definitions refer to; Define refuses
// anything above it.
constexpr int64_t kMaxTypeId = INT32_MAX;

GobType Scalar(GobKind kind, std::string name) {
  GobType t;
  t.kind = kind;
  t.name = std::move(name);
  return t;
}

// A kind that is not listed counts as composite. Plan relies on this to stop at types without
// parts.
bool IsScalar(GobKind kind) {
  switch (kind) {
    case GobKind::kBool:
    case GobKind::kInt:
    case GobKind::kUint:
    case GobKind::kFloat:
    case GobKind::kBytes:
    case GobKind::kString:
      return true;
    default:
      return false;
  }
}

// A shallow name for messages; never recurses, so recursive types are safe.
std::string Describe(const GobType& t) {
  // Looks one level deep and uses the name alone, so a slice of an unnamed slice reads "[]". The
  // text also goes out as the type's name in Definition, not just into messages.
  auto inner = [](const GobType* e) { return e == nullptr ? std::string("?") : e->name; };
  if (!t.name.empty()) return t.name;
  switch (t.kind) {
    case GobKind::kSlice:
      return "[]" + inner(t.elem);
    case GobKind::kArray:
      return fmt::format("[{}]{}", t.length, inner(t.elem));
    case GobKind::kMap:
      return fmt::format("map[{}]{}", inner(t.key), inner(t.elem));
    case GobKind::kStruct:
      return "struct";
    default:
      return "?";
  }
}

// Gob sends a float with its bytes reversed, so that the trailing zero bytes of simple numbers
// become leading ones and drop out. 1.0 is 0x3FF0000000000000, reversed 0xF03F, and takes three
// bytes on the wire: FE F0 3F. Applying it twice gives the input back, so the decoder uses it too.
uint64_t ReverseBytes(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r = (r << 8) | (v & 0xff);
    v >>= 8;
  }
  return r;
}

// The types that every stream knows without definitions: the scalars and the types that
// describe types (wireType and its parts), with Go's fixed ids.
struct Predefined {
  // Owns the struct and slice nodes that the pointers below refer to. A copy of this object would
  // still point into the original's set; Pre() hands out one shared instance.
  GobTypeSet set;
  const GobType* common = nullptr;
  const GobType* wire = nullptr;
  std::array<std::pair<int64_t, const GobType*>, 15> ids{};  // few: a walk finds one

  // Built from the inside out, since a struct needs the addresses of its field types. Field order
  // fixes the field numbers on the wire, and Definition and Define find the fields by these names,
  // so neither can change alone.
  Predefined() {
    const GobType& str = GobType::String();
    const GobType& num = GobType::Int();
    common = &set.Struct("CommonType", {{"Name", &str}, {"Id", &num}});
    const GobType& array =
        set.Struct("arrayType", {{"CommonType", common}, {"Elem", &num}, {"Len", &num}});
    const GobType& slice = set.Struct("sliceType", {{"CommonType", common}, {"Elem", &num}});
    const GobType& field = set.Struct("fieldType", {{"Name", &str}, {"Id", &num}});
    const GobType& fields = set.Slice(field);
    const GobType& strct = set.Struct("structType", {{"CommonType", common}, {"Field", &fields}});
    const GobType& map =
        set.Struct("mapType", {{"CommonType", common}, {"Key", &num}, {"Elem", &num}});
    const GobType& marshaler = set.Struct("gobEncoderType", {{"CommonType", common}});
    // The last three fields share one type, because a definition of that sort carries nothing but
    // its common part.
    wire = &set.Struct("wireType", {{"ArrayT", &array},
                                    {"SliceT", &slice},
                                    {"StructT", &strct},
                                    {"MapT", &map},
                                    {"GobEncoderT", &marshaler},
                                    {"BinaryMarshalerT", &marshaler},
                                    {"TextMarshalerT", &marshaler}});
    // Ids 7 and 8 are left out on purpose: Resolve answers them with an error of their own.
    ids = {{{1, &GobType::Bool()},
            {2, &GobType::Int()},
            {3, &GobType::Uint()},
            {4, &GobType::Float()},
            {5, &GobType::Bytes()},
            {6, &GobType::String()},
            {16, wire},
            {17, &array},
            {18, common},
            {19, &slice},
            {20, &strct},
            {21, &field},
            {22, &fields},
            {23, &map},
            {24, &marshaler}}};
  }

  // The fixed id of a predefined type, or 0.
  int64_t IdOf(const GobType& t) const {
    // Compares addresses, not structure. A caller's own copy of GobType::Int() therefore yields 0
    // here, and EncodeRun::Id falls back on its kind.
    for (const auto& [id, type] : ids) {
      if (type == &t) return id;
    }
    return 0;
  }

  // The predefined type of an id, or nullptr.
  const GobType* TypeOf(int64_t id) const {
    for (const auto& [known, type] : ids) {
      if (known == id) return type;
    }
    return nullptr;
  }
};

const Predefined& Pre() {
  // Built on first use, so it does not depend on the initialisation order of globals, and the
  // language makes that first use thread-safe.
  static const Predefined predefined;
  return predefined;
}

// The longest encoding of an unsigned integer: a count byte and eight bytes.
constexpr size_t kMaxUint = 9;

// Writes gob's encoding of `v` at `to` and returns its length: one byte below 128, else
// the negated count of the big-endian bytes that follow.
size_t PutUint(char* to, uint64_t v) {
  if (v < 0x80) {
    to[0] = static_cast<char>(v);
    return 1;
  }
  // Counts the bytes left after dropping whole zero bytes at the top. 300 is 0x012C with 55
  // leading zero bits, so 55 / 8 = 6 bytes drop out and 2 remain; the output is FE 01 2C, and 3 is
  // returned.
  const int bytes = 8 - std::countl_zero(v) / 8;
  to[0] = static_cast<char>(256 - bytes);
  // Fills from the back, because the lowest byte goes last. `to` must have room for kMaxUint
  // bytes.
  for (int i = bytes; i > 0; --i, v >>= 8)
    to[i] = static_cast<char>(v & 0xff);
  return static_cast<size_t>(bytes) + 1;
}

// Appends gob's primitive encodings to a string.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Uint(uint64_t v) {
    // Left uninitialised: just the part that PutUint reports as written is appended.
    std::array<char, kMaxUint> bytes;
    out_.append(bytes.data(), PutUint(bytes.data(), v));
  }
  void Int(int64_t i) {
    uint64_t u = static_cast<uint64_t>(i);
    // The sign moves into the lowest bit, so small negative numbers stay short: 3 becomes 6 and -3
    // becomes 5. Complementing instead of negating makes INT64_MIN work without overflow.
    Uint(i < 0 ? (~u << 1) | 1 : u << 1);
  }
  void Raw(std::string_view bytes) { out_.append(bytes); }

  // Writes one message: `body` appends its bytes, and its length goes in front of them.
  // The body is written where it stays, after room for the longest length; the room that
  // the length does not need is taken out once the length is known.
  template <typename Body>
  base::Status Message(Body&& body) {
    // Kept as an offset, not a pointer, since the body may make the string reallocate.
    const size_t at = out_.size();
    out_.append(kMaxUint, '\0');
    // On failure the placeholder and a partial body stay in the string; GobEncoder::Encode cuts
    // them off.
    TRY(body());
    std::array<char, kMaxUint> length;
    // A body of 20 bytes needs one length byte, so the nine placeholder bytes shrink to one, the
    // body moves down by eight, and 21 bytes remain.
    out_.replace(at, kMaxUint, length.data(), PutUint(length.data(), out_.size() - at - kMaxUint));
    return {};
  }

 private:
  std::string& out_;
};

// Gives a list back the memory it reserved beyond its elements, so that what a decoded
// value holds follows from what arrived.
template <typename T>
void Fit(std::vector<T>& list) {
  // Vectors grow in steps and can hold much unused room. The request is not binding on the
  // library, so Footprint reads the real capacity instead of assuming that it fits.
  if (list.capacity() != list.size()) list.shrink_to_fit();
}

// The heap bytes of a string: none while it is stored inside the object itself.
size_t HeapOf(const std::string& s) {
  const auto* begin = reinterpret_cast<const char*>(&s);
  // std::less orders pointers into unrelated objects, for which the built-in < gives no guaranteed
  // result.
  std::less<const char*> before;
  bool inside = !before(s.data(), begin) && before(s.data(), begin + sizeof s);
  // capacity() does not count the terminating null byte, hence the 1.
  return inside ? 0 : s.capacity() + 1;
}

}  // namespace

// ---- Names ----

GobName::GobName(std::string_view name) : GobName(std::string(name)) {}

GobName::GobName(std::string name) {
  // An empty name allocates nothing and leaves the owner unset.
  if (name.empty()) return;
  // The string must reach its final place before text_ refers to it. It is const and shared, so
  // the text stays valid for as long as a copy of the name exists.
  owner_ = std::make_shared<const std::string>(std::move(name));
  text_ = *owner_;
}

// ---- Types ----

const GobType& GobType::Bool() {
  // One object per process: its address is the identity that Predefined::IdOf looks for. The same
  // holds for the scalar types below.
  static const GobType t = Scalar(GobKind::kBool, "bool");
  return t;
}
const GobType& GobType::Int() {
  static const GobType t = Scalar(GobKind::kInt, "int");
  return t;
}
const GobType& GobType::Uint() {
  static const GobType t = Scalar(GobKind::kUint, "uint");
  return t;
}
const GobType& GobType::Float() {
  static const GobType t = Scalar(GobKind::kFloat, "float64");
  return t;
}
const GobType& GobType::Bytes() {
  static const GobType t = Scalar(GobKind::kBytes, "[]byte");
  return t;
}
const GobType& GobType::String() {
  static const GobType t = Scalar(GobKind::kString, "string");
  return t;
}

// The pointer leads into `fields` and is invalid once that vector changes. A null result means
// that no field has the name; the callers treat this as a normal case.
const GobTypeField* GobType::Field(std::string_view field_name) const {
  for (const GobTypeField& f : fields) {
    if (f.name == field_name) return &f;
  }
  return nullptr;
}

// Other types store the address of the returned node as their element, key or field type, so nodes
// must stay where they are while the set grows.
GobType& GobTypeSet::Add(GobType type) {
  return types_.emplace_back(std::move(type));
}

const GobType& GobTypeSet::Slice(const GobType& elem) {
  GobType t;
  t.kind = GobKind::kSlice;
  // The element type is pointed to and not owned, so it must live at least as long as this type is
  // used.
  t.elem = &elem;
  return Add(std::move(t));
}

const GobType& GobTypeSet::Array(const GobType& elem, uint64_t length) {
  GobType t;
  t.kind = GobKind::kArray;
  t.elem = &elem;
  // The length is part of an array's type: the encoder refuses a value with another number of
  // elements, and so does the decoder.
  t.length = length;
  return Add(std::move(t));
}

const GobType& GobTypeSet::Map(const GobType& key, const GobType& elem) {
  GobType t;
  t.kind = GobKind::kMap;
  t.key = &key;
  t.elem = &elem;
  return Add(std::move(t));
}

// Returns the node for further changes, unlike the functions above. That makes recursive types
// possible: create the struct, then add fields that point back to it, as Resolve does.
GobType& GobTypeSet::Struct(std::string name, std::vector<GobTypeField> fields) {
  GobType t;
  t.kind = GobKind::kStruct;
  t.name = std::move(name);
  t.fields = std::move(fields);
  return Add(std::move(t));
}

// ---- Values ----

GobValue::GobValue() = default;
GobValue::GobValue(const GobValue& other) = default;
// noexcept lets a growing vector move its values; otherwise it would copy whole trees.
GobValue::GobValue(GobValue&& other) noexcept = default;
GobValue& GobValue::operator=(const GobValue& other) = default;
GobValue& GobValue::operator=(GobValue&& other) noexcept = default;
GobValue::~GobValue() = default;

// Names the variant's alternative explicitly, so no conversion picks another one. Bytes and
// strings share an alternative, and so do slices and arrays, which is why kind_ is stored beside
// the data; the factories below keep the two in step.
template <typename T>
GobValue::GobValue(GobKind kind, T&& data)
    : kind_(kind), data_(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(data)) {}

GobValue GobValue::Bool(bool v) {
  return GobValue(GobKind::kBool, v);
}
GobValue GobValue::Int(int64_t v) {
  return GobValue(GobKind::kInt, v);
}
GobValue GobValue::Uint(uint64_t v) {
  return GobValue(GobKind::kUint, v);
}
GobValue GobValue::Float(double v) {
  return GobValue(GobKind::kFloat, v);
}
GobValue GobValue::Bytes(std::string v) {
  return GobValue(GobKind::kBytes, std::move(v));
}
GobValue GobValue::String(std::string v) {
  return GobValue(GobKind::kString, std::move(v));
}
GobValue GobValue::Slice(std::vector<GobValue> items) {
  return GobValue(GobKind::kSlice, std::move(items));
}
GobValue GobValue::Array(std::vector<GobValue> items) {
  return GobValue(GobKind::kArray, std::move(items));
}
GobValue GobValue::Map(std::vector<GobEntry> entries) {
  return GobValue(GobKind::kMap, std::move(entries));
}
GobValue GobValue::Struct(std::vector<GobField> fields) {
  return GobValue(GobKind::kStruct, std::move(fields));
}

// Like the other accessors, it does not look at kind_: on a value stored as another alternative
// std::get throws std::bad_variant_access, so check the kind first.
bool GobValue::AsBool() const {
  return std::get<bool>(data_);
}
int64_t GobValue::AsInt() const {
  return std::get<int64_t>(data_);
}
uint64_t GobValue::AsUint() const {
  return std::get<uint64_t>(data_);
}
double GobValue::AsFloat() const {
  return std::get<double>(data_);
}
// Serves bytes as well as strings, which are stored alike.
const std::string& GobValue::AsString() const {
  return std::get<std::string>(data_);
}
// Serves slices as well as arrays.
const std::vector<GobValue>& GobValue::items() const {
  return std::get<List>(data_);
}
const std::vector<GobEntry>& GobValue::entries() const {
  return std::get<Entries>(data_);
}
const std::vector<GobField>& GobValue::fields() const {
  return std::get<Fields>(data_);
}

// Null stands for a missing field and also for a value that is no struct. Encoders leave out zero
// fields, so after decoding a missing field usually means zero, and Define reads it that way.
const GobValue* GobValue::Find(std::string_view name) const {
  if (kind_ != GobKind::kStruct) return nullptr;
  for (const GobField& f : fields()) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// Decides which struct fields the encoder leaves out. A slice or map is zero when it is empty, but
// an array or struct when all its parts are zero, so a slice holding one 0 is not zero while an
// array holding one 0 is.
bool GobValue::IsZero() const {
  switch (kind_) {
    case GobKind::kBool:
      return !AsBool();
    case GobKind::kInt:
      return AsInt() == 0;
    case GobKind::kUint:
      return AsUint() == 0;
    case GobKind::kFloat:
      return AsFloat() == 0.0;
    case GobKind::kBytes:
    case GobKind::kString:
      return AsString().empty();
    case GobKind::kSlice:
      return items().empty();
    case GobKind::kArray:
      return std::all_of(items().begin(), items().end(),
                         [](const GobValue& v) { return v.IsZero(); });
    case GobKind::kMap:
      return entries().empty();
    case GobKind::kStruct:
      return std::all_of(fields().begin(), fields().end(),
                         [](const GobField& f) { return f.value.IsZero(); });
  }
  return false;
}

std::string GobValue::DebugString() const {
  std::string out;
  switch (kind_) {
    case GobKind::kBool:
      return AsBool() ? "true" : "false";
    case GobKind::kInt:
      return std::to_string(AsInt());
    // The suffix tells unsigned numbers from signed ones in messages.
    case GobKind::kUint:
      return std::to_string(AsUint()) + "u";
    case GobKind::kFloat:
      return fmt::format("{}", AsFloat());
    case GobKind::kBytes:
    case GobKind::kString: {
      out = kind_ == GobKind::kBytes ? "b\"" : "\"";
      for (char c : AsString()) {
        // Without the cast, bytes from 0x80 up could be negative and be escaped as control
        // characters; as it is, UTF-8 text passes through readable.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
      }
      return out + "\"";
    }
    case GobKind::kSlice:
    case GobKind::kArray:
      for (const GobValue& v : items())
        out += (out.empty() ? "" : ", ") + v.DebugString();
      return "[" + out + "]";
    case GobKind::kMap:
      for (const GobEntry& e : entries()) {
        out += (out.empty() ? "" : ", ") + e.key.DebugString() + ": " + e.value.DebugString();
      }
      return "map[" + out + "]";
    case GobKind::kStruct:
      for (const GobField& f : fields()) {
        // An empty `out` marks the first field; it cannot be empty later, because each field adds
        // at least its ": ".
        out += out.empty() ? "" : ", ";
        out += f.name.str();
        out += ": " + f.value.DebugString();
      }
      return "{" + out + "}";
  }
  return out;
}

size_t GobValue::Footprint() const {
  size_t heap = 0;
  switch (kind_) {
    case GobKind::kBytes:
    case GobKind::kString:
      heap = HeapOf(AsString());
      break;
    case GobKind::kSlice:
    case GobKind::kArray:
      // Counts the capacity, unused slots included, at the full size of an element.
      heap = items().capacity() * sizeof(GobValue);
      // The slots above already include each element's own object, so just its heap part is added.
      // Two integers in a vector of capacity 2 add nothing here, and the total is three times
      // sizeof(GobValue).
      for (const GobValue& v : items())
        heap += v.Footprint() - sizeof(GobValue);
      break;
    case GobKind::kMap:
      heap = entries().capacity() * sizeof(GobEntry);
      // An entry holds two values, key and value, and both objects are already part of
      // sizeof(GobEntry).
      for (const GobEntry& e : entries())
        heap += e.key.Footprint() + e.value.Footprint() - 2 * sizeof(GobValue);
      break;
    case GobKind::kStruct:
      heap = fields().capacity() * sizeof(GobField);
      // The heap text of field names is not counted, since names are shared with the type.
      for (const GobField& f : fields())
        heap += f.value.Footprint() - sizeof(GobValue);
      break;
    default:
      break;
  }
  return sizeof(GobValue) + heap;
}

bool operator==(const GobValue& a, const GobValue& b) {
  // The kind has to be compared apart from the data: bytes and a string with the same content hold
  // equal data but are different values.
  if (a.kind_ != b.kind_) return false;
  // Other kinds compare part by part in order; nested maps come back to this function through
  // their elements.
  if (a.kind_ != GobKind::kMap) return a.data_ == b.data_;
  const auto& x = a.entries();
  const auto& y = b.entries();
  auto contains = [](const std::vector<GobEntry>& in, const GobEntry& e) {
    return std::any_of(in.begin(), in.end(),
                       [&](const GobEntry& o) { return o.key == e.key && o.value == e.value; });
  };
  // Entry order does not matter in a map. Both directions are needed when a key repeats: each
  // entry of {a, a} occurs in {a, b}, yet b is missing from the first. The cost grows with the
  // product of the sizes.
  return x.size() == y.size() &&
         std::all_of(x.begin(), x.end(), [&](const GobEntry& e) { return contains(y, e); }) &&
         std::all_of(y.begin(), y.end(), [&](const GobEntry& e) { return contains(x, e); });
}

// ---- Encoder ----

namespace {

// One Encode call. The types that it defines enter the stream's record with their ids
// as they are planned; a call that fails takes them out again (Abandon), so that it
// changes nothing.
class EncodeRun {
 public:
  // Works directly on the encoder's record and counter; first_id_ remembers where the counter
  // stood, for Abandon.
  EncodeRun(std::unordered_map<const GobType*, int64_t>& sent, int64_t& next_id)
      : sent_(sent), next_id_(next_id), first_id_(next_id) {}

  // Writes the definitions that the stream still owes for `type`, then the value.
  base::Status Encode(Writer& w, const GobType& type, const GobValue& value) {
    // All ids must be given before the first definition is written, because an outer type is
    // defined first and already names the ids of its parts.
    TRY(Plan(type));
    for (const GobType* t : order_) {
      TRY(w.Message([&] {
        // The negative id marks a definition. Id 65 goes out as -65, which Int turns into 129 and
        // thus into the bytes FF 81.
        w.Int(-Id(*t));
        return Struct(w, *Pre().wire, Definition(*t));
      }));
    }
    return w.Message([&] { return Top(w, type, value); });
  }

  // order_ lists the types of this call alone, so ids given by earlier calls survive. The bytes
  // already written are the caller's part to remove.
  void Abandon() {
    for (const GobType* t : order_)
      sent_.erase(t);
    next_id_ = first_id_;
  }

 private:
  base::Status Plan(const GobType& t) {
    // The look into sent_ also ends the recursion for types that refer to themselves, since a type
    // is recorded before its parts are planned.
    if (Pre().IdOf(t) != 0 || sent_.count(&t) != 0) return {};
    if (IsScalar(t.kind)) return {};  // an unregistered copy of a scalar: use its kind's id
    // A struct passes here because its fields are checked one by one below. Null parts have to be
    // found in this phase: Definition and Value follow these pointers without a test.
    bool complete = t.kind == GobKind::kStruct ||
                    (t.elem != nullptr && (t.kind != GobKind::kMap || t.key != nullptr));
    if (!complete) return base::Error("gob: incomplete type " + Describe(t));
    // Ids run from the outside in: a new struct gets n, and the first new type among its fields n
    // + 1.
    sent_.emplace(&t, next_id_++);
    order_.push_back(&t);
    switch (t.kind) {
      case GobKind::kStruct:
        for (const GobTypeField& f : t.fields) {
          if (f.type == nullptr) {
            return base::Error(
                fmt::format("gob: field {} of {} has no type", f.name.str(), t.name));
          }
          TRY(Plan(*f.type));
        }
        return {};
      case GobKind::kMap:
        TRY(Plan(*t.key));
        return Plan(*t.elem);
      default:
        return Plan(*t.elem);
    }
  }

  int64_t Id(const GobType& t) const {
    if (int64_t id = Pre().IdOf(t); id != 0) return id;
    if (auto it = sent_.find(&t); it != sent_.end()) return it->second;
    // Relies on GobKind starting with the six scalars in the order of Go's ids.
    return static_cast<int64_t>(t.kind) + 1;  // a scalar copy: bool=1 ... string=6
  }

  base::Status Top(Writer& w, const GobType& t, const GobValue& v) {
    w.Int(Id(t));
    // A struct needs no leading 0, because its own field deltas follow at once.
    if (t.kind == GobKind::kStruct) return Struct(w, t, v);
    w.Uint(0);  // a non-struct value travels as the single field of a struct
    return Value(w, t, v);
  }

  base::Status Value(Writer& w, const GobType& t, const GobValue& v) {
    // Bytes and strings share a representation; any other pairing is a misuse.
    bool same = v.kind() == t.kind || (t.kind == GobKind::kBytes && v.kind() == GobKind::kString) ||
                (t.kind == GobKind::kArray && v.kind() == GobKind::kSlice);
    // The exceptions work one way: a bytes type accepts a string value and an array type a slice
    // value, but not the reverse.
    if (!same) {
      return base::Error(
          fmt::format("gob: value {} does not fit type {}", v.DebugString(), Describe(t)));
    }
    switch (t.kind) {
      case GobKind::kBool:
        w.Uint(v.AsBool() ? 1 : 0);
        return {};
      case GobKind::kInt:
        w.Int(v.AsInt());
        return {};
      case GobKind::kUint:
        w.Uint(v.AsUint());
        return {};
      case GobKind::kFloat:
        w.Uint(ReverseBytes(std::bit_cast<uint64_t>(v.AsFloat())));
        return {};
      case GobKind::kBytes:
      case GobKind::kString:
        w.Uint(v.AsString().size());
        w.Raw(v.AsString());
        return {};
      case GobKind::kSlice:
      case GobKind::kArray:
        // Also catches a slice value given for an array type, whose length nothing has checked so
        // far.
        if (t.kind == GobKind::kArray && v.items().size() != t.length) {
          return base::Error(
              fmt::format("gob: array of {} elements for type {}", v.items().size(), Describe(t)));
        }
        w.Uint(v.items().size());
        // Elements carry no numbers, so zero elements are written as well; leaving one out would
        // shift the rest.
        for (const GobValue& item : v.items()) {
          TRY(Value(w, *t.elem, item));
        }
        return {};
      case GobKind::kMap:
        w.Uint(v.entries().size());
        for (const GobEntry& e : v.entries()) {
          TRY(Value(w, *t.key, e.key));
          TRY(Value(w, *t.elem, e.value));
        }
        return {};
      case GobKind::kStruct:
        return Struct(w, t, v);
    }
    return {};
  }

  // Fields in type order as deltas; zero fields are left out, except structs and arrays,
  // which Go always sends. A value whose fields come in the type's order, as those built
  // in code and those decoded do, is matched to the type in one walk of both; any other
  // order is matched by looking each field up by name. (A type's field names are
  // distinct, so either way a field of the value matches one of the type's.)
  base::Status Struct(Writer& w, const GobType& t, const GobValue& v) {
    // Repeats the check from Value, because Top and the definitions come here directly.
    if (v.kind() != GobKind::kStruct) {
      return base::Error(
          fmt::format("gob: value {} does not fit type {}", v.DebugString(), Describe(t)));
    }
    const std::vector<GobField>& fields = v.fields();
    bool in_order = true;
    size_t after = 0;  // the type's field after the one that the last field matched
    for (const GobField& f : fields) {
      // With type fields A, B, C, a value with A, C stays in order: A matches at 0 and C at 2.
      // With C, A the search for A starts behind C and finds nothing, so the walk is given up and
      // names decide.
      if (in_order) {
        size_t i = after;
        while (i < t.fields.size() && t.fields[i].name != f.name)
          ++i;
        if (i < t.fields.size()) {
          after = i + 1;
          continue;
        }
        in_order = false;
      }
      // An unknown field is an error rather than being dropped, and it is found before any byte of
      // this struct is written.
      if (t.Field(f.name) == nullptr) {
        return base::Error(fmt::format("gob: type {} has no field {}", Describe(t), f.name.str()));
      }
    }
    size_t last = 0;  // field number + 1 of the last field sent
    size_t next = 0;  // the value's field to match next, while in order
    for (size_t i = 0; i < t.fields.size(); ++i) {
      const GobTypeField& tf = t.fields[i];
      const GobValue* fv = nullptr;
      if (!in_order) {
        fv = v.Find(tf.name);
      } else if (next < fields.size() && fields[next].name == tf.name) {
        // Advances on a match alone, so type fields that the value lacks are passed over.
        fv = &fields[next++].value;
      }
      // A field that the value does not hold is left out even when it is a struct or an array; the
      // rule of always sending those applies to fields that are present.
      if (fv == nullptr) continue;
      bool always = tf.type->kind == GobKind::kStruct || tf.type->kind == GobKind::kArray;
      if (!always && fv->IsZero()) continue;
      // Sending fields 0 and 2 writes the deltas 1 and 2. A delta is at least 1, which leaves 0
      // free to end the struct.
      w.Uint(i + 1 - last);
      last = i + 1;
      TRY(Value(w, *tf.type, *fv));
    }
    w.Uint(0);
    return {};
  }

  // The wireType value that defines `t`.
  GobValue Definition(const GobType& t) const {
    auto common = [&] {
      // Unnamed types get a descriptive name here, such as "[]string".
      return GobValue::Struct(
          GobFields({{"Name", GobValue::String(Describe(t))}, {"Id", GobValue::Int(Id(t))}}));
    };
    // Plan has already been through all the parts, so each has an id by now.
    auto id = [&](const GobType* e) { return GobValue::Int(Id(*e)); };
    // A wireType value has just one field set, and which one it is tells the kind of the type.
    auto kind = [](GobName name, std::vector<GobField> detail) {
      return GobValue::Struct(GobFields({{std::move(name), GobValue::Struct(std::move(detail))}}));
    };
    switch (t.kind) {
      case GobKind::kSlice:
        return kind("SliceT", GobFields({{"CommonType", common()}, {"Elem", id(t.elem)}}));
      case GobKind::kArray:
        // A length of 0 is left out on the wire like any zero field; Define reads the missing
        // field as 0 again.
        return kind("ArrayT", GobFields({{"CommonType", common()},
                                         {"Elem", id(t.elem)},
                                         {"Len", GobValue::Int(static_cast<int64_t>(t.length))}}));
      case GobKind::kMap:
        return kind(
            "MapT",
            GobFields({{"CommonType", common()}, {"Key", id(t.key)}, {"Elem", id(t.elem)}}));
      // Just structs arrive here, because Plan never adds a scalar to order_.
      default: {
        std::vector<GobValue> fields;
        fields.reserve(t.fields.size());
        for (const GobTypeField& f : t.fields) {
          fields.push_back(GobValue::Struct(GobFields(
              {{"Name", GobValue::String(std::string(f.name.str()))}, {"Id", id(f.type)}})));
        }
        return kind("StructT", GobFields({{"CommonType", common()},
                                          {"Field", GobValue::Slice(std::move(fields))}}));
      }
    }
  }

  // Keyed by address: a type must stay alive and in place for as long as its encoder is used, or
  // another type at the same address would pass for one already defined.
  std::unordered_map<const GobType*, int64_t>& sent_;
  int64_t& next_id_;
  const int64_t first_id_;
  std::vector<const GobType*> order_;  // the types defined by this call, outer first
};

}  // namespace

base::Status GobEncoder::Encode(const GobType& type, const GobValue& value, std::string& out) {
  // The call appends, and what the string held before stays in front.
  const size_t start = out.size();
  EncodeRun run(sent_, next_id_);
  Writer w(out);
  base::Status done = run.Encode(w, type, value);
  if (!done) {
    // The record and the bytes are rolled back together. If the record alone survived, a later
    // call would leave out a definition that the receiver never got.
    run.Abandon();
    out.resize(start);
  }
  return done;
}

// The result holds just the definitions still owed at this point, so the strings of several calls
// belong to one stream and must be sent in call order.
base::Result<std::string> GobEncoder::Encode(const GobType& type, const GobValue& value) {
  std::string stream;
  TRY(Encode(type, value, stream));
  return stream;
}

// ---- Decoder ----

base::Result<size_t> GobStringSource::Read(char* data, size_t size) {
  size_t n = std::min(size, bytes_.size());
  // memcpy must not be given a null pointer even for zero bytes, and an empty view may have one.
  if (n > 0) std::memcpy(data, bytes_.data(), n);
  // Moves the view on without copying, so the bytes behind it must outlive the source. Once it is
  // empty, the result 0 means the end of the stream.
  bytes_.remove_prefix(n);
  return n;
}

namespace {

// A definition as received; resolved into a GobType when a value first needs it, since
// Go defines an outer type before the types it refers to.
struct WireDef {
  GobKind kind = GobKind::kStruct;
  // Kept with the definition instead of being refused at once, so a stream may define such a type
  // as long as no value uses it.
  bool marshaler = false;  // GobEncoder, BinaryMarshaler or TextMarshaler
  std::string name;
  // Parts are kept as ids, because the types they name may not have arrived yet; 0 means that
  // there is none.
  int64_t elem = 0;
  int64_t key = 0;
  uint64_t length = 0;
  std::vector<std::pair<std::string, int64_t>> fields;
};

// Parses the body of one message. Every read is checked against the bytes left, and
// counts are checked before anything is built from them.
class Parser {
 public:
  // Reads through a view of the decoder's buffer, so a parser must not be used after the next
  // ReadMessage.
  explicit Parser(std::string_view data) : data_(data) {}

  bool Uint(uint64_t& out) {
    if (pos_ >= data_.size()) return Fail("gob: truncated message");
    auto b = static_cast<unsigned char>(data_[pos_++]);
    if (b < 0x80) {
      out = b;
      return true;
    }
    // The prefix is the negated byte count: 0xFE gives 256 - 254 = 2 bytes. Prefixes from 0x80 to
    // 0xF7 would mean more than eight and are refused.
    size_t n = 256u - b;
    if (n > 8) return Fail(fmt::format("gob: invalid unsigned integer prefix 0x{:02x}", b));
    if (n > left()) return Fail("gob: truncated message");
    out = 0;
    for (size_t i = 0; i < n; ++i)
      out = (out << 8) | static_cast<unsigned char>(data_[pos_++]);
    return true;
  }

  bool Int(int64_t& out) {
    uint64_t u = 0;
    if (!Uint(u)) return false;
    // Undoes Writer::Int: 5 has its lowest bit set and gives ~2 = -3, while 6 gives 3.
    out = (u & 1) != 0 ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }

  bool Value(const GobType& t, const GobType* want, int depth, GobValue& out) {
    // Parsing recurses with the nesting of the data, so this limit bounds the use of the call
    // stack.
    if (depth > GobDecoder::kMaxDepth) {
      return Fail(fmt::format("gob: values nested deeper than {}", GobDecoder::kMaxDepth));
    }
    // Counts over the whole message, lists as well as their elements. An element of one byte turns
    // into a much larger GobValue, so the size of the message alone would not bound the memory.
    if (++values_ > GobDecoder::kMaxValues) {
      return Fail(fmt::format("gob: more than {} values in one message", GobDecoder::kMaxValues));
    }
    uint64_t n = 0;
    switch (t.kind) {
      case GobKind::kBool:
        if (!Uint(n)) return false;
        out = GobValue::Bool(n != 0);
        return true;
      case GobKind::kInt: {
        int64_t i = 0;
        if (!Int(i)) return false;
        out = GobValue::Int(i);
        return true;
      }
      case GobKind::kUint:
        if (!Uint(n)) return false;
        out = GobValue::Uint(n);
        return true;
      case GobKind::kFloat:
        if (!Uint(n)) return false;
        out = GobValue::Float(std::bit_cast<double>(ReverseBytes(n)));
        return true;
      case GobKind::kBytes:
      case GobKind::kString: {
        // Once the count is known to fit into the bytes left, substr cannot come up short and pos_
        // stays within the data.
        if (!Count(n, 1)) return false;
        std::string s(data_.substr(pos_, n));
        pos_ += n;
        out = t.kind == GobKind::kBytes ? GobValue::Bytes(std::move(s))
                                        : GobValue::String(std::move(s));
        return true;
      }
      case GobKind::kSlice:
      case GobKind::kArray: {
        if (!Count(n, 1)) return false;
        if (t.kind == GobKind::kArray && n != t.length) {
          return Fail(fmt::format("gob: array of {} elements for {}", n, Describe(t)));
        }
        std::vector<GobValue> items;
        // The list grows as elements arrive; room is not reserved from the announced count, which
        // has been proved by nothing but one byte per element.
        for (uint64_t i = 0; i < n; ++i) {
          GobValue item;
          if (!Value(*t.elem, want ? want->elem : nullptr, depth + 1, item)) return false;
          items.push_back(std::move(item));
        }
        Fit(items);
        out = t.kind == GobKind::kArray ? GobValue::Array(std::move(items))
                                        : GobValue::Slice(std::move(items));
        return true;
      }
      case GobKind::kMap: {
        // A key and a value take at least one byte each, so 10 bytes left allow at most 5 entries.
        if (!Count(n, 2)) return false;
        std::vector<GobEntry> entries;
        for (uint64_t i = 0; i < n; ++i) {
          GobEntry e;
          if (!Value(*t.key, want ? want->key : nullptr, depth + 1, e.key) ||
              !Value(*t.elem, want ? want->elem : nullptr, depth + 1, e.value)) {
            return false;
          }
          entries.push_back(std::move(e));
        }
        Fit(entries);
        out = GobValue::Map(std::move(entries));
        return true;
      }
      case GobKind::kStruct:
        return Struct(t, want, depth + 1, out);
    }
    return Fail("gob: unknown kind");
  }

  // Fields arrive as increasing field numbers, delta-coded from -1, ending with 0.
  // Fields that `want` does not have are read and dropped.
  bool Struct(const GobType& t, const GobType* want, int depth, GobValue& out) {
    std::vector<GobField> fields;
    uint64_t next = 0;  // the lowest field number still allowed
    for (;;) {
      uint64_t delta = 0;
      if (!Uint(delta)) return false;
      if (delta == 0) break;
      // Arranged as a subtraction so that a huge delta cannot wrap around; `next` never exceeds
      // the number of fields. With 3 fields and next = 1, delta 2 selects field 2, while delta 3
      // gives 2 >= 2 and fails.
      if (delta - 1 >= t.fields.size() - next) {
        return Fail(fmt::format("gob: field number out of range in {}", Describe(t)));
      }
      const GobTypeField& f = t.fields[next + delta - 1];
      next += delta;
      const GobTypeField* wanted = want ? want->Field(f.name) : nullptr;
      GobValue v;
      // A field that will be dropped still has to be parsed, since the format gives no length by
      // which to skip it.
      if (!Value(*f.type, wanted ? wanted->type : nullptr, depth, v)) return false;
      // The name is shared with the type, not copied: a message may repeat a long name in
      // every value it carries.
      if (want == nullptr || wanted != nullptr) fields.push_back({f.name, std::move(v)});
    }
    Fit(fields);
    out = GobValue::Struct(std::move(fields));
    return true;
  }

  bool Top(const GobType& t, const GobType* want, GobValue& out) {
    if (t.kind == GobKind::kStruct) return Struct(t, want, 1, out);
    uint64_t delta = 0;
    if (!Uint(delta)) return false;
    // The counterpart of the 0 that EncodeRun::Top writes before a value that is no struct.
    if (delta != 0) return Fail("gob: non-zero delta for a single value");
    return Value(t, want, 1, out);
  }

  size_t left() const { return data_.size() - pos_; }
  const std::string& error() const { return error_; }
  bool Fail(std::string message) {
    // Keeps the first message, which names the cause. It returns false so that a caller can fail
    // and return in one statement.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

 private:
  // Every element takes at least one byte, so a count beyond the bytes left is a lie.
  bool Count(uint64_t& n, uint64_t bytes_per_item) {
    if (!Uint(n)) return false;
    // Divides instead of multiplying the count, which could overflow.
    if (n > left() / bytes_per_item) {
      return Fail(fmt::format("gob: count {} exceeds the {} bytes left in the message", n, left()));
    }
    return true;
  }

  std::string_view data_;
  size_t pos_ = 0;
  size_t values_ = 0;
  std::string error_;
};

// Whether a value of the received type `w` can be received as `t`, as Go decides it.
bool Compatible(const GobType& w, const GobType& t,
                std::set<std::pair<const GobType*, const GobType*>>& assumed) {
  // Treating a known pair as compatible cannot hide a mismatch: the first mismatch ends the whole
  // comparison, so a pair met again is either still being compared or has passed.
  if (!assumed.insert({&w, &t}).second) return true;  // recursive types: already on the way
  if (w.kind != t.kind) return false;
  switch (w.kind) {
    case GobKind::kSlice:
      return Compatible(*w.elem, *t.elem, assumed);
    case GobKind::kArray:
      return w.length == t.length && Compatible(*w.elem, *t.elem, assumed);
    case GobKind::kMap:
      return Compatible(*w.key, *t.key, assumed) && Compatible(*w.elem, *t.elem, assumed);
    case GobKind::kStruct: {
      // Fields missing on either side are ignored, but something must match: {A, B} can be
      // received as {B, C} because of B, while {A} cannot be received as {C}. A struct without
      // fields fits any other.
      size_t matched = 0;
      for (const GobTypeField& f : w.fields) {
        const GobTypeField* tf = t.Field(f.name);
        if (tf == nullptr) continue;
        if (!Compatible(*f.type, *tf->type, assumed)) return false;
        ++matched;
      }
      return matched > 0 || w.fields.empty() || t.fields.empty();
    }
    default:
      return true;
  }
}

// Whether the types just resolved hold an array that contains itself with no slice, map or
// struct in between: such a type has no finite value, and Go cannot declare one (its
// recursive types go through slices, maps or structs). Types resolved for earlier values
// passed this check then and refer only to each other, so a cycle must run through the
// new ones, and a walk can stop at the first older type: a long chain of arrays that
// earlier values built up one level at a time is no cycle.
bool ArrayCycle(const std::vector<const GobType*>& created) {
  enum class Mark { kUnvisited, kOnWalk, kCleared };
  std::unordered_map<const GobType*, Mark> marks;
  // Types from earlier values are not entered, so find() misses them and the walk ends there.
  for (const GobType* t : created)
    marks.emplace(t, Mark::kUnvisited);
  std::vector<Mark*> walk;
  for (const GobType* start : created) {
    walk.clear();
    for (const GobType* t = start; t->kind == GobKind::kArray; t = t->elem) {
      auto it = marks.find(t);
      // A cleared node was the start or part of a chain that ended, so following it again is
      // needless; that keeps the work linear in the number of types.
      if (it == marks.end() || it->second == Mark::kCleared) break;
      // If 65 is an array of 66 and 66 an array of 65, the walk marks both and then meets 65
      // again.
      if (it->second == Mark::kOnWalk) return true;
      it->second = Mark::kOnWalk;
      // Pointers to the map's values stay valid, since nothing is inserted after the loop above.
      walk.push_back(&it->second);
    }
    for (Mark* m : walk)
      *m = Mark::kCleared;
  }
  return false;
}

}  // namespace

struct GobDecoder::State {
  std::map<int64_t, WireDef> defs;
  std::map<int64_t, const GobType*> types;  // resolved from defs; the predefined ones aside
  std::vector<const GobType*> created;      // by the Resolve in progress
  // Owns the resolved nodes. A message's type points into it, so it can be used just as long as
  // the decoder exists.
  GobTypeSet owned;
};

GobDecoder::GobDecoder(GobSource& source, size_t max_message)
    : source_(source), max_message_(max_message), state_(std::make_unique<State>()) {}

// Defined here, where State is complete, because the unique_ptr needs the full type to delete it.
GobDecoder::~GobDecoder() = default;

base::Status GobDecoder::Fail(std::string message) {
  // Permanent: after an error in the stream the start of the next message is unknown, so Read
  // repeats the stored error from then on.
  failed_ = true;
  error_ = std::move(message);
  return base::Error(error_);
}

base::Status GobDecoder::Fill(size_t need) {
  // Reads what is missing, at least a page: the host's replies are mostly a few dozen
  // bytes, and every page the buffer touches costs a short-lived process its start-up.
  constexpr size_t kLeastRead = 4096;
  // A source may deliver less than asked for, so it is read until enough is there. Bytes beyond
  // `need` stay in the buffer for the next message.
  while (buffer_.size() - start_ < need) {
    const size_t old = buffer_.size();
    // With 300 bytes unread and 10000 needed it asks for 9700; with 20 needed and none there, for
    // 4096.
    const size_t chunk = std::max(kLeastRead, need - (old - start_));
    buffer_.resize(old + chunk);
    auto n = source_.Read(buffer_.data() + old, chunk);
    // Cuts the buffer back to what really arrived, after a failed read too.
    buffer_.resize(old + (n ? *n : 0));
    if (!n) return Fail(n.error().message());
    // Does not mark the decoder as failed: ReadMessage decides what the end of the data means at
    // its position.
    if (*n == 0) return base::Error("EOF");
  }
  return {};
}

base::Result<std::string_view> GobDecoder::ReadMessage(bool inside_sequence) {
  // Drops the previous message and thereby invalidates the view returned for it. Decoded values
  // are not affected, because the parser copies their strings.
  buffer_.erase(0, start_);
  start_ = 0;
  if (auto s = Fill(1); !s) {
    // Tells an error of the source, already recorded by Fill, from a plain end of data.
    if (failed_) return std::move(s).error();
    // Between values the end is regular, but a definition must be followed by the value that needs
    // it.
    return Fail(inside_sequence ? "unexpected EOF" : "EOF").error();
  }
  auto first = static_cast<unsigned char>(buffer_[0]);
  size_t prefix = 1;
  uint64_t length = first;
  // The same encoding as in Parser::Uint, read here step by step because the bytes may not have
  // arrived yet.
  if (first >= 0x80) {
    size_t n = 256u - first;
    if (n > 8) return Fail("gob: invalid message length").error();
    if (auto s = Fill(1 + n); !s) {
      return failed_ ? std::move(s).error() : Fail("unexpected EOF").error();
    }
    length = 0;
    for (size_t i = 1; i <= n; ++i)
      length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
    prefix += n;
  }
  if (length == 0) return Fail("gob: empty message").error();
  // Checked before Fill, so that an announced length cannot make the buffer grow beyond the limit,
  // and before the cast to size_t.
  if (length > max_message_) {
    return Fail(fmt::format("gob: message of {} bytes exceeds the limit of {} bytes", length,
                            max_message_))
        .error();
  }
  auto size = static_cast<size_t>(length);
  if (auto s = Fill(prefix + size); !s) {
    return failed_ ? std::move(s).error() : Fail("unexpected EOF").error();
  }
  start_ = prefix + size;
  // start_ was 0 on entry and now equals the length prefix plus the body, so bytes read ahead are
  // not counted.
  consumed_ += start_;
  return std::string_view(buffer_).substr(prefix, size);
}

base::Status GobDecoder::Define(int64_t id, std::string_view body) {
  if (id < kFirstUserId || id > kMaxTypeId || state_->defs.count(id) != 0) {
    return Fail(fmt::format("gob: duplicate type received (id {})", id));
  }
  if (state_->defs.size() >= kMaxTypes) {
    return Fail(fmt::format("gob: more than {} type definitions", kMaxTypes));
  }
  Parser p(body);
  GobValue wire;
  // A definition is itself a gob value of the predefined wireType, so the ordinary struct parser
  // reads it, with all fields kept.
  if (!p.Struct(*Pre().wire, nullptr, 1, wire)) return Fail(p.error());
  if (p.left() != 0) return Fail("gob: extra data after a type definition");

  auto invalid = [&](std::string_view why) {
    return Fail(fmt::format("gob: invalid definition of type {}: {}", id, why));
  };
  if (wire.fields().size() != 1) return invalid("it must have exactly one kind");
  const GobField& kind = wire.fields().front();
  const GobValue& detail = kind.value;
  WireDef def;
  if (const GobValue* common = detail.Find("CommonType")) {
    if (const GobValue* name = common->Find("Name")) def.name = name->AsString();
  }
  // A missing id reads as 0 and is refused. Whether the type exists is not asked here, since its
  // definition may still follow; Resolve finds out.
  auto ref = [&](const GobValue* v, int64_t& out) {
    out = v == nullptr ? 0 : v->AsInt();
    return out > 0 && out <= kMaxTypeId;
  };
  if (kind.name == "ArrayT") {
    def.kind = GobKind::kArray;
    if (!ref(detail.Find("Elem"), def.elem)) return invalid("bad element type id");
    const GobValue* len = detail.Find("Len");
    int64_t length = len == nullptr ? 0 : len->AsInt();
    if (length < 0) return invalid("negative array length");
    def.length = static_cast<uint64_t>(length);
  } else if (kind.name == "SliceT") {
    def.kind = GobKind::kSlice;
    if (!ref(detail.Find("Elem"), def.elem)) return invalid("bad element type id");
  } else if (kind.name == "MapT") {
    def.kind = GobKind::kMap;
    if (!ref(detail.Find("Key"), def.key)) return invalid("bad key type id");
    if (!ref(detail.Find("Elem"), def.elem)) return invalid("bad element type id");
  } else if (kind.name == "StructT") {
    def.kind = GobKind::kStruct;
    if (const GobValue* fields = detail.Find("Field")) {
      // Unique names are what lets fields be matched by name later, in Field, Find and Compatible.
      std::set<std::string> names;
      for (const GobValue& f : fields->items()) {
        const GobValue* name = f.Find("Name");
        int64_t field_id = 0;
        if (name == nullptr || name->AsString().empty()) return invalid("a field without name");
        if (!names.insert(name->AsString()).second) return invalid("a duplicate field name");
        if (!ref(f.Find("Id"), field_id)) return invalid("bad field type id");
        def.fields.emplace_back(name->AsString(), field_id);
      }
    }
  } else {
    def.marshaler = true;
  }
  state_->defs.emplace(id, std::move(def));
  return {};
}

base::Result<const GobType*> GobDecoder::Resolve(int64_t id, int depth) {
  // Predefined and already resolved types return before the depth check, so they do not add to the
  // nesting.
  if (const GobType* t = Pre().TypeOf(id)) return t;
  if (auto it = state_->types.find(id); it != state_->types.end()) return it->second;
  if (depth > kMaxDepth) {
    return Fail(fmt::format("gob: types nested deeper than {}", kMaxDepth)).error();
  }
  if (id == 7) return Fail("gob: complex numbers are not supported").error();
  if (id == 8) return Fail("gob: interface values are not supported").error();
  auto it = state_->defs.find(id);
  if (it == state_->defs.end()) return Fail(fmt::format("gob: unknown type id {}", id)).error();
  const WireDef& def = it->second;
  if (def.marshaler) {
    return Fail(fmt::format("gob: type {} ({}) uses its own marshalling, which is not supported",
                            id, def.name))
        .error();
  }
  // The node is registered before its parts so that recursive references find it.
  GobType& t = state_->owned.Struct(def.name);
  // The node is created as a struct and takes its real kind here, before a recursive reference can
  // reach it.
  t.kind = def.kind;
  t.length = def.length;
  // If a part fails below, the unfinished node stays registered. That has no effect, because
  // errors in Resolve go through Fail and the decoder accepts no further reads.
  state_->types[id] = &t;
  state_->created.push_back(&t);
  auto part = [&](int64_t part_id) { return Resolve(part_id, depth + 1); };
  if (def.kind == GobKind::kStruct) {
    for (const auto& [name, field_id] : def.fields) {
      TRY_ASSIGN(const GobType* f, part(field_id));
      // With recursive types `f` may point to a node that is still being filled, so just its
      // address is used here.
      t.fields.push_back({name, f});
    }
    return &t;
  }
  if (def.kind == GobKind::kMap) {
    TRY_ASSIGN(t.key, part(def.key));
  }
  TRY_ASSIGN(t.elem, part(def.elem));
  return &t;
}

base::Result<GobMessage> GobDecoder::Next() {
  return Read(nullptr);
}

base::Result<GobValue> GobDecoder::Decode(const GobType& want) {
  TRY_ASSIGN(GobMessage m, Read(&want));
  return std::move(m.value);
}

// The value is parsed completely even though it is thrown away: definitions before it are kept for
// later values, and malformed data still fails.
base::Status GobDecoder::Skip() {
  TRY(Read(nullptr));
  return {};
}

base::Result<GobMessage> GobDecoder::Read(const GobType* want) {
  if (failed_) return base::Error(error_);
  bool defined = false;
  for (;;) {
    TRY_ASSIGN(std::string_view body, ReadMessage(defined));
    Parser p(body);
    int64_t id = 0;
    if (!p.Int(id)) return Fail(p.error()).error();
    if (id < 0) {
      // INT64_MIN has no positive counterpart, so negating it below would overflow.
      if (id == INT64_MIN) return Fail("gob: invalid type id").error();
      TRY(Define(-id, body.substr(body.size() - p.left())));
      defined = true;
      continue;
    }
    // ArrayCycle must see the types resolved for this value and none from before.
    state_->created.clear();
    TRY_ASSIGN(const GobType* type, Resolve(id, 0));
    // Has to wait until Resolve has linked all parts, since a cycle may close with the last of
    // them.
    if (ArrayCycle(state_->created)) {
      return Fail("gob: invalid definition: an array type contains itself").error();
    }
    if (want != nullptr) {
      std::set<std::pair<const GobType*, const GobType*>> assumed;
      if (!Compatible(*type, *want, assumed)) {
        // Returned without Fail: the whole message has left the buffer, so the stream is still in
        // step and the next call reads the next value.
        return base::Error(fmt::format("gob: type mismatch: received {} where {} was expected",
                                       Describe(*type), Describe(*want)));
      }
    }
    GobMessage m;
    m.type = type;
    if (!p.Top(*type, want, m.value)) return Fail(p.error()).error();
    // The body must be used up exactly; bytes left over mean that type and data do not agree.
    if (p.left() != 0) return Fail("gob: extra data after a value").error();
    return m;
  }
}

}  // namespace host
