#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "action/tunnelaction.h"
#include "fake_run.h"
#include "loopback_listener.h"
#include "websocket_connect.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The in-test agent writes to clients that may have hung up.
const bool kIgnoreSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

// A port of 127.0.0.1 that was just in use and is now closed.
std::uint16_t ClosedPort() {
  // The temporary listener lives until the end of this statement, so its port is read first and
  // closed right after.
  return unit_test::Listener().port();
}

// A tunnel action as the factory makes it.
std::unique_ptr<action::TunnelAction> MakeTunnel(const std::string& id,
                                                 std::vector<std::string> args,
                                                 const std::string& token, std::ostream& out) {
  action::ActionMetadata md;
  md.Id = id;
  md.SupportConcurrency = true;
  // The handshake asks for this pattern followed by a slash and the action id, as in
  // /nimbara-tunnel/tunnel-remote.
  md.Pattern = "/nimbara-tunnel";
  md.State = "active";
  md.IsTunnel = true;
  action::ActionParams params;
  params.Id = id;
  params.Type = "lifecycleTunnel";
  params.Token = token;
  params.Args = std::move(args);
  return std::make_unique<action::TunnelAction>(md, params, out);
}

constexpr std::string_view kNotSet =
    "The action ID must not be an empty string or the action args must be set";

// The listener is there only to notice an attempt: both calls have to fail before a connection is
// made and before anything is printed.
TEST(CreateTunnel, FailsWithoutIdOrArgsBeforeConnecting) {
  unit_test::Listener agent;
  std::ostringstream out;
  auto noId = MakeTunnel("", {agent.route(), "myapp"}, "bearer t", out);
  auto made = noId->CreateTunnel();
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), kNotSet);

  auto noArgs = MakeTunnel("tunnel", {}, "bearer t", out);
  made = noArgs->CreateTunnel();
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), kNotSet);

  EXPECT_FALSE(agent.Connected());
  EXPECT_EQ(out.str(), "");
}

// The token becomes the value of a header line. A line break in it would end that line, and what
// follows, such as "X-Injected: 1", would be sent as a header of its own. A lone \r or \n counts
// as a break too.
TEST(CreateTunnel, TokenWithALineBreakIsRefusedBeforeConnecting) {
  unit_test::Listener agent;
  std::ostringstream out;
  for (const char* token : {"bearer a\r\nX-Injected: 1", "bearer a\nb", "bearer a\r"}) {
    auto made = MakeTunnel("tunnel", {agent.route(), "myapp"}, token, out)->CreateTunnel();
    ASSERT_FALSE(made.ok()) << token;
    EXPECT_NE(made.error().message().find("line break"), std::string::npos)
        << made.error().message();
    EXPECT_NE(made.error().message().find("Authorization"), std::string::npos)
        << made.error().message();
  }
  EXPECT_FALSE(agent.Connected());
}

TEST(CreateTunnel, ClosedPortIsAConnectionRefused) {
  const std::string route = "127.0.0.1:" + std::to_string(ClosedPort());
  std::ostringstream out;
  auto made = MakeTunnel("tunnel", {route, "myapp"}, "bearer t", out)->CreateTunnel();
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message().find("connection refused"), std::string::npos)
      << made.error().message();
  EXPECT_NE(made.error().message().find(route), std::string::npos) << made.error().message();
}

// Whether text, a client's frames, holds a whole close frame.
bool HoldsCloseFrame(std::string_view text) {
  while (text.size() >= 2) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t length = p[1] & 0x7f;
    std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
    if (text.size() < header) return false;
    if (header == 4) length = std::size_t{p[2]} << 8 | p[3];
    if (header == 10) return false;  // no frame of these tests is that long
    header += 4;                     // the mask
    if (text.size() < header + length) return false;
    // The low four bits of the first byte are the opcode, and 0x8 is a close.
    if ((p[0] & 0x0f) == 0x8) return true;
    // Only the local view moves on; the caller's text stays as it is.
    text.remove_prefix(header + length);
  }
  return false;
}

