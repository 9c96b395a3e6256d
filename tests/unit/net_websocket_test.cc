#include <arpa/inet.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_listener.h"
#include "net/settings.h"
#include "net/websocket.h"
#include "no_getrandom.h"
#include "scoped_env.h"
#include "websocket_connect.h"

namespace {

using net::FrameError;
using net::FrameParser;
using unit_test::ScopedEnv;

// A server's frame: first is the byte with FIN, RSV and the opcode; the length takes the
// shortest form that holds it; no mask.
std::string Frame(std::uint8_t first, std::string_view payload) {
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n <= 0xffff) {
    frame += '\x7e';
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((n >> shift) & 0xff);
  }
  frame.append(payload);
  return frame;
}

// n bytes that run through every value, most of them no UTF-8.
std::string Bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return bytes;
}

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
  bool inData = false;
  std::string buffer;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    buffer.append(stream.substr(from, to - from));
    from = to;
    for (;;) {
      FrameParser::Event event = parser.Next(buffer);
      EXPECT_LE(event.consumed, buffer.size());
      if (!event.payload.empty()) {
        EXPECT_GE(event.payload.data(), buffer.data());
        EXPECT_LE(event.payload.data() + event.payload.size(), buffer.data() + buffer.size());
      }
      if (event.kind == FrameParser::Kind::kNeedMore) {
        EXPECT_EQ(event.consumed, 0u);
        break;
      }
      if (event.kind == FrameParser::Kind::kError) {
        EXPECT_EQ(event.consumed, 0u);
        EXPECT_EQ(&event.error.category(), &net::WebSocketCategory());
        seen.push_back("error " + std::to_string(event.error.value()));
        // Nothing is read after an error, whatever comes.
        for (std::string_view more :
             {std::string_view(buffer), std::string_view("\x81\x01x", 3), std::string_view()}) {
          EXPECT_EQ(parser.Next(more).kind, FrameParser::Kind::kError);
        }
        return seen;
      }
      EXPECT_GT(event.consumed, 0u) << "an event without progress";
      if (event.consumed == 0) return seen;
      switch (event.kind) {
        case FrameParser::Kind::kData:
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
          seen.push_back("close " +
                         (event.closeCode ? std::to_string(*event.closeCode) : std::string("-")) +
                         " " + std::string(event.payload));
          inData = false;
          break;
        default:
          ADD_FAILURE() << "unexpected kind " << static_cast<int>(event.kind);
          return seen;
      }
      buffer.erase(0, event.consumed);
    }
  }
  if (!buffer.empty()) seen.push_back("left over " + std::to_string(buffer.size()));
  return seen;
}

struct Case {
  std::string name;
  std::string stream;
  std::vector<std::string> expected;
};

// Runs every case whole, byte by byte, cut once at every position (short streams) and cut
// at random places: the events must be the same each time.
void CheckEveryCut(const std::vector<Case>& cases) {
  std::mt19937 random(20240611);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Feed(c.stream, {}), c.expected);

    std::vector<std::size_t> cuts;
    for (std::size_t at = 1; at < c.stream.size(); ++at)
      cuts.push_back(at);
    EXPECT_EQ(Feed(c.stream, cuts), c.expected) << "byte by byte";

    if (c.stream.size() <= 2048) {
      for (std::size_t at = 1; at < c.stream.size(); ++at)
        EXPECT_EQ(Feed(c.stream, {at}), c.expected) << "cut at " << at;
    }

    for (int round = 0; round < 30; ++round) {
      cuts.clear();
      std::uniform_int_distribution<std::size_t> step(1, round % 2 == 0 ? 5 : 400);
      for (std::size_t at = step(random); at < c.stream.size(); at += step(random))
        cuts.push_back(at);
      EXPECT_EQ(Feed(c.stream, cuts), c.expected) << "random cuts, round " << round;
    }
  }
}

