#include "net/websocket_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstring>

#include "base/sha1.h"
#include "base/text.h"

namespace net {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxControlPayload = 125;

// Boost's error_category has a protected, non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int value) const override {
    switch (static_cast<FrameError>(value)) {
      case FrameError::kMasked:
        return "the server sent a masked frame";
      case FrameError::kReservedBits:
        return "the server set reserved bits of a frame";
      case FrameError::kUnknownOpcode:
        return "the server sent a frame of an unknown opcode";
      case FrameError::kBadControlFrame:
        return "the server sent a control frame that is fragmented or over 125 bytes";
      case FrameError::kBadLength:
        return "the server sent a frame length over 2^63";
      case FrameError::kBadContinuation:
        return "the server sent a continuation frame outside a fragmented message, or a "
               "new message inside one";
      case FrameError::kBadClosePayload:
        return "the server sent a close frame with a 1-byte payload";
      case FrameError::kNoCloseFrame:
        return "the server ended the connection without a close frame";
      case FrameError::kNoRandomBytes:
        return "the system gave no random bytes for a frame's mask";
    }
    return "websocket error";
  }
};
#pragma GCC diagnostic pop

std::uint64_t readBigEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i)
    value = (value << 8) | p[i];
  return value;
}

// A value of the server's in quotes, with every byte outside printable ASCII (and the
// quote and the backslash) escaped, and cut after 100 bytes: it goes into a trace line.
std::string quoted(std::string_view value) {
  constexpr std::size_t kLongest = 100;
  std::string text = "\"";
  for (std::size_t i = 0; i < value.size() && i < kLongest; ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      text += fmt::format("\\x{:02x}", c);
    } else {
      text += static_cast<char>(c);
    }
  }
  if (value.size() > kLongest) text += "...";
  return text + "\"";
}

}  // namespace

const boost::system::error_category& WebSocketCategory() {
  static const Category category;
  return category;
}

ErrorCode MakeErrorCode(FrameError error) {
  return ErrorCode(static_cast<int>(error), WebSocketCategory());
}

FrameParser::Event FrameParser::Next(std::string_view input) {
  Event event;
  if (failed_) {
    event.kind = Kind::kError;
    event.error = MakeErrorCode(FrameError::kBadContinuation);
    return event;
  }
  auto fail = [&](FrameError error) {
    failed_ = true;
    event.kind = Kind::kError;
    event.consumed = 0;
    event.payload = {};
    event.error = MakeErrorCode(error);
    return event;
  };
  if (dataLeft_ > 0) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft_, input.size()));
    if (take == 0) return event;
    dataLeft_ -= take;
    event.kind = Kind::kData;
    event.consumed = take;
    event.payload = input.substr(0, take);
    return event;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  if (input.size() < 2) return event;
  const bool fin = (p[0] & 0x80) != 0;
  const std::uint8_t opcode = p[0] & 0x0f;
  if ((p[0] & 0x70) != 0) return fail(FrameError::kReservedBits);
  if ((p[1] & 0x80) != 0) return fail(FrameError::kMasked);
  std::size_t header = 2;
  std::uint64_t length = p[1] & 0x7f;
  if (length == 126) {
    header = 4;
  } else if (length == 127) {
    header = 10;
  }
  const bool control = (opcode & 0x8) != 0;
  if (control) {
    if (opcode != kOpClose && opcode != kOpPing && opcode != kOpPong) {
      return fail(FrameError::kUnknownOpcode);
    }
    if (!fin || length > kMaxControlPayload) return fail(FrameError::kBadControlFrame);
  } else if (opcode != kOpContinuation && opcode != kOpText && opcode != kOpBinary) {
    return fail(FrameError::kUnknownOpcode);
  }
  if (input.size() < header) return event;
  if (header == 4) length = readBigEndian(p + 2, 2);
  if (header == 10) {
    length = readBigEndian(p + 2, 8);
    if ((length >> 63) != 0) return fail(FrameError::kBadLength);
  }
  if (control) {
    if (input.size() < header + length) return event;
    event.consumed = header + static_cast<std::size_t>(length);
    event.payload = input.substr(header, static_cast<std::size_t>(length));
    if (opcode == kOpPing) {
      event.kind = Kind::kPing;
    } else if (opcode == kOpPong) {
      event.kind = Kind::kPong;
    } else {
      if (length == 1) return fail(FrameError::kBadClosePayload);
      if (length >= 2) event.closeCode = static_cast<std::uint16_t>(readBigEndian(p + header, 2));
      event.kind = Kind::kClose;
    }
    return event;
  }
  if (opcode == kOpContinuation ? !inMessage_ : inMessage_)
    return fail(FrameError::kBadContinuation);
  inMessage_ = !fin;
  dataLeft_ = length;
  std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft_, input.size() - header));
  dataLeft_ -= take;
  event.kind = Kind::kData;
  event.consumed = header + take;
  event.payload = input.substr(header, take);
  return event;
}