// Serves one connection of a Listener on a thread of its own, as the agent's tunnel
// endpoint would: reads the handshake's request, sends reply(key) (nothing: hangs up), then
// keeps what the client sends until its close frame, and hangs up.
class OneShotAgent {
 public:
  // The listener is already open when the thread starts, so a client may connect before the thread
  // gets to accept.
  explicit OneShotAgent(std::function<std::string(const std::string& key)> reply)
      : thread_([this, reply = std::move(reply)] { serve(reply); }) {}
  // Destroying a thread that is still joinable ends the process, and serve() uses the members
  // until it returns.
  ~OneShotAgent() { Join(); }

  std::string route() const { return listener_.route(); }
  // Waits until the client has hung up (at most a few seconds).
  void Join() {
    // The check lets a test join by hand and the destructor call this again.
    if (thread_.joinable()) thread_.join();
  }
  // The thread fills both strings without a lock, so they may be read only after Join().
  std::string request;  // the handshake's request
  std::string after;    // what came after it

 private:
  // Reads into text until stop says it has enough, the client hangs up or 5 s pass.
  static void readSome(int fd, std::string& text, const std::function<bool()>& stop) {
    char buffer[4096];
    pollfd ready{fd, POLLIN, 0};
    // stop is asked before each wait, so a text that already holds enough does not cost a timeout.
    // The 5 s start anew with each wait and so bound the silence, not the whole read.
    while (!stop() && ::poll(&ready, 1, 5000) == 1) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void serve(const std::function<std::string(const std::string&)>& reply) {
    // Without this limit a client that never connects would leave Join() waiting for good.
    if (!listener_.Connected(5000)) return;
    int fd = ::accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) return;
    // The blank line ends the request's headers, and the client has to wait for the reply before
    // it may send frames.
    readSome(fd, request, [this] { return request.find("\r\n\r\n") != std::string::npos; });
    std::string key;
    if (std::size_t at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
      at += std::strlen("Sec-WebSocket-Key: ");
      key = request.substr(at, request.find("\r\n", at) - at);
    }
    std::string answer = reply(key);
    // An empty answer skips to the close, which the client sees as the end of the stream in place
    // of a reply.
    if (!answer.empty() && ::write(fd, answer.data(), answer.size()) == ssize_t(answer.size())) {
      readSome(fd, after, [this] { return HoldsCloseFrame(after); });
    }
    ::close(fd);
  }

  unit_test::Listener listener_;
  // Has to stay the last member: members are built in the order of declaration, and the thread
  // uses the listener and both strings as soon as it starts.
  std::thread thread_;
};

// The value depends on the key that the client makes for each handshake, and a client refuses a
// reply whose value does not match, so the agent cannot send a fixed one.
std::string Accept(const std::string& key) {
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  return std::string(accept.data(), accept.size());
}

