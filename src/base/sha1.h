// SHA-1, for the one place a protocol asks for it: the WebSocket handshake's accept value
// (RFC 6455, 4.2.2), which proves that the server read our key. It protects nothing here,
// so the hash being broken for signatures does not matter.
#pragma once

#include <array>
#include <string_view>

namespace base {

// The 20-byte SHA-1 digest of bytes (FIPS 180-4).
std::array<unsigned char, 20> Sha1(std::string_view bytes);

}  // namespace base
