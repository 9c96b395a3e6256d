// libcurl and OpenSSL are loaded at the first request (see dynload.cc).
#pragma once

#include <string_view>

namespace util {

// Why the HTTP libraries could not be loaded; empty once they are loaded. Loads them.
std::string_view HttpLibraryError();

}  // namespace util
