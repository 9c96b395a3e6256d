#include "util/json.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace util {
namespace {

// What the parts of a tree cost in memory, allocator overhead included (measured with
// glibc's malloc on x86-64): a value in an array's storage, with the storage's growth; an
// object member's node, which holds the member's value; an object's or array's own
// allocation; a string's. Texts longer than the small-string buffer add their length.
constexpr std::size_t kElementCost = 24;
constexpr std::size_t kMemberCost = 96;
constexpr std::size_t kContainerCost = 64;
constexpr std::size_t kStringCost = 48;
constexpr std::size_t kSmallString = 15;

std::size_t textCost(std::size_t length) {
  return length > kSmallString ? length + 17 : 0;
}

// The decoder's message without the bytes of the document that it quotes ("...; last read:
// '<bytes>'", "number overflow parsing '<bytes>'"): those may be a secret cut short (a token
// in a configuration file), and decoder errors end up in the trace and on the screen. The
// rest of the message is the library's fixed text and the place.
std::string withoutInput(std::string_view message, std::string_view lastRead, std::size_t position,
                         int id) {
  constexpr int kNumberOverflow = 406;
  if (id == kNumberOverflow) return fmt::format("number overflow at byte {}", position);
  constexpr std::string_view kLastRead = "; last read: '";
  const std::size_t quoted = message.find(kLastRead);
  if (quoted == std::string_view::npos) return std::string(message);
  std::string out(message.substr(0, quoted));
  // What follows the quote ("; expected ...") is the library's own again.
  std::string_view after = message.substr(quoted + kLastRead.size());
  if (after.starts_with(lastRead) && after.substr(lastRead.size()).starts_with('\'')) {
    out += after.substr(lastRead.size() + 1);
  }
  return out;
}

// Builds the tree from the decoder's events, as the library's own DOM parser does: each
// value goes where the document puts it (the root, the end of the open array, or the open
// object's member named by the last key), and an object or array stays open until its end.
class TreeBuilder {
 public:
  explicit TreeBuilder(Json& root) : root_(root) {}

  // Puts value in its place and returns that place.
  Json* Place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (open_.back()->is_array()) {
      auto& items = open_.back()->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  // The open object's member name, under which its next value goes (null until then).
  void Key(const Json::string_t& name) {
    member_ = &open_.back()->get_ref<Json::object_t&>()[name];
  }
  // Places an empty object or array, which takes the values up to its Close().
  void Open(Json::value_t kind) { open_.push_back(Place(Json(kind))); }
  void Close() { open_.pop_back(); }

 private:
  Json& root_;
  std::vector<Json*> open_;  // the objects and arrays not yet closed, the innermost last
  Json* member_ = nullptr;
};

// Builds the tree (TreeBuilder), but counts nesting and stops past kMaxJsonDepth, counts
// what the tree costs and stops past its budget, and keeps the decoder's message instead
// of throwing it.
class BoundedSax {
 public:
  BoundedSax(Json& root, std::size_t budget) : tree_(root), budget_(budget) {}

