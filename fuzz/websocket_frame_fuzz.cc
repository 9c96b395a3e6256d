// The frames that the agent's tunnel endpoint sends, read the way the connection reads
// them: in pieces of whatever size the socket hands over, the bytes not yet consumed kept
// in front of the next piece. Whatever the bytes, every event stays within its input and
// agrees with the frame header it came from, data never exceeds what the data frames
// declared, a control frame comes whole, and a broken stream stays broken. The same bytes,
// cut at line ends, are also a handshake reply to check.
//
// Input: byte 0 says how many of the following bytes are piece sizes (its low 4 bits; a
// size byte b is a piece of b + 1 bytes, used in turn); the rest is the server's stream.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "fuzz.h"
#include "net/websocket_frame.h"

namespace {

using Kind = net::FrameParser::Kind;

// An event that ended in kError left the parser broken for good.
void CheckStaysBroken(net::FrameParser& parser, std::string_view input) {
  for (std::string_view more : {input, std::string_view("\x81\x00", 2), std::string_view()}) {
    net::FrameParser::Event again = parser.Next(more);
    FUZZ_CHECK(again.kind == Kind::kError, "the parser read on after an error");
    FUZZ_CHECK(again.consumed == 0, "an error consumed bytes");
  }
}

// The length that a frame header at the start of input declares, and the header's size; 0
// for the size while the header is incomplete.
struct Declared {
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
  std::size_t headerSize = 0;
};
Declared ReadHeader(std::string_view input) {
  Declared d;
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  if (input.size() < 2) return d;
  d.opcode = p[0] & 0x0f;
  d.length = p[1] & 0x7f;
  std::size_t size = d.length == 126 ? 4 : d.length == 127 ? 10 : 2;
  if (input.size() < size) return d;
  if (size > 2) {
    d.length = 0;
    for (std::size_t i = 2; i < size; ++i)
      d.length = (d.length << 8) | p[i];
  }
  d.headerSize = size;
  return d;
}

void CheckHandshake(std::string_view text) {
  auto f = fuzz::Split(text, '\n', 8);
  f.resize(8);
  net::HandshakeReply reply;
  for (char c : f[0].substr(0, 3))
    reply.status = reply.status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
  reply.reason = std::string(f[1]);
  reply.upgrade = std::string(f[2]);
  reply.connection = std::string(f[3]);
  reply.accept = std::string(f[4]);
  reply.extensions = std::string(f[5]);
  reply.protocol = std::string(f[6]);
  // The key is always the connection's own: 24 characters of base64 in a string. Beast's
  // accept routine asserts on a longer one and copies from the view's pointer even when it
  // is empty, so the fuzzed key is held to that shape.
  const std::string key(f[7].substr(0, 24));
  const std::string why = net::CheckHandshakeReply(reply, key);
  if (why.empty()) {
    FUZZ_CHECK(reply.status == 101, "accepted status " + std::to_string(reply.status));
    FUZZ_CHECK(base::EqualFold(base::TrimSpace(reply.upgrade), "websocket"),
               "accepted Upgrade " + reply.upgrade);
    FUZZ_CHECK(base::TrimSpace(reply.extensions).empty(), "accepted extensions");
    FUZZ_CHECK(base::TrimSpace(reply.protocol).empty(), "accepted a subprotocol");
  } else {
    FUZZ_CHECK(why.starts_with("websocket: bad handshake: "), why);
    // The server's words reach the trace only escaped: printable ASCII, no line breaks.
    for (char c : why)
      FUZZ_CHECK(c >= 0x20 && c < 0x7f, "an unescaped byte in: " + why);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t sizeBytes = std::min<std::size_t>(data[0] & 0x0f, size - 1);
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < sizeBytes; ++i)
    pieces.push_back(std::size_t{data[1 + i]} + 1);
  const std::string_view stream = fuzz::Text(data + 1 + sizeBytes, size - 1 - sizeBytes);

  net::FrameParser parser;
  std::string buffer;
  bool broken = false;
  std::uint64_t declaredData = 0;  // the lengths of the data frames begun so far
  std::uint64_t dataSeen = 0;
  std::uint64_t frameLeft = 0;  // payload bytes of the current data frame still to come
  std::size_t at = 0;
  for (std::size_t n = 0; at < stream.size(); ++n) {
    const std::size_t piece = pieces.empty() ? stream.size() : pieces[n % pieces.size()];
    buffer.append(stream.substr(at, piece));
    at += std::min(piece, stream.size() - at);
    if (broken) {
      CheckStaysBroken(parser, buffer);
      continue;
    }
    for (;;) {
      const net::FrameParser::Event event = parser.Next(buffer);
      FUZZ_CHECK(event.consumed <= buffer.size(), "consumed more than the input");
      if (!event.payload.empty()) {
        FUZZ_CHECK(event.payload.data() >= buffer.data() &&
                       event.payload.data() + event.payload.size() <= buffer.data() + buffer.size(),
                   "a payload outside the input");
      }
      if (event.kind == Kind::kNeedMore) {
        FUZZ_CHECK(event.consumed == 0, "kNeedMore consumed bytes");
        // The connection's buffer must always have room for what the parser waits for.
        FUZZ_CHECK(buffer.size() < 131, "waits with " + std::to_string(buffer.size()) + " bytes");
        break;
      }
      if (event.kind == Kind::kError) {
        FUZZ_CHECK(event.consumed == 0, "an error consumed bytes");
        FUZZ_CHECK(&event.error.category() == &net::WebSocketCategory(), event.error.message());
        broken = true;
        CheckStaysBroken(parser, buffer);
        break;
      }
      FUZZ_CHECK(event.consumed > 0, "an event without progress");
      FUZZ_CHECK(event.payload.empty() ||
                     event.payload.data() + event.payload.size() <= buffer.data() + event.consumed,
                 "a payload beyond the consumed bytes");
      if (frameLeft > 0) {
        // Within a data frame's payload: the bytes as they stand.
        FUZZ_CHECK(event.kind == Kind::kData, "a frame inside a data frame's payload");
        FUZZ_CHECK(event.consumed <= frameLeft, "past the end of a data frame");
        FUZZ_CHECK(event.payload.data() == buffer.data() && event.payload.size() == event.consumed,
                   "a piece of payload that is not the input's start");
        frameLeft -= event.consumed;
      } else {
        const Declared header = ReadHeader(buffer);
        FUZZ_CHECK(header.headerSize > 0, "an event before its header was whole");
        const bool control = (header.opcode & 0x8) != 0;
        if (event.kind == Kind::kData) {
          FUZZ_CHECK(!control, "data from a control frame");
          FUZZ_CHECK(event.payload.size() <= header.length, "more data than declared");
          FUZZ_CHECK(event.consumed == header.headerSize + event.payload.size(),
                     "consumed is not header and payload");
          declaredData += header.length;
          frameLeft = header.length - event.payload.size();
        } else {
          FUZZ_CHECK(control, "a control event from a data frame");
          FUZZ_CHECK(event.payload.size() <= 125, "a control payload over 125 bytes");
          FUZZ_CHECK(event.payload.size() == header.length, "a control frame in pieces");
          FUZZ_CHECK(event.consumed == header.headerSize + header.length, "control consumed");
          const Kind expected = header.opcode == 0x9   ? Kind::kPing
                                : header.opcode == 0xa ? Kind::kPong
                                                       : Kind::kClose;
          FUZZ_CHECK(event.kind == expected, "the kind does not match the opcode");
          if (event.kind == Kind::kClose) {
            FUZZ_CHECK(event.closeCode.has_value() == (header.length >= 2), "close code");
            if (event.closeCode) {
              const auto* code = reinterpret_cast<const unsigned char*>(event.payload.data());
              FUZZ_CHECK(*event.closeCode == (code[0] << 8 | code[1]), "close code's value");
            }
          }
        }
      }
      if (event.kind == Kind::kData) dataSeen += event.payload.size();
      FUZZ_CHECK(dataSeen <= declaredData, "more data than the data frames declared");
      buffer.erase(0, event.consumed);
    }
  }

  CheckHandshake(stream);
  return 0;
}