TEST(CreateTunnel, ShakesHandsWithTheAgentAndClosesWithStatus1000) {
  OneShotAgent agent([](const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           Accept(key) + "\r\n\r\n";
  });
  std::ostringstream out;
  auto made = MakeTunnel("tunnel-remote", {agent.route(), "cmd", "myapp"}, "bearer abc", out)
                  ->CreateTunnel();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->Id, "tunnel-remote");
  EXPECT_EQ(made->Url, "ws://" + agent.route());
  ASSERT_NE(made->Connection, nullptr);
  made->Connection.reset();  // sends the close frame on the tunnel's own loop
  // Waits until the agent has read the close frame, so that both strings are complete for the
  // checks below.
  agent.Join();

  EXPECT_TRUE(agent.request.starts_with("GET /nimbara-tunnel/tunnel-remote HTTP/1.1\r\n"))
      << agent.request;
  // Each line is searched with the breaks on both sides, so a longer header or value cannot pass
  // for it.
  for (std::string line :
       {"Host: " + agent.route(), std::string("Authorization: bearer abc"),
        std::string("Origin: http://localhost/"), std::string("Sec-WebSocket-Version: 13"),
        std::string("Upgrade: websocket")}) {
    EXPECT_NE(agent.request.find("\r\n" + line + "\r\n"), std::string::npos) << line << " in\n"
                                                                             << agent.request;
  }
  // A final, masked close frame with two payload bytes: 1000 under the mask.
  ASSERT_EQ(agent.after.size(), 8u);
  // 0x88 is the final bit with opcode 8, 0x82 the mask bit with length 2. Bytes 2 to 5 are the
  // mask and 6 and 7 the payload; unmasked they are 0x03 0xe8, which is 1000.
  EXPECT_EQ(static_cast<unsigned char>(agent.after[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(agent.after[1]), 0x82);
  EXPECT_EQ(static_cast<unsigned char>(agent.after[6] ^ agent.after[2]), 0x03);
  EXPECT_EQ(static_cast<unsigned char>(agent.after[7] ^ agent.after[3]), 0xe8);
}

// Frames that come with the handshake's reply are read first: a ping is answered with a
// pong carrying its payload, ahead of the close frame, and text is handed on.
TEST(CreateTunnel, FramesWithTheReplyAreReadAndPingsAnswered) {
  OneShotAgent agent([](const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           Accept(key) + "\r\n\r\n" + std::string("\x89\x04ping\x81\x03h\xffi", 11);
  });
  std::ostringstream out;
  auto made =
      MakeTunnel("tunnel-remote", {agent.route(), "myapp"}, "bearer abc", out)->CreateTunnel();
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::string payload;
  made->Connection->ReadData([&payload](const net::ErrorCode& ec, std::string_view data) {
    EXPECT_FALSE(ec) << ec.message();
    payload = data;
  });
  made->Connection.reset();
  agent.Join();
  EXPECT_EQ(payload, std::string("h\xffi", 3));
  // The pong (final, masked, 4 bytes), then the close frame.
  ASSERT_EQ(agent.after.size(), 10u + 8u);
  EXPECT_EQ(static_cast<unsigned char>(agent.after[0]), 0x8a);
  EXPECT_EQ(static_cast<unsigned char>(agent.after[1]), 0x84);
  std::string pong;
  for (std::size_t i = 0; i < 4; ++i)
    pong += static_cast<char>(agent.after[6 + i] ^ agent.after[2 + i]);
  EXPECT_EQ(pong, "ping");
  EXPECT_EQ(static_cast<unsigned char>(agent.after[10]), 0x88);
}

TEST(CreateTunnel, ReplyThatIsNoUpgradeFails) {
  struct Row {
    const char* reply;
    const char* named;
  } rows[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "websocket: bad handshake: the agent answered 403 Forbidden"},
      {"", "EOF"},  // hung up without an answer
  };
  // The first row is a full HTTP answer, whose status has to be named in the error; the second is
  // no answer at all, told as EOF.
  for (const Row& row : rows) {
    OneShotAgent agent([&row](const std::string&) { return std::string(row.reply); });
    std::ostringstream out;
    auto made = MakeTunnel("tunnel", {agent.route(), "myapp"}, "bearer t", out)->CreateTunnel();
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().message().find(row.named), std::string::npos) << made.error().message();
  }
}

// A tunnel in memory: hands out the payloads it was given (ReadPayloads: up to
// payloadsPerRead at once), then the server's close, and keeps what is sent.
class FakeTunnel final : public net::WebSocket {
 public:
  struct State {
    std::deque<std::string> toRead;
    std::size_t payloadsPerRead = 1;
    bool closeAfterReading = false;  // else the server stays silent
    std::string sent;
    std::vector<std::size_t> frames;
    std::vector<std::size_t> framesPerSend;
    int closes = 0;
  };
  FakeTunnel(asio::io_context& io, std::shared_ptr<State> state)
      : io_(io), state_(std::move(state)) {}