std::size_t WriteClientFrameHeader(unsigned char* out, std::uint8_t opcode, std::uint64_t length,
                                   const unsigned char (&mask)[4]) {
  unsigned char header[kMaxFrameHeader];
  std::size_t n = 0;
  header[n++] = static_cast<unsigned char>(0x80 | opcode);
  if (length < 126) {
    header[n++] = static_cast<unsigned char>(0x80 | length);
  } else if (length <= 0xffff) {
    header[n++] = 0x80 | 126;
    header[n++] = static_cast<unsigned char>(length >> 8);
    header[n++] = static_cast<unsigned char>(length);
  } else {
    header[n++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      header[n++] = static_cast<unsigned char>(length >> shift);
  }
  for (unsigned char byte : mask)
    header[n++] = byte;
  std::memcpy(out + kMaxFrameHeader - n, header, n);
  return n;
}

std::string CheckHandshakeReply(const HandshakeReply& reply, std::string_view key) {
  if (reply.status != 101) {
    auto known = http::obsolete_reason(
        http::int_to_status(static_cast<unsigned>(std::clamp(reply.status, 0, 999))));
    std::string_view reason(known.data(), known.size());
    if (reason == "<unknown-status>") {
      return fmt::format("websocket: bad handshake: the agent answered {}", reply.status);
    }
    return fmt::format("websocket: bad handshake: the agent answered {} {}", reply.status, reason);
  }
  if (!base::EqualFold(base::TrimSpace(reply.upgrade), "websocket")) {
    return fmt::format("websocket: bad handshake: Upgrade is {}, not \"websocket\"",
                       quoted(reply.upgrade));
  }
  bool upgrade = false;
  std::string_view tokens = reply.connection;
  while (!tokens.empty() && !upgrade) {
    std::size_t comma = tokens.find(',');
    upgrade = base::EqualFold(base::TrimSpace(tokens.substr(0, comma)), "upgrade");
    tokens = comma == std::string_view::npos ? std::string_view() : tokens.substr(comma + 1);
  }
  if (!upgrade) {
    return fmt::format("websocket: bad handshake: Connection is {}, not \"Upgrade\"",
                       quoted(reply.connection));
  }
  // Only a key of ours has the accept value to compare with: 16 bytes in base64.
  if (key.size() != 24) {
    return "websocket: bad handshake: the key is not one of this client's";
  }
  // The server's proof that it read the key: the key with the protocol's own GUID, hashed.
  const auto digest = base::Sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  const std::string expected =
      base::Base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (base::TrimSpace(reply.accept) != expected) {
    return "websocket: bad handshake: Sec-WebSocket-Accept does not answer the key";
  }
  if (!base::TrimSpace(reply.extensions).empty()) {
    return fmt::format("websocket: bad handshake: extensions {} were not asked for",
                       quoted(reply.extensions));
  }
  if (!base::TrimSpace(reply.protocol).empty()) {
    return fmt::format("websocket: bad handshake: subprotocol {} was not asked for",
                       quoted(reply.protocol));
  }
  return {};
}

// 16 bytes at a time (a vector register where the machine has one), then 8, then byte by
// byte: every byte the tunnel sends passes here.
void MaskInPlace(unsigned char* data, std::size_t size, const unsigned char (&mask)[4]) {
  std::uint32_t narrow;
  std::memcpy(&narrow, mask, sizeof(narrow));
  const std::uint64_t wide = (std::uint64_t{narrow} << 32) | narrow;
  using Block = std::uint64_t __attribute__((vector_size(16)));
  const Block block = {wide, wide};
  std::size_t i = 0;
  for (; i + sizeof(Block) <= size; i += sizeof(Block)) {
    Block b;
    std::memcpy(&b, data + i, sizeof(b));
    b ^= block;
    std::memcpy(data + i, &b, sizeof(b));
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i)
    data[i] ^= mask[i % 4];
}

}  // namespace net
