// Percent-encoding of text that becomes part of a URL.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Escapes text for use as a query value in the form encoding: letters, digits and "-_.~"
// stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// Escapes text for use as one path segment: letters, digits and "-_.~" stay, every other
// byte (a "/" included) becomes "%XX".
std::string PathEscape(std::string_view text);

}  // namespace util