  void SendTexts(std::span<const TextFrame> frames, SendHandler handler) override {
    for (const TextFrame& frame : frames) {
      std::memset(frame.data - kHeadroom, 0, kHeadroom);  // the headroom is the call's
      state_->sent.append(frame.data, frame.size);
      state_->frames.push_back(frame.size);
      for (std::size_t i = 0; i < frame.size; ++i)
        frame.data[i] ^= 0x5a;  // the real one masks in place
    }
    state_->framesPerSend.push_back(frames.size());
    asio::post(io_, [handler = std::move(handler)] { handler({}); });
  }
  void ReadPayloads(PayloadsHandler handler) override {
    if (state_->closes > 0 || state_->toRead.empty()) {
      ReadData([handler = std::move(handler)](const net::ErrorCode& ec, std::string_view) {
        handler(ec, {});
      });
      return;
    }
    batch_.clear();
    views_.clear();
    while (!state_->toRead.empty() && batch_.size() < state_->payloadsPerRead) {
      batch_.push_back(std::move(state_->toRead.front()));
      state_->toRead.pop_front();
    }
    for (const std::string& payload : batch_)
      views_.push_back(payload);
    asio::post(io_, [this, handler = std::move(handler)] { handler({}, views_); });
  }
  void ReadData(ReadHandler handler) override {
    if (state_->closes > 0) {
      asio::post(io_,
                 [handler = std::move(handler)] { handler(asio::error::operation_aborted, {}); });
    } else if (!state_->toRead.empty()) {
      current_ = std::move(state_->toRead.front());
      state_->toRead.pop_front();
      asio::post(io_, [this, handler = std::move(handler)] { handler({}, current_); });
    } else if (state_->closeAfterReading) {
      asio::post(io_, [handler = std::move(handler)] { handler(asio::error::eof, {}); });
    } else {
      pending_ = std::move(handler);
    }
  }
  void Close() override {
    ++state_->closes;
    if (pending_) {
      asio::post(io_,
                 [handler = std::move(pending_)] { handler(asio::error::operation_aborted, {}); });
      pending_ = nullptr;
    }
  }
  std::optional<std::uint16_t> ServerCloseCode() const override { return std::nullopt; }
  std::size_t Backlog() const override { return 0; }

 private:
  asio::io_context& io_;
  std::shared_ptr<State> state_;
  std::string current_;
  std::deque<std::string> batch_;
  std::vector<std::string_view> views_;
  ReadHandler pending_;
};

// A connected pair on 127.0.0.1: the local program's end and the end the tunnel serves.
std::pair<tcp::socket, tcp::socket> LocalPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket program(io);
  program.connect(acceptor.local_endpoint());
  return {std::move(program), acceptor.accept()};
}

// The pattern starts 7, 38, 69 and repeats only after 256 bytes, since 31 is odd. Each byte value
// occurs, zero included, and pieces that are swapped or shifted show up in most cases.
std::string Bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return bytes;
}

// Reads from socket until it ends, into text, and then closes it, as a program would.
void ReadToEnd(tcp::socket& socket, std::string& text, bool& ended) {
  auto buffer = std::make_shared<std::array<char, 8192>>();
  socket.async_read_some(
      asio::buffer(*buffer),
      [&socket, &text, &ended, buffer](const boost::system::error_code& ec, std::size_t n) {
        text.append(buffer->data(), n);
        if (ec) {
          ended = true;
          socket.close();
          return;
        }
        ReadToEnd(socket, text, ended);
      });
}

// One payload per read, or several: those of one read go out in one gathered write, in
// their order.
TEST(ForwardIO, TunnelPayloadsReachTheLocalProgramUntilTheServerCloses) {
  for (std::size_t perRead : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(perRead);
    asio::io_context io;
    auto sockets = LocalPair(io);
    tcp::socket& program = sockets.first;
    auto state = std::make_shared<FakeTunnel::State>();
    state->toRead = {"hello ", Bytes(100000), "a", "b", "c", "end"};
    state->payloadsPerRead = perRead;
    state->closeAfterReading = true;
    int done = 0;
    action::forwardIO(std::move(sockets.second), std::make_unique<FakeTunnel>(io, state),
                      [&] { ++done; });
    std::string got;
    bool ended = false;
    ReadToEnd(program, got, ended);
    io.run_for(std::chrono::seconds(10));

    EXPECT_TRUE(ended) << "the local connection was not closed";
    EXPECT_TRUE(got == "hello " + Bytes(100000) + "abcend") << got.size() << " bytes";
    EXPECT_EQ(done, 1);
    EXPECT_GE(state->closes, 1);
    EXPECT_EQ(state->sent, "");
  }
}

