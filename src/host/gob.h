// Go's encoding/gob wire format: self-describing values on a stream of length-prefixed
// messages, each side describing a type once per stream before its first value. Types
// are described by GobType graphs and values by GobValue trees; interface values, complex
// numbers and types with their own marshalling are not supported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace host {

// The kinds of gob types and values. Ints and uints are 64 bits wide on the wire whatever
// their Go width; floats are float64.
enum class GobKind { kBool, kInt, kUint, kFloat, kBytes, kString, kSlice, kArray, kMap, kStruct };

struct GobType;

// The name of a struct field. Names are immutable and cheap to copy. A name written as a
// string literal is a view of the literal, which lives as long as the program: the types and
// values that code builds name their fields without allocating. Any other name is one shared
// copy: a copy of the name copies a handle, so the values that a decoder builds of one struct
// type all refer to the name their type holds, however long it is and however many values a
// message carries.
class GobName {
 public:
  GobName() = default;  // the empty name
  // A string literal (or other text of static storage known at compile time): not copied.
  template <size_t N>
  consteval GobName(const char (&literal)[N])
      : text_(literal, std::char_traits<char>::length(literal)) {}
  GobName(std::string_view name);
  GobName(std::string name);

  std::string_view str() const { return text_; }
  operator std::string_view() const { return text_; }
  bool empty() const { return text_.empty(); }

  // Names of one literal, as a type's and its values' often are, are equal at a glance.
  friend bool operator==(const GobName& a, const GobName& b) {
    if (a.text_.data() == b.text_.data()) return a.text_.size() == b.text_.size();
    return a.text_ == b.text_;
  }
  friend bool operator==(const GobName& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const GobName& a, const char* b) { return a.text_ == b; }

 private:
  std::string_view text_;
  std::shared_ptr<const std::string> owner_;  // the shared copy; null for a literal
};

// A named field of a struct type.
struct GobTypeField {
  GobName name;
  const GobType* type = nullptr;
};

// The description of a gob type. Nodes refer to each other by pointer, so recursive
// types are graphs; whoever made a node (GobTypeSet, a GobDecoder, or the predefined
// types) owns it and keeps it alive.
struct GobType {
  GobKind kind = GobKind::kBool;
  std::string name;                  // the type's name on the wire (structs), may be empty
  const GobType* elem = nullptr;     // element of a slice, array or map
  const GobType* key = nullptr;      // key of a map
  uint64_t length = 0;               // length of an array
  std::vector<GobTypeField> fields;  // fields of a struct, in wire order

  // The predefined scalar types (static storage).
  static const GobType& Bool();
  static const GobType& Int();
  static const GobType& Uint();
  static const GobType& Float();
  static const GobType& Bytes();
  static const GobType& String();

  // The field called `name`, or nullptr.
  const GobTypeField* Field(std::string_view name) const;
};

// Owns a family of user-defined types. Nodes never move, so the references handed out
// stay valid for the set's lifetime, also when the set itself is moved.
class GobTypeSet {
 public:
  // A new slice, array or map type of the given parts, which must outlive it.
  const GobType& Slice(const GobType& elem);
  const GobType& Array(const GobType& elem, uint64_t length);
  const GobType& Map(const GobType& key, const GobType& elem);
  // A struct type; its field names are distinct, as Go's are. The result is mutable so
  // that a recursive type can add its fields after creating the node they refer to;
  // finish it before encoding with it.
  GobType& Struct(std::string name, std::vector<GobTypeField> fields = {});

 private:
  GobType& Add(GobType type);
  std::deque<GobType> types_;  // grows at the end only, so its elements stay where they are
};

struct GobField;
struct GobEntry;

// A gob value: a scalar, a list (slice or array), a map, or a struct whose fields are
// named, so that a decoded value can be read without its type. A struct value may leave
// out fields; an absent field means the field's zero value.
class GobValue {
 public:
  GobValue();  // the bool false
  // Values copy and move deeply, like the trees they are.
  GobValue(const GobValue& other);
  GobValue(GobValue&& other) noexcept;
  GobValue& operator=(const GobValue& other);
  GobValue& operator=(GobValue&& other) noexcept;
  ~GobValue();

