/*
 * Drives RpcClient over real loopback connections, from dialling to reading a reply or a failure.
 * PeerServer stands for a working server and shows that one connection carries many calls in turn,
 * while FakeHost sends a single prepared byte string, so that a test can spoil the answer at a
 * chosen point. Those strings start with a header made by AnswerHeader, or with something wrong in
 * its place, and go on with an encoded or handmade body. Failed calls are judged by their text and
 * by broken(), which tells a spoilt stream from one that can carry the next call.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/gob.h"
#include "host/rpc.h"
#include "host_peer.h"

namespace {

using host::GobDecoder;
using host::GobEncoder;
using host::GobType;
using host::GobTypeSet;
using host::GobValue;
using host::RpcClient;
using host_test::AllocationMeter;
using host_test::Bytes;
using host_test::LocalPort;
using host_test::PeerServer;
using host_test::RepeatedLongField;

// The value does not name its element type, so a call passes f.strings beside it.
GobValue Strings(const std::vector<std::string>& lines) {
  std::vector<GobValue> items;
  for (const auto& l : lines)
    items.push_back(GobValue::String(l));
  return GobValue::Slice(std::move(items));
}

// The reverse of Strings, so that replies compare with plain vectors, order and empty strings
// included.
std::vector<std::string> Lines(const GobValue& v) {
  std::vector<std::string> out;
  for (const auto& item : v.items())
    out.push_back(item.AsString());
  return out;
}

// strings is taken from set while the fixture is built, and members are initialised in the order
// they are declared, so set has to stay first.
struct Fixture {
  GobTypeSet set;
  const GobType& strings = set.Slice(GobType::String());
};

TEST(RpcTest, CallsGoNetRpcManyTimesOnOneConnection) {
  PeerServer peer;
  Fixture f;
  auto client = RpcClient::Dial(peer.port());
  ASSERT_TRUE(client) << client.error().message();
  // The first star unwraps the result, the second the pointer that owns the client: rpc is valid
  // only as long as client holds it.
  RpcClient& rpc = **client;
  const GobValue t = GobValue::Bool(true);

  auto disabled = rpc.Call("CliRpcCmd.DisableTerminalOutput", GobType::Bool(), t, GobType::Bool());
  ASSERT_TRUE(disabled) << disabled.error().message();
  EXPECT_TRUE(disabled->AsBool());
  // The same argument type twice: Go refuses a stream that defines a type again.
  for (const auto& words : {std::vector<std::string>{"echo", "a", "b b"}, {"echo", ""}}) {
    auto ran = rpc.Call("CliRpcCmd.CallCoreCommand", f.strings, Strings(words), GobType::Bool());
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(ran->AsBool());
  }
  // The peer collects output over both echo calls: the first adds "a" and "b b", the second adds
  // one empty line, and this single call fetches all three.
  auto output = rpc.Call("CliRpcCmd.GetOutputAndReset", GobType::Bool(), t, f.strings);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(Lines(*output), (std::vector<std::string>{"a", "b b", ""}));

  // The log shows each argument quoted, which proves that "b b" travelled as one word and that the
  // empty one was not dropped. This call itself is not in the list it returns.
  auto calls = rpc.Call("Peer.Calls", GobType::Bool(), t, f.strings);
  ASSERT_TRUE(calls) << calls.error().message();
  EXPECT_EQ(Lines(*calls), (std::vector<std::string>{
                               "DisableTerminalOutput true",
                               R"(CallCoreCommand ["echo" "a" "b b"])",
                               R"(CallCoreCommand ["echo" ""])",
                               "GetOutputAndReset true",
                           }));
}

TEST(RpcTest, ServerErrorsComeBackUnchangedAndTheConnectionStaysUsable) {
  PeerServer peer;
  Fixture f;
  auto client = RpcClient::Dial(peer.port());
  ASSERT_TRUE(client) << client.error().message();
  RpcClient& rpc = **client;
  // Outer spaces, a line break, a tab and a three-byte UTF-8 character: trimming or escaping
  // anywhere on the way would show in the comparison.
  const std::string text = "  the host's own words: \xe2\x9c\x97\n\ttabbed ";
  struct Case {
    std::string method;
    const GobType& arg_type;
    GobValue arg;
    const GobType& reply_type;
    std::string error;
  };
  const Case cases[] = {
      {"CliRpcCmd.CallCoreCommand", f.strings, Strings({"rpc-error", text}), GobType::Bool(), text},
      {"CliRpcCmd.CallCoreCommand", f.strings, Strings({"nope"}), GobType::Bool(),
       "'nope' is not a registered command. See 'cf help -a'"},
      {"CliRpcCmd.Nope", GobType::Bool(), GobValue::Bool(true), GobType::Bool(),
       "rpc: can't find method CliRpcCmd.Nope"},
      // Not the host's text: a failure of the channel, told as one.
      {"CliRpcCmd.DisableTerminalOutput", GobType::Bool(), GobValue::Bool(true), f.strings,
       std::string(host::kChannelFailure) +
           "reading body gob: type mismatch: received bool where []string was expected"},
  };
  for (const Case& c : cases) {
    auto reply = rpc.Call(c.method, c.arg_type, c.arg, c.reply_type);
    ASSERT_FALSE(reply) << c.method;
    EXPECT_EQ(reply.error().message(), c.error);
    // This holds for the last case too: a reply of the wrong type must still be read to its end,
    // or the next call would start in the middle of it.
    EXPECT_FALSE(rpc.broken());
  }
  // The method whose reply was just refused as []string, now asked for with the type it really
  // returns.
  auto ok = rpc.Call("CliRpcCmd.DisableTerminalOutput", GobType::Bool(), GobValue::Bool(true),
                     GobType::Bool());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->AsBool());
}

TEST(RpcTest, DialErrorsReadAsGoWordsThem) {
  LocalPort refused(/*listen=*/false);
  // The sign makes "-1" read as an unknown service name like "http", not as a number out of range.
  // 70000 is above the highest port, 65535; the twenty nines do not even fit into 64 bits and must
  // be worded the same way.
  const std::pair<std::string, std::string> cases[] = {
      {refused.port(), "dial tcp 127.0.0.1:" + refused.port() + ": connect: connection refused"},
      {"http", "dial tcp: address tcp/http: unknown port"},
      {"-1", "dial tcp: address tcp/-1: unknown port"},
      {"70000", "dial tcp: address 70000: invalid port"},
      {"99999999999999999999", "dial tcp: address 99999999999999999999: invalid port"},
  };
  for (const auto& [port, error] : cases) {
    auto client = RpcClient::Dial(port);
    ASSERT_FALSE(client) << port;
    EXPECT_EQ(client.error().message(), std::string(host::kChannelFailure) + error);
  }
}

