#include <gtest/gtest.h>

#include <string>

#include "base/sha1.h"
#include "base/text.h"

namespace {

std::string hex(const std::array<unsigned char, 20>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// FIPS 180's examples, and lengths on each side of where the padding takes a second block
// (55, 56 and 64 bytes) and a million bytes.
TEST(Sha1, KnownDigests) {
  struct Case {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(base::Sha1(c.text)), c.digest) << c.text.size() << " bytes";
  }
}

// The WebSocket handshake's example (RFC 6455, 1.3): the accept value for its sample key.
TEST(Sha1, TheWebSocketAcceptOfTheSampleKey) {
  const auto digest = base::Sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  EXPECT_EQ(base::Base64(std::string_view(reinterpret_cast<const char*>(digest.data()), 20)),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