// A program that sends faster than one frame at a time: a read takes several frames' worth
// (into slots of 32 KiB), and their frames go out in one send, in order.
TEST(ForwardIO, LocalBytesGoOutInFramesOfAtMost32KiBUntilTheProgramEnds) {
  asio::io_context io;
  auto sockets = LocalPair(io);
  tcp::socket& program = sockets.first;
  auto state = std::make_shared<FakeTunnel::State>();  // a silent server
  int done = 0;
  action::forwardIO(std::move(sockets.second), std::make_unique<FakeTunnel>(io, state),
                    [&] { ++done; });
  const std::string data = Bytes(2000000);
  asio::async_write(program, asio::buffer(data), [&](const boost::system::error_code& ec, size_t) {
    EXPECT_FALSE(ec) << ec.message();
    program.shutdown(tcp::socket::shutdown_send);
  });
  std::string got;
  bool ended = false;
  ReadToEnd(program, got, ended);
  io.run_for(std::chrono::seconds(10));

  EXPECT_TRUE(state->sent == data) << state->sent.size() << " of " << data.size() << " bytes";
  for (std::size_t frame : state->frames) {
    EXPECT_GT(frame, 0u);
    EXPECT_LE(frame, 32768u);
  }
  ASSERT_FALSE(state->framesPerSend.empty());
  EXPECT_GT(*std::max_element(state->framesPerSend.begin(), state->framesPerSend.end()), 1u)
      << "every send carried one frame";
  EXPECT_EQ(done, 1);
  EXPECT_GE(state->closes, 1);
  EXPECT_TRUE(ended) << "the local connection was not closed";
  EXPECT_EQ(got, "");
}

// The tunnel's gate on the fake platform: its own texts for a refusal, and past it the
// local port is checked before anything listens.
class TunnelGate : public unit_test::FakeRunTest {};

