// libcurl and OpenSSL are loaded at the first request that needs them (see dynload.cc).
#pragma once

#include <string_view>

namespace net {

// Why the HTTP libraries (libcurl, and OpenSSL under it) could not be loaded; empty once
// they are loaded. Loads them.
std::string_view HttpLibraryError();

// The same for OpenSSL alone (libssl and libcrypto), which the tunnel's TLS and the trusted
// roots need. Loads them, and not libcurl.
std::string_view TlsLibraryError();

}  // namespace net