  // A value of the named kind. Bytes and String hold arbitrary bytes (gob does not check
  // UTF-8); Map keeps its entries in the order given, which is the order sent.
  static GobValue Bool(bool v);
  static GobValue Int(int64_t v);
  static GobValue Uint(uint64_t v);
  static GobValue Float(double v);
  static GobValue Bytes(std::string v);
  static GobValue String(std::string v);
  static GobValue Slice(std::vector<GobValue> items);
  static GobValue Array(std::vector<GobValue> items);
  static GobValue Map(std::vector<GobEntry> entries);
  static GobValue Struct(std::vector<GobField> fields);

  GobKind kind() const { return kind_; }

  // The accessors require the matching kind (AsString: bytes or string; items: slice or
  // array); asking a value of another kind is a programming error.
  bool AsBool() const;
  int64_t AsInt() const;
  uint64_t AsUint() const;
  double AsFloat() const;
  const std::string& AsString() const;
  const std::vector<GobValue>& items() const;
  const std::vector<GobEntry>& entries() const;
  const std::vector<GobField>& fields() const;

  // The struct field called `name`, or nullptr when the value does not carry it (or is
  // not a struct).
  const GobValue* Find(std::string_view name) const;

  // Whether the value is the zero value of its kind: false, 0, empty text, slice or map,
  // an array or struct of zero values. Gob leaves zero struct fields out, except fields
  // that are structs or arrays.
  bool IsZero() const;

  // A readable rendering for messages and test output, e.g. {Name: "x", Seq: 1u}.
  std::string DebugString() const;

  // The bytes of memory that the value holds: its own size and the heap storage of its
  // text, items, entries and fields, all the way down. Field names are not counted: they
  // are shared with the type they came from (see GobDecoder for the bound on decoded
  // values).
  size_t Footprint() const;

  // Deep equality; maps compare as sets of entries, whatever their order.
  friend bool operator==(const GobValue& a, const GobValue& b);

 private:
  using List = std::vector<GobValue>;
  using Entries = std::vector<GobEntry>;
  using Fields = std::vector<GobField>;
  // A value of `kind` whose data is made in place from `data`.
  template <typename T>
  GobValue(GobKind kind, T&& data);

  GobKind kind_ = GobKind::kBool;
  // One alternative per representation; slices and arrays share List, bytes and
  // strings share std::string.
  std::variant<bool, int64_t, uint64_t, double, std::string, List, Entries, Fields> data_;
};

// A field of a struct value.
struct GobField {
  GobName name;
  GobValue value;
  friend bool operator==(const GobField&, const GobField&) = default;
};

// The fields of a struct value, each moved in from a braced list: GobValue::Struct(
// GobFields({{"Name", name}, {"Id", id}})). A braced list given to GobValue::Struct itself
// is an initializer_list, whose elements can only be copied, trees and all.
template <size_t N>
std::vector<GobField> GobFields(GobField (&&fields)[N]) {
  return {std::make_move_iterator(fields), std::make_move_iterator(fields + N)};
}

// An entry of a map value.
struct GobEntry {
  GobValue key;
  GobValue value;
  friend bool operator==(const GobEntry&, const GobEntry&) = default;
};

// Writes values of described types as a gob stream. Type definitions are sent once per
// encoder, before the first value that needs them, with ids from 65 in the order of
// first use (outer types before the types they refer to, as Go does). Types are known by
// address, so they must outlive the encoder. Copying an encoder copies the stream's state.
class GobEncoder {
 public:
  GobEncoder() = default;

  // Returns the messages that transmit `value` as a `type`: any definitions this stream
  // still owes, then the value. Fails, changing nothing, when the value does not fit the
  // type (wrong kind, unknown field, wrong array length, or an unfinished type).
  base::Result<std::string> Encode(const GobType& type, const GobValue& value);
  // The same, appended to `out`; on failure `out` is left as it was.
  base::Status Encode(const GobType& type, const GobValue& value, std::string& out);

 private:
  std::unordered_map<const GobType*, int64_t> sent_;
  int64_t next_id_ = 65;
};