TEST_F(TunnelGate, RefusesWithTheTunnelsTextsOrGoesOnToTheListener) {
  const std::string heading = "Creating tunnel for app myapp in org o / space s ...\n\n";
  struct Case {
    const char* name;
    unit_test::FakePlatform::App app;
    std::string printed;  // after the heading
    std::vector<std::string> sent;
    const char* error;  // nullptr: a refusal, no failure
  } cases[] = {
      {"stopped application",
       {.state = "STOPPED"},
       "The app is stopped, please start the application and switch to dev mode first\n",
       {unit_test::kLookup, unit_test::kSummary},
       nullptr},
      // The tunnel's text has no full stop, as users have always seen it.
      {"normal mode",
       {.devMode = false},
       "Please switch the application to dev mode first\n",
       unit_test::kGate,
       nullptr},
      {"past the gate", {}, "", unit_test::kGate, "address 127.0.0.1:70000: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    run->platform.app = c.app;
    action::TunnelAction tunnel({},
                                unit_test::FakeRun::Params("tunnel", "lifecycleTunnel", {},
                                                           {{"localport", std::int64_t{70000}}}),
                                out);
    base::Status status = tunnel.Do();
    EXPECT_EQ(out.str(), heading + c.printed);
    EXPECT_EQ(run->platform.Keys(), c.sent);
    ASSERT_EQ(status.ok(), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

// Nothing waits for more: a single byte goes out at once, as its own frame, and so does
// what follows it.
TEST(ForwardIO, ASingleByteLeavesAtOnce) {
  asio::io_context io;
  auto sockets = LocalPair(io);
  tcp::socket& program = sockets.first;
  auto state = std::make_shared<FakeTunnel::State>();
  action::forwardIO(std::move(sockets.second), std::make_unique<FakeTunnel>(io, state), [] {});
  auto runUntilSent = [&](std::size_t frames) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         state->frames.size() < frames && std::chrono::steady_clock::now() < deadline;) {
      io.run_for(std::chrono::milliseconds(5));
    }
  };
  asio::write(program, asio::buffer("x", 1));
  runUntilSent(1);
  EXPECT_EQ(state->sent, "x");
  asio::write(program, asio::buffer("yz", 2));
  runUntilSent(2);
  EXPECT_EQ(state->sent, "xyz");
  EXPECT_EQ(state->frames, (std::vector<std::size_t>{1, 2}));
  program.shutdown(tcp::socket::shutdown_send);  // the forwarding ends and lets go
  std::string got;
  bool ended = false;
  ReadToEnd(program, got, ended);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ended);
}

// What a client's stream holds: its frames' opcodes, payloads (unmasked) and masks, and
// whether it ends with a close frame. Every frame must be final and masked.
struct ClientFrames {
  std::vector<int> opcodes;
  std::vector<std::string> payloads;
  std::vector<std::string> masks;
  bool wellFormed = true;
};
ClientFrames ParseClientFrames(std::string_view text) {
  ClientFrames frames;
  while (!text.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (text.size() < 2 || (p[0] & 0x80) == 0 || (p[1] & 0x80) == 0) break;
    std::size_t length = p[1] & 0x7f;
    std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
    if (text.size() < header + 4) break;
    if (header == 4) length = std::size_t{p[2]} << 8 | p[3];
    if (header == 10) break;
    if (text.size() < header + 4 + length) break;
    std::string mask(text.substr(header, 4));
    std::string payload(text.substr(header + 4, length));
    for (std::size_t i = 0; i < length; ++i)
      payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    frames.opcodes.push_back(p[0] & 0x0f);
    frames.payloads.push_back(std::move(payload));
    frames.masks.push_back(std::move(mask));
    text.remove_prefix(header + 4 + length);
  }
  frames.wellFormed = text.empty();
  return frames;
}

// Through the real client to an agent of the test's own: a program's megabyte arrives as
// text frames of at most 32 KiB, each masked with a key of its own, whose payloads
// together are the bytes, in order; then the close frame.
TEST(ForwardIO, LocalBytesReachTheAgentAsMaskedTextFramesOfAtMost32KiB) {
  OneShotAgent agent([](const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           Accept(key) + "\r\n\r\n";
  });
  asio::io_context io;
  net::WebSocketRequest request;
  request.url = "ws://" + agent.route() + "/nimbara-tunnel/sink";
  auto made = unit_test::ConnectWebSocket(io, request);
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto sockets = LocalPair(io);
  tcp::socket& program = sockets.first;
  int done = 0;
  action::forwardIO(std::move(sockets.second), std::move(made).value(), [&] { ++done; });
  const std::string data = Bytes(1 << 20);
  asio::async_write(program, asio::buffer(data), [&](const boost::system::error_code& ec, size_t) {
    EXPECT_FALSE(ec) << ec.message();
    program.shutdown(tcp::socket::shutdown_send);
  });
  std::string got;
  bool ended = false;
  ReadToEnd(program, got, ended);
  io.restart();  // the connecting ran the loop out of work
  io.run_for(std::chrono::seconds(10));
  agent.Join();

  ClientFrames frames = ParseClientFrames(agent.after);
  EXPECT_TRUE(frames.wellFormed);
  ASSERT_GE(frames.opcodes.size(), 2u);
  EXPECT_EQ(frames.opcodes.back(), 0x8);
  std::string carried;
  for (std::size_t i = 0; i + 1 < frames.opcodes.size(); ++i) {
    EXPECT_EQ(frames.opcodes[i], 0x1) << "frame " << i;
    EXPECT_GT(frames.payloads[i].size(), 0u) << "frame " << i;
    EXPECT_LE(frames.payloads[i].size(), 32768u) << "frame " << i;
    carried += frames.payloads[i];
  }
  EXPECT_TRUE(carried == data) << carried.size() << " of " << data.size() << " bytes";
  std::set<std::string> masks(frames.masks.begin(), frames.masks.end());
  EXPECT_GT(masks.size(), frames.masks.size() / 2) << "frames share their masks";
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(ended);
}

}  // namespace