// A host that answers the first request with fixed bytes, then closes the connection or
// keeps it open until the client goes (at most 5 seconds).
class FakeHost {
 public:
  // The listener exists before the thread starts, so port() can be dialled as soon as the
  // constructor returns. The thread serves one connection and ends.
  FakeHost(std::string answer, bool close) : listener_(/*listen=*/true) {
    thread_ = std::thread([this, answer = std::move(answer), close] {
      pollfd p{listener_.fd(), POLLIN, 0};
      // The time limit lets the destructor's join return even when no client ever connects.
      if (::poll(&p, 1, 5000) != 1) return;
      int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      std::array<char, 4096> buf{};
      pollfd c{fd, POLLIN, 0};
      // Whatever the first read brings counts as the request. It is not decoded, so the prepared
      // answer has to carry the right sequence number by itself: 0 for a client's first call.
      if (::poll(&c, 1, 5000) == 1 && ::recv(fd, buf.data(), buf.size(), 0) > 0) {
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        // Reads and drops what the client still sends. The loop ends when the client closes, or
        // after five seconds without data; with close set it is skipped.
        while (!close && ::poll(&c, 1, 5000) == 1 && ::recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
      }
      ::close(fd);
    });
  }
  // Waits for the thread, and so for the client to hang up when close is false. Tests declare the
  // client after the host, so that an early return closes the client first.
  ~FakeHost() { thread_.join(); }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  const std::string& port() const { return listener_.port(); }

 private:
  LocalPort listener_;
  std::thread thread_;
};

// A server-side stream: the answer header for call `seq`, with an error text (type id 65
// when `enc` is new).
std::string AnswerHeader(GobEncoder& enc, uint64_t seq, const std::string& error) {
  // Static like the two below, because response is a reference into set and is used again by each
  // later call.
  static GobTypeSet set;
  // The fields are a named list: clang 14 runs the destructors of a braced list passed in a
  // static's initializer when the function returns, after the list's storage is gone.
  static const std::vector<host::GobTypeField> fields = {{"ServiceMethod", &GobType::String()},
                                                         {"Seq", &GobType::Uint()},
                                                         {"Error", &GobType::String()}};
  static const GobType& response = set.Struct("Response", fields);
  return *enc.Encode(response, GobValue::Struct({{"ServiceMethod", GobValue::String("M.M")},
                                                 {"Seq", GobValue::Uint(seq)},
                                                 {"Error", GobValue::String(error)}}));
}

// Where the host keeps the connection open (close false), a client that waited for more
// bytes after a broken answer would hang there: the test's time limit catches that.
TEST(RpcTest, BrokenAnswersEndInAnErrorWithoutWaiting) {
  // Each answer is read on a new connection, so each needs an encoder that has not yet sent the
  // definition of Response. Header and result of valid share e1, since they form one stream.
  GobEncoder e1, e2, e3, e4;
  const std::string valid =
      AnswerHeader(e1, 0, "") + *e1.Encode(GobType::Bool(), GobValue::Bool(true));
  const std::string wrong_seq = AnswerHeader(e2, 5, "");
  // The header's error is well formed but no readable body follows, so the call must report a
  // failure of the channel, not just pass on "boom".
  const std::string error_then_garbage = AnswerHeader(e3, 0, "boom") + Bytes{}.U(2).I(80).s;
  const std::string header_then_unknown = AnswerHeader(e4, 0, "") + Bytes{}.I(90).U(0).Message().s;
  std::string wrong_type;
  {
    GobEncoder enc;
    wrong_type = *enc.Encode(GobType::Bool(), GobValue::Bool(true));
  }

  struct Case {
    std::string name;
    std::string answer;
    bool close;
    std::string error;
  };
  // Where the stream is cut decides the wording. Gob writes the bool result as four bytes (length
  // 3, type, a zero, the value), so dropping the last 4 leaves a whole header and a plain EOF,
  // while keeping only 20 bytes stops inside the first message and gives an unexpected one.
  const Case cases[] = {
      {"closes without answering", "", true, "unexpected EOF"},
      {"closes mid-message", valid.substr(0, 20), true, "unexpected EOF"},
      {"closes between header and result", valid.substr(0, valid.size() - 4), true,
       "reading body EOF"},
      {"huge length", Bytes{}.U(UINT64_MAX).s + "junk", false, "exceeds the limit"},
      {"unknown type id", Bytes{}.I(70).U(0).Message().s, false, "unknown type id 70"},
      {"wrong header type", wrong_type, false, "type mismatch"},
      {"wrong sequence number", wrong_seq, false, "answer to call 5"},
      {"garbage after an error", error_then_garbage, false, "reading error body"},
      {"broken result", header_then_unknown, false, "reading body gob: unknown type id 90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(c.answer, c.close);
    auto client = RpcClient::Dial(host.port());
    ASSERT_TRUE(client) << client.error().message();
    auto reply = (*client)->Call("M.M", GobType::Bool(), GobValue::Bool(true), GobType::Bool());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with(host::kChannelFailure))
        << reply.error().message();
    EXPECT_NE(reply.error().message().find(c.error), std::string::npos) << reply.error().message();
    EXPECT_TRUE((*client)->broken());
    // FakeHost answers no second request, so this exact text has to come from the client's own
    // record that the connection is lost.
    auto again = (*client)->Call("M.M", GobType::Bool(), GobValue::Bool(true), GobType::Bool());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              std::string(host::kChannelFailure) + "connection is shut down");
    client->reset();  // let a fake host that waits for the close finish
  }
}

