/*
 * Checks the client side of WebSocket framing and of its opening handshake. Hand-built server
 * frames go through an incremental parser, and a feeding helper turns its events into a list of
 * strings, so that a case can compare a whole run at once. Each stream is replayed with many
 * different cuts, none of which may change the list. The other tests compare the header bytes
 * written for client frames and pass good and altered handshake replies to a check that returns an
 * empty string on success.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "util/websocket.h"

namespace {

using util::FrameError;
using util::FrameParser;

// A server's frame: first is the byte with FIN, RSV and the opcode; the length takes the
// shortest form that holds it; no mask.
std::string Frame(std::uint8_t first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  // Lengths up to 125 fit in the second byte itself. The values 126 (0x7e) and 127 (0x7f) there
  // announce a 16-bit or 64-bit length in network byte order, so 1000 is written as 7e 03 e8.
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xffff) {
    frame += '\x7e';
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += '\x7f';
    // Most significant byte first: 65536 becomes 00 00 00 00 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((n >> shift) & 0xff);
  }
  frame.append(payload);
  return frame;
}

// n bytes that run through every value, most of them no UTF-8.
std::string Bytes(std::size_t n) {
  // Since 7 is odd, i * 7 + 3 takes all 256 byte values before it repeats, starting 3, 10, 17. A
  // lost, doubled or swapped piece of payload therefore shows up in a comparison.
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return bytes;
}

// Builds the same text that Feed appends for an error, from the enumerator's number.
std::string ErrorEntry(FrameError error) {
  return "error " + std::to_string(static_cast<int>(error));
}

// Feeds stream to a fresh parser cut at the given positions, the way the connection does:
// bytes not consumed stay in front of the next piece. Returns what came out: the data
// payloads joined where they follow one another, each control frame as one entry, and an
// error as the last entry. Checks the rules every event keeps on the way.
std::vector<std::string> Feed(std::string_view stream, const std::vector<std::size_t>& cuts) {
  FrameParser parser;
  std::vector<std::string> seen;
  // True while the last entry in seen is a data entry that the next payload may extend. Each
  // control frame resets it, so data after a ping starts a new entry.
  bool inData = false;
  std::string buffer;
  std::size_t from = 0;
  // The cuts must ascend and lie within the stream. The round after the last cut delivers the
  // rest: cuts 2 and 5 in a stream of 8 bytes give the pieces 0 to 2, 2 to 5 and 5 to 8. Without
  // cuts there is one round with everything.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    buffer.append(stream.substr(from, to - from));
    from = to;
    for (;;) {
      FrameParser::Event event = parser.Next(buffer);
      EXPECT_LE(event.consumed, buffer.size());
      if (!event.payload.empty()) {
        // The payload must be a view into the buffer just passed in, not into storage of the
        // parser's own.
        EXPECT_GE(event.payload.data(), buffer.data());
        EXPECT_LE(event.payload.data() + event.payload.size(), buffer.data() + buffer.size());
      }
      if (event.kind == FrameParser::Kind::kNeedMore) {
        // Waiting for more input must consume nothing, because the incomplete bytes stay in buffer
        // and are offered again together with the next piece.
        EXPECT_EQ(event.consumed, 0u);
        break;
      }
      if (event.kind == FrameParser::Kind::kError) {
        EXPECT_EQ(event.consumed, 0u);
        // Error categories are identified by their address, hence the comparison of pointers.
        EXPECT_EQ(&event.error.category(), &util::WebSocketCategory());
        seen.push_back("error " + std::to_string(event.error.value()));
        // Nothing is read after an error, whatever comes.
        for (std::string_view more :
             {std::string_view(buffer), std::string_view("\x81\x01x", 3), std::string_view()}) {
          EXPECT_EQ(parser.Next(more).kind, FrameParser::Kind::kError);
        }
        return seen;
      }
      EXPECT_GT(event.consumed, 0u) << "an event without progress";
      // The expectation above does not stop the function, and an event that consumes nothing would
      // repeat forever.
      if (event.consumed == 0) return seen;
      switch (event.kind) {
        case FrameParser::Kind::kData:
          // An empty payload neither opens an entry nor sets inData, so the list does not depend
          // on whether the parser reports a header before any of its payload has arrived.
          if (event.payload.empty()) break;
          if (!inData) seen.push_back("data ");
          seen.back().append(event.payload);
          inData = true;
          break;
        case FrameParser::Kind::kPing:
          seen.push_back("ping " + std::string(event.payload));
          inData = false;
          break;
        case FrameParser::Kind::kPong:
          seen.push_back("pong " + std::string(event.payload));
          inData = false;
          break;
        case FrameParser::Kind::kClose:
          // The close payload is kept whole, with the two code bytes in front of the reason; "-"
          // stands for a close without a code.
          seen.push_back("close " +
                         (event.closeCode ? std::to_string(*event.closeCode) : std::string("-")) +
                         " " + std::string(event.payload));
          inData = false;
          break;
        default:
          ADD_FAILURE() << "unexpected kind " << static_cast<int>(event.kind);
          return seen;
      }
      // The consumed bytes may go only now: event.payload points into buffer, and erasing moves
      // the bytes beneath it. That is why the cases above copy the payload.
      buffer.erase(0, event.consumed);
    }
  }
  // A stream that ends inside a frame gets an extra entry here and so cannot match its expected
  // list.
  if (!buffer.empty()) seen.push_back("left over " + std::to_string(buffer.size()));
  return seen;
}

// One stream of raw frame bytes and the entries Feed must return for it, in Feed's own notation.
struct Case {
  std::string name;
  std::string stream;
  std::vector<std::string> expected;
};

// Runs every case whole, byte by byte, cut once at every position (short streams) and cut
// at random places: the events must be the same each time.
void CheckEveryCut(const std::vector<Case>& cases) {
  // The fixed seed repeats the same cuts on every run with the same standard library, so a failing
  // round can be reproduced.
  std::mt19937 random(20240611);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Feed(c.stream, {}), c.expected);

    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < c.stream.size(); ++at)
      cuts.push_back(at);
    EXPECT_EQ(Feed(c.stream, cuts), c.expected) << "byte by byte";

    // Cutting at every position replays the whole stream once per byte, which grows with the
    // square of its length; longer streams rely on the other cuts.
    if (c.stream.size() <= 2048) {
      for (std::size_t at = 1; at < c.stream.size(); ++at)
        EXPECT_EQ(Feed(c.stream, {at}), c.expected) << "cut at " << at;
    }

    for (int round = 0; round < 30; ++round) {
      cuts.clear();
      // Even rounds take steps of 1 to 5 bytes, which cut into headers and length fields; odd
      // rounds step up to 400 and leave larger runs of payload intact.
      std::uniform_int_distribution<std::size_t> step(1, round % 2 == 0 ? 5 : 400);
      for (std::size_t at = step(random); at < c.stream.size(); at += step(random))
        cuts.push_back(at);
      EXPECT_EQ(Feed(c.stream, cuts), c.expected) << "random cuts, round " << round;
    }
  }
}

TEST(FrameParser, GivesTheSameEventsHoweverTheInputIsCut) {
  // The length 10 is given because the bytes include a zero, at which a plain C string would end.
  const std::string notUtf8("\xff\xfe\xc0\x80\x00\xed\xa0\x80\xc3\x28", 10);
  // The payload sizes 125, 126, 65535 and 65536 sit on both sides of each change of length form.
  // Neighbouring messages join in Feed's output unless a control frame stands between them: "ef"
  // ends one message, "g" is the next, and the entry reads "efg". The close bytes 03 e8 are code
  // 1000, and ff fe is reported as 65534 without a range check. The literal before "bye" is split
  // because its b would otherwise be read as part of the hex escape.
  std::vector<Case> cases = {
      {"text", Frame(0x81, "hello"), {"data hello"}},
      {"text that is no UTF-8", Frame(0x81, notUtf8), {"data " + notUtf8}},
      {"binary", Frame(0x82, notUtf8), {"data " + notUtf8}},
      {"7-bit length at its largest", Frame(0x82, Bytes(125)), {"data " + Bytes(125)}},
      {"16-bit length at its smallest", Frame(0x81, Bytes(126)), {"data " + Bytes(126)}},
      {"16-bit length", Frame(0x82, Bytes(1000)), {"data " + Bytes(1000)}},
      {"16-bit length at its largest", Frame(0x82, Bytes(65535)), {"data " + Bytes(65535)}},
      {"64-bit length", Frame(0x81, Bytes(65536)), {"data " + Bytes(65536)}},
      {"empty data frames",
       Frame(0x81, "") + Frame(0x82, "") + Frame(0x89, "p") + Frame(0x81, "") + Frame(0x82, "x"),
       {"ping p", "data x"}},
      {"fragmented message with control frames between",
       Frame(0x01, "ab") + Frame(0x89, "p") + Frame(0x00, "cd") + Frame(0x8a, "") +
           Frame(0x00, "") + Frame(0x80, "ef") + Frame(0x82, "g"),
       {"data ab", "ping p", "data cd", "pong ", "data efg"}},
      {"binary message in fragments",
       Frame(0x02, Bytes(300)) + Frame(0x80, "z"),
       {"data " + Bytes(300) + "z"}},
      {"ping of 125 bytes", Frame(0x89, Bytes(125)), {"ping " + Bytes(125)}},
      {"pong with payload", Frame(0x8a, "abc"), {"pong abc"}},
      {"close with code and reason",
       Frame(0x88,
             "\x03\xe8"
             "bye"),
       {"close 1000 \x03\xe8"
        "bye"}},
      {"close with code only", Frame(0x88, "\xff\xfe"), {"close 65534 \xff\xfe"}},
      {"close without code", Frame(0x88, ""), {"close - "}},
      {"data around control frames",
       Frame(0x81, Bytes(200)) + Frame(0x89, "") + Frame(0x82, Bytes(70)) + Frame(0x8a, "q") +
           Frame(0x81, "end") + Frame(0x88, "\x03\xe9"),
       {"data " + Bytes(200), "ping ", "data " + Bytes(70), "pong q", "data end",
        "close 1001 \x03\xe9"}},
  };
  CheckEveryCut(cases);
}

TEST(FrameParser, ProtocolErrorsAreReportedAndStay) {
  // Frames before the bad one must still be reported, and the error is always the last entry. In
  // the masked row the second byte 0x85 is the mask bit plus length 5. Control frames may carry at
  // most 125 bytes and must be final, so the length markers 0x7e and 0x7f are errors in them. The
  // two bad 64-bit lengths have no payload behind them: the header alone must be enough to refuse
  // them. Literals with zero bytes are built with an explicit length.
  std::vector<Case> cases = {
      {"masked",
       std::string("\x81\x85\x01\x02\x03\x04"
                   "abcde"),
       {ErrorEntry(FrameError::kMasked)}},
      {"masked and empty",
       std::string("\x82\x80\x01\x02\x03\x04"),
       {ErrorEntry(FrameError::kMasked)}},
      {"control frame of 126 bytes",
       "\x89\x7e" + std::string("\x00\x7e", 2) + Bytes(126),
       {ErrorEntry(FrameError::kBadControlFrame)}},
      {"close with a 64-bit length",
       "\x88\x7f" + std::string("\x00\x00\x00\x00\x00\x00\x00\x7e", 8) + Bytes(126),
       {ErrorEntry(FrameError::kBadControlFrame)}},
      {"ping not final", std::string("\x09\x01p"), {ErrorEntry(FrameError::kBadControlFrame)}},
      {"close not final",
       std::string("\x08\x02\x03\xe8"),
       {ErrorEntry(FrameError::kBadControlFrame)}},
      {"pong not final", std::string("\x0a\x00", 2), {ErrorEntry(FrameError::kBadControlFrame)}},
      {"64-bit length with its top bit",
       "\x82\x7f" + std::string("\x80\0\0\0\0\0\0\x01", 8),
       {ErrorEntry(FrameError::kBadLength)}},
      {"64-bit length of all ones",
       "\x81\x7f" + std::string(8, '\xff'),
       {ErrorEntry(FrameError::kBadLength)}},
      {"continuation without a message",
       Frame(0x80, "a"),
       {ErrorEntry(FrameError::kBadContinuation)}},
      {"non-final continuation without a message",
       Frame(0x00, "a"),
       {ErrorEntry(FrameError::kBadContinuation)}},
      {"continuation after the message ended",
       Frame(0x01, "a") + Frame(0x80, "b") + Frame(0x80, "c"),
       {"data ab", ErrorEntry(FrameError::kBadContinuation)}},
      {"text inside a fragmented message",
       Frame(0x01, "a") + Frame(0x81, "b"),
       {"data a", ErrorEntry(FrameError::kBadContinuation)}},
      {"binary inside a fragmented message",
       Frame(0x02, "a") + Frame(0x02, "b"),
       {"data a", ErrorEntry(FrameError::kBadContinuation)}},
      {"close with a 1-byte payload",
       std::string("\x88\x01\x03"),
       {ErrorEntry(FrameError::kBadClosePayload)}},
      {"error after good frames",
       Frame(0x81, "ok") + Frame(0x89, "p") + "\xc1\x01z",
       {"data ok", "ping p", ErrorEntry(FrameError::kReservedBits)}},
  };
  // The three reserved bits one by one, then together. Combined with 0x81 they give the first
  // bytes 0xc1, 0xa1, 0x91 and 0xf1.
  for (int rsv : {0x40, 0x20, 0x10, 0x70}) {
    cases.push_back({"reserved bits " + std::to_string(rsv),
                     Frame(static_cast<std::uint8_t>(0x81 | rsv), "x"),
                     {ErrorEntry(FrameError::kReservedBits)}});
  }
  // These ten opcodes are undefined in the protocol, 3 to 7 for data and 11 to 15 for control.
  // Without FIN the upper five must still be reported as unknown, not as fragmented control
  // frames.
  for (int opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    for (int fin : {0x80, 0x00}) {
      cases.push_back({"opcode " + std::to_string(opcode) + " fin " + std::to_string(fin),
                       Frame(static_cast<std::uint8_t>(fin | opcode), ""),
                       {ErrorEntry(FrameError::kUnknownOpcode)}});
    }
  }
  CheckEveryCut(cases);
}

TEST(WriteClientFrameHeader, WritesAFinalMaskedHeaderAtTheEndOfTheArea) {
  const unsigned char mask[4] = {0xa1, 0xb2, 0xc3, 0xd4};
  // The second byte is the mask bit 0x80 plus the length or its marker: 125 gives 0xfd, while 126
  // gives 0xfe followed by 00 7e. The length 5ull << 30 needs more than 32 bits and ends in the
  // bytes 01 40 00 00 00, which a length cut to 32 bits would get wrong.
  struct Row {
    std::uint8_t opcode;
    std::uint64_t length;
    std::vector<unsigned char> header;  // without the mask
  } rows[] = {
      {0x1, 0, {0x81, 0x80}},
      {0x1, 125, {0x81, 0xfd}},
      {0x1, 126, {0x81, 0xfe, 0x00, 0x7e}},
      {0x1, 65535, {0x81, 0xfe, 0xff, 0xff}},
      {0x1, 65536, {0x81, 0xff, 0, 0, 0, 0, 0, 1, 0, 0}},
      {0x1, 5ull << 30, {0x81, 0xff, 0, 0, 0, 0x01, 0x40, 0, 0, 0}},
      {0x8, 2, {0x88, 0x82}},
      {0xa, 300, {0x8a, 0xfe, 0x01, 0x2c}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("length " + std::to_string(row.length));
    // One byte longer than the space the writer may use. The fill value 0x55 reveals writes before
    // the header as well as past the end.
    unsigned char area[util::kMaxFrameHeader + 1];
    std::fill(std::begin(area), std::end(area), 0x55);
    std::size_t n = util::WriteClientFrameHeader(area, row.opcode, row.length, mask);
    std::vector<unsigned char> expected = row.header;
    expected.insert(expected.end(), std::begin(mask), std::end(mask));
    ASSERT_EQ(n, expected.size());
    // The header ends exactly at kMaxFrameHeader and starts n bytes earlier, so a payload placed
    // behind the area follows it without a gap. For an empty text frame n is 2 + 4 = 6, for a
    // 64-bit length 2 + 8 + 4 = 14.
    EXPECT_EQ(
        std::vector<unsigned char>(area + util::kMaxFrameHeader - n, area + util::kMaxFrameHeader),
        expected);
    for (std::size_t i = 0; i < util::kMaxFrameHeader - n; ++i)
      EXPECT_EQ(area[i], 0x55) << "written before the header at " << i;
    EXPECT_EQ(area[util::kMaxFrameHeader], 0x55) << "written past the area";
  }
}

// The sample of RFC 6455, section 1.3.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A reply that completes the handshake for kKey, which the tests then alter. The accept value is
// the Base64 form of a SHA-1 hash over the key and a fixed GUID, so it fits this key alone. The
// extensions and protocol fields keep their defaults.
util::HandshakeReply GoodReply() {
  util::HandshakeReply reply;
  reply.status = 101;
  reply.reason = "Switching Protocols";
  reply.upgrade = "websocket";
  reply.connection = "Upgrade";
  reply.accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  return reply;
}

TEST(CheckHandshakeReply, AcceptsAReplyThatCompletesTheHandshake) {
  EXPECT_EQ(util::CheckHandshakeReply(GoodReply(), kKey), "");
  // Upgrade is compared without regard to case or surrounding blanks. Connection is a
  // comma-separated list in which one matching token is enough, wherever it stands.
  struct Variant {
    const char* upgrade;
    const char* connection;
  } variants[] = {
      {"WebSocket", "upgrade"},
      {" websocket\t", "keep-alive, Upgrade"},
      {"WEBSOCKET", "UPGRADE,keep-alive"},
      {"websocket", "keep-alive ,  upgrade  , close"},
  };
  for (const Variant& v : variants) {
    util::HandshakeReply reply = GoodReply();
    reply.upgrade = v.upgrade;
    reply.connection = v.connection;
    EXPECT_EQ(util::CheckHandshakeReply(reply, kKey), "")
        << "Upgrade: " << v.upgrade << ", Connection: " << v.connection;
  }
}

TEST(CheckHandshakeReply, NamesWhatIsWrongWithAReply) {
  // Each row spoils one aspect of a good reply, and named is the part of the message that must
  // point to it. The token "upgraded" shows that list entries are matched whole, not by their
  // beginning. A reply that names an extension or a subprotocol is refused even though its other
  // fields are in order.
  struct Row {
    std::string what;
    void (*change)(util::HandshakeReply&);
    std::string named;  // a part of the message
  } rows[] = {
      {"status 200",
       [](util::HandshakeReply& r) {
         r.status = 200;
         r.reason = "OK";
       },
       "answered 200 OK"},
      {"status 403",
       [](util::HandshakeReply& r) {
         r.status = 403;
         r.reason = "Forbidden";
       },
       "answered 403 Forbidden"},
      {"wrong Upgrade", [](util::HandshakeReply& r) { r.upgrade = "h2c"; }, "Upgrade is \"h2c\""},
      {"no Upgrade", [](util::HandshakeReply& r) { r.upgrade = ""; }, "Upgrade is \"\""},
      {"Connection without upgrade", [](util::HandshakeReply& r) { r.connection = "keep-alive"; },
       "Connection is \"keep-alive\""},
      {"Connection with a longer token",
       [](util::HandshakeReply& r) { r.connection = "upgraded, keep-alive"; },
       "Connection is \"upgraded, keep-alive\""},
      {"no Connection", [](util::HandshakeReply& r) { r.connection = ""; }, "Connection is \"\""},
      {"accept of another key",
       [](util::HandshakeReply& r) { r.accept = "HSmrc0sMlYUkAGmm5OPpG2HaGWk="; },
       "Sec-WebSocket-Accept"},
      {"no accept", [](util::HandshakeReply& r) { r.accept = ""; }, "Sec-WebSocket-Accept"},
      {"an extension", [](util::HandshakeReply& r) { r.extensions = "permessage-deflate"; },
       "extensions \"permessage-deflate\""},
      {"a subprotocol", [](util::HandshakeReply& r) { r.protocol = "chat"; },
       "subprotocol \"chat\""},
  };
  for (const Row& row : rows) {
    util::HandshakeReply reply = GoodReply();
    row.change(reply);
    std::string why = util::CheckHandshakeReply(reply, kKey);
    // The common prefix and the specific part are checked apart, which leaves the wording between
    // them free.
    EXPECT_TRUE(why.starts_with("websocket: bad handshake: ")) << row.what << ": " << why;
    EXPECT_NE(why.find(row.named), std::string::npos) << row.what << ": " << why;
  }
  // The accept value answers one key only.
  std::string why = util::CheckHandshakeReply(GoodReply(), "x3JJHMbDL1EzLkh9GBhXDw==");
  // The reply is unchanged and only the key differs, so the check has to derive the expected value
  // from the key it is given.
  EXPECT_NE(why.find("Sec-WebSocket-Accept"), std::string::npos) << why;
}

}  // namespace