// Where a decoder gets its bytes.
class GobSource {
 public:
  virtual ~GobSource() = default;
  // Reads up to `size` bytes into `data`: the count read, 0 at the end of the stream,
  // or the read error.
  virtual base::Result<size_t> Read(char* data, size_t size) = 0;
};

// A source over bytes in memory (not copied: they must outlive the source).
class GobStringSource final : public GobSource {
 public:
  explicit GobStringSource(std::string_view bytes) : bytes_(bytes) {}
  base::Result<size_t> Read(char* data, size_t size) override;

 private:
  std::string_view bytes_;
};

// One decoded value and its type as the sender described it (owned by the decoder).
struct GobMessage {
  const GobType* type = nullptr;
  GobValue value;
};

// Reads a gob stream. Hostile or broken input ends in an error, never in a crash or in
// memory out of proportion to the bytes actually received: messages are capped, counts
// checked against the bytes left, nesting bounded, definitions validated. After an error
// in the framing or the definitions of the stream, failed() is true and every later call
// fails with the same error; a value that merely does not match the caller's expectation
// leaves the stream usable.
//
// Memory: the value that a call of Next() or Decode() returns has a Footprint() of at most
// kFootprintPerByte times the growth of consumed() during the call (the value's message
// and the definitions before it). Every part of a value takes at least one byte on the
// wire, lists keep no spare room, and the names of struct fields are shared with the types
// instead of copied into each value: a 60 KB field name set by 40,000 values is held once.
// Building a value may take up to about twice its footprint for a moment, while its lists
// grow. Types are held by the decoder, in proportion to the definitions received and at
// most kMaxTypes of them.
class GobDecoder {
 public:
  // Limits on what a peer may make the decoder hold. The default message cap is far above
  // what the host sends (its largest answers are a command's output lines).
  static constexpr size_t kDefaultMaxMessage = 16u << 20;
  static constexpr int kMaxDepth = 100;           // nesting of values and of type definitions
  static constexpr size_t kMaxTypes = 4096;       // definitions per stream
  static constexpr size_t kMaxValues = 1u << 20;  // values (tree nodes) per message
  static constexpr size_t kFootprintPerByte = sizeof(GobValue);  // see "Memory" above

  // Reads from `source`, which must outlive the decoder; a message longer than
  // `max_message` bytes is an error.
  explicit GobDecoder(GobSource& source, size_t max_message = kDefaultMaxMessage);
  ~GobDecoder();
  GobDecoder(const GobDecoder&) = delete;
  GobDecoder& operator=(const GobDecoder&) = delete;

  // Reads the next value with the type definitions before it. At the clean end of the
  // stream the error is "EOF"; a stream that ends inside a message or after definitions
  // without their value gives "unexpected EOF".
  base::Result<GobMessage> Next();

  // Reads the next value and checks that its type can be received as `want` by Go's
  // rules: same kinds (int and uint do not mix), struct fields matched by name, fields
  // that `want` lacks dropped, arrays of equal length. Fails with "gob: type mismatch"
  // when not; the value is consumed either way.
  base::Result<GobValue> Decode(const GobType& want);

  // Reads and discards the next value, whatever its type.
  base::Status Skip();

  // Whether the stream is unusable (see above).
  bool failed() const { return failed_; }

  // The bytes of the stream taken in whole messages so far, length prefixes included.
  uint64_t consumed() const { return consumed_; }

 private:
  struct State;
  base::Status Fail(std::string message);
  base::Result<GobMessage> Read(const GobType* want);
  base::Result<std::string_view> ReadMessage(bool inside_sequence);
  base::Status Fill(size_t need);
  base::Result<const GobType*> Resolve(int64_t id, int depth);
  base::Status Define(int64_t id, std::string_view body);

  GobSource& source_;
  size_t max_message_;
  std::string buffer_;  // bytes received and not yet consumed, from start_
  size_t start_ = 0;
  uint64_t consumed_ = 0;
  bool failed_ = false;
  std::string error_;
  std::unique_ptr<State> state_;
};

}  // namespace host