TEST(RpcTest, AnArgumentThatDoesNotFitItsTypeSendsNothing) {
  PeerServer peer;
  Fixture f;
  auto client = RpcClient::Dial(peer.port());
  ASSERT_TRUE(client) << client.error().message();
  RpcClient& rpc = **client;
  // An argument that cannot be encoded is the caller's mistake, not damage to the stream, so it
  // must not mark the client as broken.
  auto bad = rpc.Call("CliRpcCmd.CallCoreCommand", f.strings, GobValue::Int(1), GobType::Bool());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(rpc.broken());
  // The stream is intact and its first call still carries number 0 and the definitions.
  auto ok = rpc.Call("CliRpcCmd.CallCoreCommand", f.strings, Strings({"echo"}), GobType::Bool());
  ASSERT_TRUE(ok) << ok.error().message();
}

// An answer whose body repeats a long field name in many values (180 KB that once built
// gigabytes): read past after an error, or read as the result, it costs memory in
// proportion to its bytes.
TEST(RpcTest, AnswerBodiesCostMemoryInProportionToTheirBytes) {
  // One name of 60,000 bytes plus 40,000 values of about 3 bytes make the 180 KB. A copy of the
  // name in each value would take 40,000 times 60,000 bytes, or 2.4 GB.
  const size_t count = 40000;
  const std::string name(60000, 'N');
  GobTypeSet set;
  const GobType& items = set.Slice(set.Struct("Item", {{name, &GobType::Bool()}}));
  for (const std::string error : {"the host failed", ""}) {
    SCOPED_TRACE(error.empty() ? "result" : "error body");
    GobEncoder enc;
    // The header used type id 65 in this stream, so the body's types begin at 66.
    const std::string answer =
        AnswerHeader(enc, 0, error) + RepeatedLongField(66, name.size(), count);
    FakeHost host(answer, /*close=*/false);
    auto client = RpcClient::Dial(host.port());
    ASSERT_TRUE(client) << client.error().message();
    // Twice the decoder's stated footprint for the bytes received, plus a fixed 2 MiB that does
    // not grow with the answer.
    const size_t cap = 2 * GobDecoder::kFootprintPerByte * answer.size() + (2u << 20);
    // Declared outside the metered block so that it outlives the meter, and set to an error so
    // that a call cut short by bad_alloc leaves a failure here.
    base::Result<GobValue> reply = base::Error("not called");
    bool exceeded = false;
    {
      // Only the call is metered. Running out of the allowance is caught and read from exceeded()
      // before the meter goes, so the test fails with the sizes and not with a stray exception.
      AllocationMeter meter(cap);
      try {
        reply = (*client)->Call("M.M", GobType::Bool(), GobValue::Bool(true), items);
      } catch (const std::bad_alloc&) {
      }
      exceeded = meter.exceeded();
    }
    ASSERT_FALSE(exceeded) << "reading " << answer.size() << " bytes took more than " << cap;
    if (error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      ASSERT_EQ(reply->items().size(), count);
      EXPECT_TRUE(reply->items().front().Find(name)->AsBool());
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), error);
    }
    // Skipped or decoded, the body has been consumed whole, so the connection stays usable.
    EXPECT_FALSE((*client)->broken());
    client->reset();
  }
}

}  // namespace