TEST(FrameParser, GivesTheSameEventsHoweverTheInputIsCut) {
  const std::string notUtf8("\xff\xfe\xc0\x80\x00\xed\xa0\x80\xc3\x28", 10);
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
  for (int rsv : {0x40, 0x20, 0x10, 0x70}) {
    cases.push_back({"reserved bits " + std::to_string(rsv),
                     Frame(static_cast<std::uint8_t>(0x81 | rsv), "x"),
                     {ErrorEntry(FrameError::kReservedBits)}});
  }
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
    unsigned char area[net::kMaxFrameHeader + 1];
    std::fill(std::begin(area), std::end(area), 0x55);
    std::size_t n = net::WriteClientFrameHeader(area, row.opcode, row.length, mask);
    std::vector<unsigned char> expected = row.header;
    expected.insert(expected.end(), std::begin(mask), std::end(mask));
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(
        std::vector<unsigned char>(area + net::kMaxFrameHeader - n, area + net::kMaxFrameHeader),
        expected);
    for (std::size_t i = 0; i < net::kMaxFrameHeader - n; ++i)
      EXPECT_EQ(area[i], 0x55) << "written before the header at " << i;
    EXPECT_EQ(area[net::kMaxFrameHeader], 0x55) << "written past the area";
  }
}

// The sample of RFC 6455, section 1.3.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

net::HandshakeReply GoodReply() {
  net::HandshakeReply reply;
  reply.status = 101;
  reply.reason = "Switching Protocols";
  reply.upgrade = "websocket";
  reply.connection = "Upgrade";
  reply.accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  return reply;
}

TEST(CheckHandshakeReply, AcceptsAReplyThatCompletesTheHandshake) {
  EXPECT_EQ(net::CheckHandshakeReply(GoodReply(), kKey), "");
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
    net::HandshakeReply reply = GoodReply();
    reply.upgrade = v.upgrade;
    reply.connection = v.connection;
    EXPECT_EQ(net::CheckHandshakeReply(reply, kKey), "")
        << "Upgrade: " << v.upgrade << ", Connection: " << v.connection;
  }
}

