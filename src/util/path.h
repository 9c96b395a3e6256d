// Paths as the file commands and the configuration reader take them: the lexical clean-up
// of a "/"-separated path, its last element, and whether a path opens for reading.
#pragma once

#include <string>
#include <string_view>

namespace util {

// True when filePath opens for reading (a directory counts); false for an empty path.
bool CheckFileExist(const std::string& filePath);

// Lexical clean-up of a path in "/" form: repeated "/" become one, "." elements go, ".."
// removes the element before it (dropped at the root, kept at the start of a relative
// path), no trailing "/" except for the root, and "." for an empty result.
std::string NormalizePath(std::string_view filePath);

// The last element of a "/"-separated path, trailing "/" ignored: "a/b/" gives "b", "/" gives
// "" (the root has no name), "name" gives "name".
std::string LastPathElement(std::string_view path);

}  // namespace util
