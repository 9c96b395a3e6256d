// Reading the JSON documents of the platform (replies, the host's configuration): a
// document is decoded into a generic tree and one string at a time is fetched from it by a
// key path such as "resources/metadata/guid". Also: turning the body of a failed reply into
// an error. (The path helpers are in util/path.h.)
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace util {

using Json = nlohmann::json;

// Documents nested deeper than this are refused: nothing the platform sends comes close,
// and the bound keeps every walk over a tree shallow.
inline constexpr int kMaxJsonDepth = 512;

// The memory that a decoded tree may take: a fixed allowance, which no reply of the platform
// comes near, and eight times the source's length beyond it. A tree costs more than its
// text: about five times for the platform's pretty-printed replies, but up to thirty
// ("{}," is three bytes and about 90 in memory), so without a bound a reply under the
// reply size limit could take gigabytes to decode.
inline constexpr std::size_t kJsonTreeAllowance = std::size_t{16} << 20;
inline constexpr std::size_t kJsonTreeBytesPerSourceByte = 8;

// Decodes the JSON value at the start of source (white space before it allowed); whatever
// follows that value is ignored. A source that does not start with a valid value, one
// nested deeper than kMaxJsonDepth, or one whose tree would take more memory than its
// budget (above) gives the decoder's error; so does running out of memory while decoding.
// No error quotes the source: it tells where decoding stopped and why ("parse error at line
// 1, column 40: syntax error while parsing value - invalid string: missing closing quote"),
// never the bytes there, which may be a secret cut short.
base::Result<Json> GetJsonObjFromReader(std::string_view source);

// The same decoder with a budget of its own: at most `budget` bytes of memory for the tree.
base::Result<Json> DecodeJsonWithin(std::string_view source, std::size_t budget);

// The string at elemPath in the document decoded from source. An empty path gives "The
// element path must not be empty." without decoding; a decoding error comes back unchanged.
base::Result<std::string> GetStringValueFromJsonReader(std::string_view elemPath,
                                                       std::string_view source);

// The string at elemPath in jsonObj. No object (nullptr) or an empty path gives "The JSON
// Object must not be nil or the element path must not be empty.".
base::Result<std::string> GetStringValueFromRawJson(std::string_view elemPath, const Json* jsonObj);

// The lookup itself. Keys match member names exactly; arrays are looked through (the whole
// key list is tried on each element, first success wins); the last key must name a string.
// Every failure is "The string value that matches key = <first key> cannot be found.", and
// an empty key list "Can not find the value that matches the key.".
base::Result<std::string> getStringFromJsonObj(const std::vector<std::string_view>& keyPath,
                                               const Json& jsonObj);

// The error made of the body of a reply with an unexpected status: a body whose first byte
// is "{" or "[" is decoded and rendered in the generic text form (a decoding failure is
// the error instead); any other body is the message as received (an empty body gives an
// empty message).
base::Error GetErrorObjFromReader(std::string_view body);

// The same, every message prefixed with errDesc and ": ".
base::Error GetErrorObjFromReaderWithDescription(std::string_view errDesc, std::string_view body);

// The generic text form of a decoded value: map[k:v k2:v2] (keys sorted), [a b], strings
// without quotes, numbers in their shortest form (exponent form below 1e-4 and from 1e+06),
// true, false, and <nil> for null.
std::string GenericText(const Json& value);

}  // namespace util