TEST(CheckHandshakeReply, NamesWhatIsWrongWithAReply) {
  struct Row {
    std::string what;
    void (*change)(net::HandshakeReply&);
    std::string named;  // a part of the message
  } rows[] = {
      {"status 200",
       [](net::HandshakeReply& r) {
         r.status = 200;
         r.reason = "OK";
       },
       "answered 200 OK"},
      {"status 403",
       [](net::HandshakeReply& r) {
         r.status = 403;
         r.reason = "Forbidden";
       },
       "answered 403 Forbidden"},
      {"wrong Upgrade", [](net::HandshakeReply& r) { r.upgrade = "h2c"; }, "Upgrade is \"h2c\""},
      {"no Upgrade", [](net::HandshakeReply& r) { r.upgrade = ""; }, "Upgrade is \"\""},
      {"Connection without upgrade", [](net::HandshakeReply& r) { r.connection = "keep-alive"; },
       "Connection is \"keep-alive\""},
      {"Connection with a longer token",
       [](net::HandshakeReply& r) { r.connection = "upgraded, keep-alive"; },
       "Connection is \"upgraded, keep-alive\""},
      {"no Connection", [](net::HandshakeReply& r) { r.connection = ""; }, "Connection is \"\""},
      {"accept of another key",
       [](net::HandshakeReply& r) { r.accept = "HSmrc0sMlYUkAGmm5OPpG2HaGWk="; },
       "Sec-WebSocket-Accept"},
      {"no accept", [](net::HandshakeReply& r) { r.accept = ""; }, "Sec-WebSocket-Accept"},
      {"an extension", [](net::HandshakeReply& r) { r.extensions = "permessage-deflate"; },
       "extensions \"permessage-deflate\""},
      {"a subprotocol", [](net::HandshakeReply& r) { r.protocol = "chat"; },
       "subprotocol \"chat\""},
  };
  for (const Row& row : rows) {
    net::HandshakeReply reply = GoodReply();
    row.change(reply);
    std::string why = net::CheckHandshakeReply(reply, kKey);
    EXPECT_TRUE(why.starts_with("websocket: bad handshake: ")) << row.what << ": " << why;
    EXPECT_NE(why.find(row.named), std::string::npos) << row.what << ": " << why;
  }
  // The accept value answers one key only.
  std::string why = net::CheckHandshakeReply(GoodReply(), "x3JJHMbDL1EzLkh9GBhXDw==");
  EXPECT_NE(why.find("Sec-WebSocket-Accept"), std::string::npos) << why;
}

}  // namespace

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Plays the server of one connection on a thread of its own: serve gets the accepted
// socket, which is closed when it returns.
class Peer {
 public:
  explicit Peer(std::function<void(int fd)> serve, int bufferSize = 0) {
    if (bufferSize > 0) {
      // Small kernel buffers on the server's side, inherited by the accepted socket: a
      // flood backs up after little.
      ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
      ::setsockopt(listener_.fd(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    }
    thread_ = std::thread([this, serve = std::move(serve)] {
      if (!listener_.Connected(10000)) return;
      int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  ~Peer() { Join(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view scheme = "ws") const {
    return std::string(scheme) + "://" + listener_.route() + "/nimbara-tunnel/echo";
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  unit_test::Listener listener_;
  std::thread thread_;
};

// Reads until the client hangs up (or 10 s pass).
void AwaitHangUp(int fd) {
  char buffer[4096];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 10000) == 1 && ::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// One frame of a client's (masked) stream at the front of input, taken off it, unmasked:
// its opcode and payload; nullopt while the frame is not whole.
std::optional<std::pair<int, std::string>> TakeClientFrame(std::string& input) {
  if (input.size() < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t length = p[1] & 0x7f;
  std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
  if (input.size() < header) return std::nullopt;
  if (header > 2) {
    length = 0;
    for (std::size_t i = 2; i < header; ++i)
      length = length << 8 | p[i];
  }
  if (input.size() < header + 4 + length) return std::nullopt;
  std::string payload = input.substr(header + 4, length);
  for (std::size_t i = 0; i < length; ++i)
    payload[i] = static_cast<char>(payload[i] ^ input[header + i % 4]);
  int opcode = p[0] & 0x0f;
  input.erase(0, header + 4 + length);
  return std::make_pair(opcode, payload);
}

// Reads the client's frames until its close frame, the end of its stream or 10 s; the
// caller then hangs up, as a server does after the closing handshake.
void AwaitClose(int fd, std::string input = {}) {
  char buffer[65536];
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    while (auto next = TakeClientFrame(input)) {
      if (next->first == 0x8) return;
    }
    if (::poll(&ready, 1, 10000) != 1) return;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    input.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads the handshake's request; returns its Sec-WebSocket-Key.
std::string ReadRequest(int fd) {
  std::string request;
  char c;
  while (request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1)
    request += c;
  const std::string name = "Sec-WebSocket-Key: ";
  std::size_t at = request.find(name);
  if (at == std::string::npos) return {};
  at += name.size();
  return request.substr(at, request.find("\r\n", at) - at);
}

std::string AcceptFor(const std::string& key) {
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  return std::string(accept.data(), accept.size());
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Connects to server's URL on io and keeps reading: the payloads go to got.
struct Reading {
  explicit Reading(asio::io_context& context, const std::string& url) : io(context) {
    net::WebSocketRequest request;
    request.url = url;
    auto made = unit_test::ConnectWebSocket(context, request);
    if (!made.ok()) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    ws = std::move(made).value();
    next();
  }
  void next() {
    ws->ReadData([this](const net::ErrorCode& ec, std::string_view payload) {
      if (ec) return;
      got.append(payload);
      next();
    });
  }
  // Runs io until done holds (at most 30 s); notes the largest backlog on the way.
  void RunUntil(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !done() && std::chrono::steady_clock::now() < deadline;) {
      io.restart();
      io.run_for(5ms);
      mostQueued = std::max(mostQueued, ws->Backlog());
    }
  }
  // Lets go of the connection and runs io until its closing is done.
  void Close() {
    ws.reset();
    io.restart();
    io.run_for(1s);
  }

  asio::io_context& io;
  std::unique_ptr<net::WebSocket> ws;
  std::string got;
  std::size_t mostQueued = 0;
};

constexpr std::size_t kMostPongsQueued = 2 * (net::kMaxFrameHeader + 125);

// The pings of a flood: 125 bytes each, numbered.
std::string FloodPing(std::size_t n) {
  std::string payload = std::to_string(n);
  payload.resize(125, '.');
  return payload;
}

// A server that floods pings without reading (until the flood stalls, when it reads too):
// the client keeps at most one pong due, for the latest ping, so what it queues stays
// small whatever comes; the pong of the last ping arrives, and data after the flood too.
TEST(WebSocketClient, APingFloodQueuesAtMostOnePong) {
  constexpr std::size_t kPings = 100000;  // 12.7 MB
  std::string lastPong;
  std::size_t pongs = 0;
  Peer server([&](int fd) {
    const std::string key = ReadRequest(fd);
    WriteAll(fd,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
             "Upgrade\r\nSec-WebSocket-Accept: " +
                 AcceptFor(key) + "\r\n\r\n");
    std::string flood;
    for (std::size_t n = 0; n < kPings; ++n)
      flood += Frame(0x89, FloodPing(n));
    std::string_view rest = flood;
    std::string input;
    bool reading = false;  // from the first stall on
    auto readPongs = [&] {
      char buffer[65536];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return false;
      input.append(buffer, static_cast<std::size_t>(n));
      while (auto next = TakeClientFrame(input)) {
        if (next->first != 0xa) continue;
        ++pongs;
        lastPong = next->second;
      }
      return true;
    };
    while (!rest.empty()) {
      pollfd ready{fd, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
      if (::poll(&ready, 1, 500) != 1) {
        reading = true;
        continue;
      }
      if ((ready.revents & POLLIN) != 0 && !readPongs()) return;
      if ((ready.revents & POLLOUT) == 0) continue;
      ssize_t n = ::send(fd, rest.data(), std::min<std::size_t>(rest.size(), 65536),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    pollfd readable{fd, POLLIN, 0};
    while (lastPong != FloodPing(kPings - 1) && ::poll(&readable, 1, 10000) == 1) {
      if (!readPongs()) break;
    }
    WriteAll(fd, Frame(0x81, "end"));
    AwaitClose(fd, input);
  });
  asio::io_context io;
  Reading client(io, server.url());
  ASSERT_NE(client.ws, nullptr);
  client.RunUntil([&] { return client.got == "end"; });
  client.Close();
  server.Join();
  EXPECT_EQ(client.got, "end");
  EXPECT_LE(client.mostQueued, kMostPongsQueued);
  EXPECT_EQ(lastPong, FloodPing(kPings - 1)) << "the latest ping was not answered";
  EXPECT_LT(pongs * 2, kPings) << pongs << " pongs";
}

// A ping whose pong waits behind a write that the server does not take: the client reads
// nothing more until the write is done, and then the pong goes out and reading goes on.
TEST(WebSocketClient, StopsReadingWhileAPongWaitsBehindABackedUpWrite) {
  std::atomic<int> step{0};  // the test's thread and the server's take turns
  auto await = [&step](int n) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         step < n && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(1ms);
  };
  std::string received;  // what the server read: the client's frames, unmasked
  Peer server(
      [&](int fd) {
        const std::string key = ReadRequest(fd);
        WriteAll(fd,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                 "Upgrade\r\nSec-WebSocket-Accept: " +
                     AcceptFor(key) + "\r\n\r\n");
        await(1);  // the client's writes are backed up
        WriteAll(fd, Frame(0x89, "p1"));
        await(2);
        WriteAll(fd, Frame(0x81, "after"));
        await(3);  // now the server reads, up to the pong
        std::string input;
        char buffer[65536];
        pollfd readable{fd, POLLIN, 0};
        while (received.empty() && ::poll(&readable, 1, 10000) == 1) {
          ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          input.append(buffer, static_cast<std::size_t>(n));
          while (received.empty()) {
            auto next = TakeClientFrame(input);
            if (!next) break;
            if (next->first == 0xa) received += "pong " + next->second;
          }
        }

        AwaitClose(fd, input);
      },
      8192);
  asio::io_context io;
  Reading client(io, server.url());
  ASSERT_NE(client.ws, nullptr);
  // Data frames until one has not gone out for 300 ms: the server takes nothing.
  std::vector<std::unique_ptr<char[]>> chunks;
  int pending = 0;
  auto lastSent = std::chrono::steady_clock::now();
  client.RunUntil([&] {
    if (pending == 0) {
      chunks.push_back(std::make_unique<char[]>(net::WebSocket::kHeadroom + 32768));
      ++pending;
      client.ws->SendText(chunks.back().get() + net::WebSocket::kHeadroom, 32768,
                          [&](const net::ErrorCode& ec) {
                            EXPECT_FALSE(ec) << ec.message();
                            --pending;
                            lastSent = std::chrono::steady_clock::now();
                          });
    }
    return std::chrono::steady_clock::now() - lastSent > 300ms;
  });
  step = 1;
  client.RunUntil([&] { return client.ws->Backlog() > 32768; });  // the pong is due
  step = 2;
  auto until = std::chrono::steady_clock::now() + 300ms;
  client.RunUntil([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(client.got, "") << "read on while the pong waited";
  step = 3;
  client.RunUntil([&] { return client.got == "after"; });
  EXPECT_EQ(client.got, "after");
  client.Close();
  server.Join();
  EXPECT_EQ(received, "pong p1");
}

// An agent that takes the connection but leaves a handshake unanswered: the error names
// the handshake, and comes when its own deadline ends; the TLS handshake's is 10 s unless
// told otherwise (within Connect's own 20 s).
TEST(WebSocketClient, AnUnansweredHandshakeNamesItself) {
  struct Row {
    std::string name;
    std::string scheme;
    std::function<void(int)> serve;
    std::string why;
    bool cfBound = false;  // the TLS handshake's bound left as it is
  };
  const std::string websocket =
      "websocket: the agent did not answer the WebSocket handshake within 300ms";
  for (const Row& row : {
           Row{"no reply", "ws", [](int fd) { AwaitHangUp(fd); }, websocket},
           Row{"a reply a byte at a time", "ws",
               [](int fd) {
                 ReadRequest(fd);
                 for (char c : std::string("HTTP/1.1 101 Switching Protocols\r\n")) {
                   if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
                   std::this_thread::sleep_for(50ms);
                 }
               },
               websocket},
           Row{"TLS that never starts", "wss", [](int fd) { AwaitHangUp(fd); },
               "tls: the agent did not complete the TLS handshake within 300ms"},
           Row{"TLS that never starts, cf's bound", "wss", [](int fd) { AwaitHangUp(fd); },
               "tls: the agent did not complete the TLS handshake within 10s", true},
       }) {
    SCOPED_TRACE(row.name);
    Peer server(row.serve);
    asio::io_context io;
    net::WebSocketRequest request;
    request.url = server.url(row.scheme);
    if (!row.cfBound) request.tlsTimeout = 300ms;
    request.handshakeTimeout = 300ms;
    auto made = unit_test::ConnectWebSocket(io, request);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), row.why);
  }
}

// A listener whose queue of connections is full drops a new connection's SYN: the
// connection itself times out, and the error says so, as Go's dialer does; by the bound
// given, or else by cf's (6 s without CF_DIAL_TIMEOUT, within Connect's own 20 s).
TEST(WebSocketClient, AConnectionThatNeverStandsIsADialTimeout) {
  ScopedEnv dial("CF_DIAL_TIMEOUT", std::nullopt);
  unit_test::Listener listener;
  ASSERT_EQ(::listen(listener.fd(), 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {  // more than the queue holds; nobody accepts
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  for (std::optional<std::chrono::milliseconds> bound :
       {std::optional<std::chrono::milliseconds>(300ms),
        std::optional<std::chrono::milliseconds>()}) {
    SCOPED_TRACE(bound ? "given" : "cf's");
    asio::io_context io;
    net::WebSocketRequest request;
    request.url = "ws://" + listener.route() + "/x";
    request.connectTimeout = bound;
    auto made = unit_test::ConnectWebSocket(io, request);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "dial tcp " + listener.route() + ": i/o timeout");
  }
  for (int fd : queued)
    ::close(fd);
}

// A proxy on 127.0.0.1 for one connection: it reads the CONNECT's head and answers as told;
// a tunnel it opens goes to the backend on 127.0.0.1, whatever the CONNECT named, and carries
// the bytes both ways until one side ends.
class ConnectProxy {
 public:
  enum class Answer { kTunnel, kRefuse, kSilence };

  ConnectProxy(Answer answer, std::uint16_t backend) {
    thread_ = std::thread([this, answer, backend] {
      for (int waited = 0; !listener_.Connected(50); waited += 50) {
        if (stop_ || waited > 10000) return;
      }
      int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1)
        head += c;
      head_ = head;
      if (answer == Answer::kRefuse) {
        WriteAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      }
      if (answer == Answer::kTunnel) {
        tunnel(fd, backend);
        ::shutdown(fd, SHUT_WR);  // the backend's end, passed on
      }
      AwaitHangUp(fd);
      ::close(fd);
    });
  }
  ~ConnectProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url(std::string_view userinfo = "") const {
    return "http://" + std::string(userinfo) + listener_.route();
  }
  std::string route() const { return listener_.route(); }
  bool Connected() const { return listener_.Connected(); }
  // The head of the CONNECT request, once the proxy's thread is done (after the attempt).
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  static void tunnel(int fd, std::uint16_t backend) {
    int to = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(backend);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(to, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(to);
      return;
    }
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd ends[2] = {{fd, POLLIN, 0}, {to, POLLIN, 0}};
    char buffer[65536];
    for (bool open = true; open && ::poll(ends, 2, 10000) > 0;) {
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0) continue;
        ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
        open = n > 0;
        if (open) WriteAll(ends[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    }
    ::close(to);
  }

  unit_test::Listener listener_;
  std::string head_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A WebSocket server for one connection that records the handshake's head, sends one text
// frame and then waits for the client's close.
struct RecordingAgent {
  RecordingAgent()
      : peer([this](int fd) {
          std::string request;
          char c;
          while (request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1)
            request += c;
          head = request;
          const std::string name = "Sec-WebSocket-Key: ";
          std::size_t at = request.find(name) + name.size();
          WriteAll(fd,
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                   "Upgrade\r\nSec-WebSocket-Accept: " +
                       AcceptFor(request.substr(at, request.find("\r\n", at) - at)) + "\r\n\r\n" +
                       Frame(0x81, "through"));
          AwaitClose(fd);
        }) {}

  std::string head;
  Peer peer;
};

// The first payload on a connection made through ConnectWebSocket, or the error.
std::string FirstPayload(const net::WebSocketRequest& request) {
  asio::io_context io;
  auto made = unit_test::ConnectWebSocket(io, request);
  if (!made.ok()) return made.error().message();
  std::string got;
  bool done = false;
  (*made)->ReadData([&](const net::ErrorCode& ec, std::string_view payload) {
    got = ec ? "read: " + ec.message() : std::string(payload);
    done = true;
  });
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !done && std::chrono::steady_clock::now() < deadline;) {
    io.restart();
    io.run_for(10ms);
  }
  made->reset();
  io.restart();
  io.run_for(1s);
  return got;
}

// With a proxy in the environment (http_proxy for ws, as Go's dialers take it), the tunnel
// asks it for a tunnel to the agent's name and port, with the proxy's credentials from its
// URL, and the token goes only inside the tunnel; a loopback agent is reached directly.
TEST(WebSocketClient, GoesThroughTheEnvironmentsProxy) {
  RecordingAgent agent;
  ConnectProxy proxy(ConnectProxy::Answer::kTunnel, agent.peer.port());
  // A run reads the proxy variables once: read again as each is set, and as they were after.
  struct RereadAtEnd {
    ~RereadAtEnd() { net::RereadRunSettings(); }
  } rereadAtEnd;
  ScopedEnv upper("HTTP_PROXY", proxy.url("us%20er:p%40ss@"));
  ScopedEnv lower("http_proxy", std::nullopt);
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  ScopedEnv lowerNoProxy("no_proxy", std::nullopt);
  net::RereadRunSettings();
  net::WebSocketRequest request;
  request.url = "ws://agent.test/nimbara-tunnel/echo";  // a name that only the proxy knows
  request.headers = {{"Authorization", "bearer 0123456789abcdefghij"}};
  EXPECT_EQ(FirstPayload(request), "through");
  EXPECT_EQ(proxy.Head(),
            "CONNECT agent.test:80 HTTP/1.1\r\nHost: agent.test:80\r\n"
            "Proxy-Authorization: Basic dXMgZXI6cEBzcw==\r\n\r\n");
  agent.peer.Join();
  EXPECT_TRUE(agent.head.starts_with("GET /nimbara-tunnel/echo HTTP/1.1\r\nHost: agent.test\r\n"))
      << agent.head;
  EXPECT_NE(agent.head.find("\r\nAuthorization: bearer 0123456789abcdefghij\r\n"),
            std::string::npos)
      << agent.head;

  RecordingAgent local;
  ConnectProxy unused(ConnectProxy::Answer::kRefuse, 0);
  ScopedEnv again("HTTP_PROXY", unused.url());
  net::RereadRunSettings();
  request.url = local.peer.url();
  EXPECT_EQ(FirstPayload(request), "through");
  EXPECT_FALSE(unused.Connected());
  local.peer.Join();
}

// A proxy that refuses the tunnel, or leaves the CONNECT unanswered, fails the attempt and
// says which; the bound of the CONNECT is the TLS handshake's, which it shares.
TEST(WebSocketClient, AProxyThatRefusesOrStaysSilentFailsTheAttempt) {
  struct Row {
    const char* name;
    ConnectProxy::Answer answer;
    const char* why;
  };
  for (const Row& row : {
           Row{"refused", ConnectProxy::Answer::kRefuse,
               "proxyconnect tcp: the proxy {} refused the tunnel: 403 Forbidden"},
           Row{"unanswered", ConnectProxy::Answer::kSilence,
               "proxyconnect tcp: the proxy {} did not answer the CONNECT within 300ms"},
       }) {
    SCOPED_TRACE(row.name);
    ConnectProxy proxy(row.answer, 0);
    net::WebSocketRequest request;
    request.url = "wss://agent.test/nimbara-tunnel/echo";
    request.proxy = proxy.url();
    request.tlsTimeout = 300ms;
    request.headers = {{"Authorization", "bearer 0123456789abcdefghij"}};
    asio::io_context io;
    auto made = unit_test::ConnectWebSocket(io, request);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), fmt::format(fmt::runtime(row.why), proxy.route()));
    EXPECT_EQ(proxy.Head(), "CONNECT agent.test:443 HTTP/1.1\r\nHost: agent.test:443\r\n\r\n");
  }
}

// An agent that echoes the token (the Authorization value, or its credential alone) in
// the parts of its reply that an error quotes: the error names the part and never holds
// the token; the server's bytes are escaped.
TEST(WebSocketClient, HandshakeErrorsNeverRepeatTheToken) {
  const std::string credential = "0123456789abcdefghij";
  const std::string token = "bearer " + credential;
  struct Row {
    std::string name;
    std::function<std::string(const std::string& accept)> reply;
    std::string named;
  };
  const auto upgraded = [](const std::string& accept, const std::string& more) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n" + more + "\r\n";
  };
  for (const Row& row : {
           Row{"reason phrase",
               [&](const std::string&) {
                 return "HTTP/1.1 403 " + token + "\r\nContent-Length: 0\r\n\r\n";
               },
               "the agent answered 403 Forbidden"},
           Row{"Upgrade",
               [&](const std::string& accept) {
                 return "HTTP/1.1 101 " + credential + "\r\nUpgrade: x" + token +
                        "\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
               },
               "Upgrade is \"x[PRIVATE DATA HIDDEN]\""},
           Row{"Connection",
               [&](const std::string& accept) {
                 return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: " + credential +
                        "\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
               },
               "Connection is \"[PRIVATE DATA HIDDEN]\""},
           Row{"extensions",
               [&](const std::string& accept) {
                 return upgraded(accept, "Sec-WebSocket-Extensions: " + token + "\r\n");
               },
               "extensions \"[PRIVATE DATA HIDDEN]\""},
           Row{"subprotocol",
               [&](const std::string& accept) {
                 return upgraded(accept, "Sec-WebSocket-Protocol: " + credential + "\r\n");
               },
               "subprotocol \"[PRIVATE DATA HIDDEN]\""},
           Row{"bytes that are no text",
               [&](const std::string& accept) {
                 return upgraded(accept, "Sec-WebSocket-Protocol: a\xff\"b\\\r\n");
               },
               "subprotocol \"a\\xff\\\"b\\\\\""},
       }) {
    SCOPED_TRACE(row.name);
    Peer server([&row](int fd) {
      std::string key = ReadRequest(fd);
      WriteAll(fd, row.reply(AcceptFor(key)));
      AwaitHangUp(fd);
    });
    asio::io_context io;
    net::WebSocketRequest request;
    request.url = server.url();
    request.headers = {{"Authorization", token}};
    auto made = unit_test::ConnectWebSocket(io, request);
    ASSERT_FALSE(made.ok());
    const std::string why = made.error().message();
    EXPECT_NE(why.find(row.named), std::string::npos) << why;
    EXPECT_EQ(why.find(credential), std::string::npos) << why;
  }
}

// The tunnel's TLS trusts the roots of net/tls_roots.h without libcurl, so a run that only
// tunnels never loads it. In a process of its own: another test may have loaded libcurl.
TEST(WebSocketClient, MakesItsTlsContextWithoutLoadingLibcurl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        boost::asio::io_context io;
        net::WebSocketRequest request;
        request.url = "wss://127.0.0.1:1/x";  // nothing listens there: refused after the context
        std::string why = "no answer";
        net::ConnectWebSocket(io, request, [&](base::Result<std::unique_ptr<net::WebSocket>> made) {
          why = made.ok() ? "connected" : made.error().message();
        });
        io.run();
        const bool curl = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) != nullptr;
        std::fprintf(stderr, "%s; libcurl %s\n", why.c_str(), curl ? "loaded" : "not loaded");
        std::exit(curl ? 1 : 0);
      },
      testing::ExitedWithCode(0),
      "dial tcp 127.0.0.1:1: connect: connection refused; libcurl not loaded");
}

// Without random bytes for its key there is no handshake: the attempt fails at once
// instead of waiting for the kernel for ever.
TEST(WebSocketClient, NoRandomBytesFailsTheAttempt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!unit_test::RefuseGetrandom()) std::exit(2);
        boost::asio::io_context io;
        net::WebSocketRequest request;
        request.url = "ws://127.0.0.1:1/x";
        std::string why = "no answer";
        net::ConnectWebSocket(io, request, [&](base::Result<std::unique_ptr<net::WebSocket>> made) {
          why = made.ok() ? "connected" : made.error().message();
        });
        io.run();
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "websocket: cannot read random bytes: function not implemented");
}

// The frames that one read brings come out of ReadPayloads together, in order, pings
// answered on the way; what ends the stream behind them (the server's close frame, or a
// frame that breaks the protocol) ends the next read, not theirs.
TEST(WebSocketClient, ReadPayloadsHandsOnWhatOneReadBroughtBeforeItsEnd) {
  struct Row {
    const char* name;
    std::string tail;
    net::ErrorCode end;
  };
  const Row rows[] = {
      {"close frame", Frame(0x88, std::string("\x03\xe8", 2)), asio::error::eof},
      {"reserved bits", Frame(0xc1, "x"), net::MakeErrorCode(net::FrameError::kReservedBits)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string pong;
    Peer server([&](int fd) {
      const std::string key = ReadRequest(fd);
      // The reply and the frames in one write: the client's first read holds them all.
      WriteAll(fd,
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
               "Upgrade\r\nSec-WebSocket-Accept: " +
                   AcceptFor(key) + "\r\n\r\n" + Frame(0x81, "ab") + Frame(0x82, "cd") +
                   Frame(0x89, "ping") + Frame(0x01, "e") + Frame(0x80, "f") + row.tail);
      std::string input;
      char buffer[4096];
      pollfd ready{fd, POLLIN, 0};
      while (pong.empty() && ::poll(&ready, 1, 10000) == 1) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        input.append(buffer, static_cast<std::size_t>(n));
        while (auto next = TakeClientFrame(input)) {
          if (next->first == 0xa) pong = next->second;
        }
      }
      AwaitClose(fd, input);
    });
    asio::io_context io;
    net::WebSocketRequest request;
    request.url = server.url();
    auto made = unit_test::ConnectWebSocket(io, request);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::unique_ptr<net::WebSocket> ws = std::move(made).value();
    std::vector<std::vector<std::string>> reads;
    net::ErrorCode ended;
    std::function<void()> next = [&] {
      ws->ReadPayloads([&](const net::ErrorCode& ec, std::span<const std::string_view> payloads) {
        if (ec) {
          ended = ec;
          return;
        }
        reads.emplace_back(payloads.begin(), payloads.end());
        next();
      });
    };
    next();
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !ended && std::chrono::steady_clock::now() < deadline;) {
      io.restart();
      io.run_for(5ms);
    }
    ws.reset();
    io.restart();
    io.run_for(1s);
    server.Join();

    EXPECT_EQ(reads, (std::vector<std::vector<std::string>>{{"ab", "cd", "e", "f"}}));
    EXPECT_EQ(ended, row.end) << ended.message();
    EXPECT_EQ(pong, "ping");
  }
}

}  // namespace