  bool null() { return value(0) && put(nullptr); }
  bool boolean(bool v) { return value(0) && put(v); }
  bool number_integer(Json::number_integer_t v) { return value(0) && put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(0) && put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {
    return value(0) && put(v);
  }
  bool string(Json::string_t& v) { return value(kStringCost + textCost(v.size())) && put(v); }
  bool binary(Json::binary_t& v) { return value(kStringCost + v.size()) && put(std::move(v)); }
  bool key(Json::string_t& v) {
    if (!spend(kMemberCost + textCost(v.size()))) return false;
    tree_.Key(v);
    return true;
  }
  bool start_object(std::size_t /*size*/) {
    return value(kContainerCost) && enter(true) && open(Json::value_t::object);
  }
  bool end_object() { return leave() && close(); }
  bool start_array(std::size_t /*size*/) {
    return value(kContainerCost) && enter(false) && open(Json::value_t::array);
  }
  bool end_array() { return leave() && close(); }
  bool parse_error(std::size_t position, const std::string& lastRead, const Json::exception& ex) {
    // "[json.exception.parse_error.101] parse error at ..." reads better without the tag.
    std::string_view what = ex.what();
    if (auto close = what.find("] "); what.starts_with('[') && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    error_ = withoutInput(what, lastRead, position, ex.id);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <typename Value>
  bool put(Value&& v) {
    tree_.Place(Json(std::forward<Value>(v)));
    return true;
  }
  bool open(Json::value_t kind) {
    tree_.Open(kind);
    return true;
  }
  bool close() {
    tree_.Close();
    return true;
  }
  bool enter(bool object) {
    if (++depth_ > kMaxJsonDepth) {
      error_ = fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    inObject_[static_cast<std::size_t>(depth_)] = object;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  // A value costs its own part, and a place in its array; an object member's node (its
  // key's cost) already holds it.
  bool value(std::size_t own) {
    return spend(own + (inObject_[static_cast<std::size_t>(depth_)] ? 0 : kElementCost));
  }
  bool spend(std::size_t cost) {
    spent_ += cost;
    if (spent_ <= budget_) return true;
    error_ = fmt::format("JSON document too large to decode: its tree would take more than {}",
                         budget_ >= (1 << 20) ? fmt::format("{} MiB", budget_ >> 20)
                                              : fmt::format("{} bytes", budget_));
    return false;
  }

  TreeBuilder tree_;
  int depth_ = 0;
  std::array<bool, kMaxJsonDepth + 1> inObject_{};  // by depth; the top is no object
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::string error_;
};

// Frees a tree from its leaves up, allocating nothing. The library's destructor first
// moves the children of a container into a new vector as large as the container; for a
// tree that could not be finished for want of memory, that vector may be the allocation
// that fails, inside a destructor, which ends the process.
// get_ref throws for another type alone, and each call follows the test of its type.
// NOLINTNEXTLINE(bugprone-exception-escape)
void dismantle(Json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    while (!items.empty()) {
      dismantle(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    while (!members.empty()) {
      dismantle(members.begin()->second);
      members.erase(members.begin());
    }
  }
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> keys;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    keys.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return keys;
    start = slash + 1;
  }
}

base::Error notFound(std::string_view key) {
  return base::Error(fmt::format("The string value that matches key = {} cannot be found.", key));
}

// The lookup proper: true and `out` set on success. Failures carry no text of their own,
// since only the first key of the whole path is named to the caller.
bool lookUp(const std::vector<std::string_view>& keys, std::size_t first, const Json& node,
            std::string& out) {
  if (node.is_object()) {
    auto member = node.find(std::string(keys[first]));
    if (member == node.end()) return false;
    if (first + 1 == keys.size()) {
      if (!member->is_string()) return false;
      out = member->get_ref<const std::string&>();
      return true;
    }
    return lookUp(keys, first + 1, *member, out);
  }
  if (node.is_array()) {
    for (const Json& element : node) {
      if (lookUp(keys, first, element, out)) return true;
    }
  }
  return false;
}

// Go's %v of a float64: shortest digits that read back the same, in exponent form when
// the decimal exponent is below -4 or 6 and above.
std::string number(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exponent = std::atoi(std::string(text.substr(text.find('e') + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

void render(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += ':';
        render(member, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ' ';
        first = false;
        render(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += number(value.get<double>());
      return;
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "<nil>";
      return;
  }
}

// The shared road of the two error builders; prefix is "" or "<description>: ".
base::Error errorFromBody(std::string_view prefix, std::string_view body) {
  if (!body.empty() && (body[0] == '{' || body[0] == '[')) {
    base::Result<Json> decoded = GetJsonObjFromReader(body);
    if (!decoded.ok()) return base::Error(std::string(prefix) + decoded.error().message());
    return base::Error(std::string(prefix) + GenericText(*decoded));
  }
  return base::Error(std::string(prefix) + std::string(body));
}

}  // namespace

base::Result<Json> GetJsonObjFromReader(std::string_view source) {
  return DecodeJsonWithin(source, kJsonTreeAllowance + kJsonTreeBytesPerSourceByte * source.size());
}

base::Result<Json> DecodeJsonWithin(std::string_view source, std::size_t budget) {
  Json root;
  std::string error;
  try {
    BoundedSax sax(root, budget);
    if (Json::sax_parse(source.begin(), source.end(), &sax, Json::input_format_t::json,
                        /*strict=*/false)) {
      return root;
    }
    error = sax.error().empty() ? "invalid JSON" : sax.error();
  } catch (const std::bad_alloc&) {
    dismantle(root);
    return base::Error("out of memory while decoding a JSON document");
  }
  dismantle(root);
  return base::Error(std::move(error));
}

base::Result<std::string> GetStringValueFromJsonReader(std::string_view elemPath,
                                                       std::string_view source) {
  if (elemPath.empty()) return base::Error("The element path must not be empty.");
  TRY_ASSIGN(Json decoded, GetJsonObjFromReader(source));
  return getStringFromJsonObj(splitPath(elemPath), decoded);
}

base::Result<std::string> GetStringValueFromRawJson(std::string_view elemPath,
                                                    const Json* jsonObj) {
  if (jsonObj == nullptr || elemPath.empty()) {
    return base::Error("The JSON Object must not be nil or the element path must not be empty.");
  }
  return getStringFromJsonObj(splitPath(elemPath), *jsonObj);
}

base::Result<std::string> getStringFromJsonObj(const std::vector<std::string_view>& keyPath,
                                               const Json& jsonObj) {
  if (keyPath.empty()) return base::Error("Can not find the value that matches the key.");
  std::string out;
  if (lookUp(keyPath, 0, jsonObj, out)) return out;
  return notFound(keyPath.front());
}

base::Error GetErrorObjFromReader(std::string_view body) {
  return errorFromBody("", body);
}

base::Error GetErrorObjFromReaderWithDescription(std::string_view errDesc, std::string_view body) {
  return errorFromBody(std::string(errDesc) + ": ", body);
}

std::string GenericText(const Json& value) {
  std::string out;
  render(value, out);
  return out;
}

}  // namespace util
