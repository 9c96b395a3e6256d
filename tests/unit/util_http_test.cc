// The request functions over the transport seam: what they make of a request (URL rules,
// token, headers, bodies), the token's one renewal after a 401, and their dumps in the
// trace; against a scripted transport and a server on 127.0.0.1. The libcurl client under
// them has its own tests (net_http_transport_test.cc).
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_test_server.h"
#include "net/http_transport.h"
#include "resource/runscope.h"
#include "scoped_env.h"
#include "scripted_http.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/http.h"
#include "util/http_internal.h"

namespace {

// The in-test servers write to clients that may have hung up on purpose.
const bool kIgnoreSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

using unit_test::closedPort;
using unit_test::Received;
using unit_test::reply;
using unit_test::ScopedEnv;
using unit_test::TestServer;

// ---- The transport under the request functions -----------------------------------------

// What reaches the transport is the request as the rules made it; its reply, or its
// failure, comes back unchanged.
TEST(HttpTransport, GetsTheRequestAsTheRulesMadeIt) {
  ScopedEnv skipSsl("SKIP_SSL", std::nullopt);
  unit_test::ScriptedHttp http;
  // Replies are consumed in the order they are scripted: the PUT below gets the 201 and the GET
  // after it gets the failure.
  http.Reply(201, "made").Fail("Get \"http://127.0.0.1:9/y\": refused");
  util::MemoryBody body(R"({"a":1})");
  // The URL goes in as http to a named host and must leave as https, while the loopback URL of the
  // second request goes in as https and must leave as http.
  base::Result<util::Response> made = util::SendPutRequestWithJson(
      "http://api.example.com/v2/x", "bearer t", {{"x-extra", "1"}}, &body, true);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->statusCode, 201);
  EXPECT_EQ(made->body, "made");
  const unit_test::ScriptedHttp::Sent& put = http.sent().at(0);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.url, "https://api.example.com/v2/x");
  // The whole list is compared, so order and spelling count: names come out sorted and in
  // canonical case (x-extra becomes X-Extra). Content-Type is there because the JSON variant adds
  // it when the caller gives neither an Accept nor a Content-Type.
  EXPECT_EQ(put.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Accept", std::string(util::kDefaultAccept)},
                             {"Authorization", "bearer t"},
                             {"Content-Type", "application/json"},
                             {"X-Extra", "1"}}));
  EXPECT_EQ(put.body, R"({"a":1})");

  // The empty token stands for no token: the request must carry no Authorization header at all,
  // rather than one with an empty value.
  base::Result<util::Response> failed = util::SendGetRequest("https://127.0.0.1:9/y", "", {}, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Get \"http://127.0.0.1:9/y\": refused");
  EXPECT_EQ(http.sent().at(1).url, "http://127.0.0.1:9/y");
  EXPECT_EQ(http.sent().at(1).Header("Authorization"), std::nullopt);
  EXPECT_EQ(http.sent().at(1).body, std::nullopt);  // a GET has no body at all
}

// A 401 to a token that was read before a long step: the host's current token is taken once
// per refused token, and the request goes once more only when that is another token. The
// body goes again from its start.
TEST(HttpTransport, RefusedTokenIsRenewedOnceAndTheRequestSentOnceMore) {
  ScopedEnv skipSsl("SKIP_SSL", std::nullopt);
  struct Renewal {
    // Counts the questions put to the host and also picks the next answer. A call beyond the
    // listed answers makes at() throw, so one renewal too many cannot pass unnoticed.
    int calls = 0;
    std::vector<base::Result<std::string>> answers;
    base::Result<std::string> operator()() { return answers.at(static_cast<std::size_t>(calls++)); }
  };
  struct Case {
    const char* name;
    std::vector<int> statuses;                       // the scripted replies, in order
    std::vector<base::Result<std::string>> renewed;  // what the host gives, call by call
    std::vector<std::string> sentTokens;             // Authorization of each request
    int finalStatus;
  };
  // Take "renewed": the old token gets 401, the host gives a new one, and the second request gets
  // 200, so two tokens are sent and the host is asked once. When the host gives the same token,
  // none or an error, the first 401 is the result and ok() still holds. The 403 row lists no
  // answers because the host must not be asked at all.
  const std::vector<Case> cases = {
      {"renewed", {401, 200}, {std::string("bearer new")}, {"bearer old", "bearer new"}, 200},
      {"host gives the same token", {401}, {std::string("bearer old")}, {"bearer old"}, 401},
      {"host gives none", {401}, {std::string()}, {"bearer old"}, 401},
      {"host fails", {401}, {base::Error("the connection to cf failed")}, {"bearer old"}, 401},
      {"refused again: no second retry",
       {401, 401},
       {std::string("bearer new")},
       {"bearer old", "bearer new"},
       401},
      {"other statuses are the caller's", {403}, {}, {"bearer old"}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit_test::ScriptedHttp http;
    for (int status : c.statuses)
      http.Reply(status, "reply " + std::to_string(status));
    // Shared ownership keeps the counter in one place however often the callback is copied, and
    // keeps it alive while the callback stays set after this iteration ends.
    auto renewal = std::make_shared<Renewal>(Renewal{0, c.renewed});
    // Setting a renewal must also forget tokens renewed earlier. Each row starts from the same
    // "bearer old", and the first row already renewed it; if that were remembered, the next row's
    // host would not be asked and its call count would be 0 instead of 1.
    util::SetTokenRenewal([renewal] { return (*renewal)(); });
    util::MemoryBody body("payload");
    auto reply =
        util::SendPostRequest("https://agent.example.com/x", "bearer old", {}, &body, true);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->statusCode, c.finalStatus);
    std::vector<std::string> tokens;
    // The first attempt reads the body to its end, so a retry without a rewind would send an empty
    // or short one. Checking the payload on every sent request catches that.
    for (const auto& sent : http.sent()) {
      tokens.push_back(sent.Header("Authorization").value_or(""));
      EXPECT_EQ(sent.body, "payload");
    }
    EXPECT_EQ(tokens, c.sentTokens);
    EXPECT_EQ(renewal->calls, static_cast<int>(c.renewed.size()));
  }
  // The renewal is global to the process, so it is cleared here to keep it from answering a 401 in
  // a later test.
  util::SetTokenRenewal({});
}

// The host is asked once per refused token: a later request that carries the same old
// token goes out again with the renewed one without asking the host again. Without a
// renewal set, a 401 is the caller's like any status.
TEST(HttpTransport, ARefusedTokenIsRenewedOnlyOnce) {
  ScopedEnv skipSsl("SKIP_SSL", std::nullopt);
  unit_test::ScriptedHttp http;
  // The first two requests take a 401 and a 200 each, the third takes the last 401: five sends in
  // all. The second request still goes out with the old token first, and what is saved is the
  // question to the host, not the refused attempt.
  http.Reply(401, "").Reply(200, "a").Reply(401, "").Reply(200, "b").Reply(401, "");
  int calls = 0;
  util::SetTokenRenewal([&calls]() -> base::Result<std::string> {
    ++calls;
    return std::string("bearer new");
  });
  EXPECT_EQ(util::SendGetRequest("https://a.example.com/1", "bearer old", {}, true)->body, "a");
  EXPECT_EQ(util::SendGetRequest("https://a.example.com/2", "bearer old", {}, true)->body, "b");
  EXPECT_EQ(calls, 1);
  // Clearing the renewal has to come before the third request, which checks that the 401 is then
  // handed back after a single send even though a newer token was known. It also drops the
  // callback's reference to the local counter before that goes out of scope.
  util::SetTokenRenewal({});
  EXPECT_EQ(util::SendGetRequest("https://a.example.com/3", "bearer old", {}, true)->statusCode,
            401);
  EXPECT_EQ(http.sent().size(), 5u);
}

// A token (or a caller's header) holding CR, LF or another control byte would end its
// header and start one of the text's choosing: nothing is sent, and the error does not
// repeat the token.
TEST(HttpTransport, ControlBytesInTheTokenSendNothing) {
  ScopedEnv skipSsl("SKIP_SSL", std::nullopt);
  unit_test::ScriptedHttp http;
  // The explicit length 10 keeps the zero byte and the x after it; built from the plain literal,
  // the string would end at "bearer t" and be a valid token. The last entry covers DEL, which lies
  // above the printable range rather than below it.
  const std::string tokens[] = {"bearer t\r\nX-Injected: 1", "bearer t\n",
                                std::string("bearer t\0x", 10), "bearer \x7f"};
  for (const std::string& token : tokens) {
    auto reply = util::SendGetRequest("https://api.example.com/v2/x", token, {}, true);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(),
              "The access token in cf's configuration holds a line break or another control "
              "character, so no request is sent with it; log in again with cf login");
  }
  auto header = util::SendGetRequest("https://api.example.com/v2/x", "bearer t",
                                     {{"X-Name", "a\r\nb"}}, true);
  EXPECT_FALSE(header.ok());
  EXPECT_TRUE(http.sent().empty());
  // The reply is scripted only now, after the check that nothing was sent. The tab in the next
  // token is the one control character that is accepted, so the rule must not be tightened to
  // refuse every byte below the space.
  http.Reply(200, "");
  EXPECT_TRUE(util::SendGetRequest("https://api.example.com/v2/x", "bearer\tt", {}, true).ok());
}

// A body that announces ten bytes but fails on the first read. Size and Rewind succeed, so the
// error a test sees can come only from Read.
class BrokenBody final : public util::BodySource {
 public:
  std::uint64_t Size() const override { return 10; }
  base::Result<std::size_t> Read(std::span<char>) override { return base::Error("disk gone"); }
  base::Status Rewind() override { return {}; }
};

// Every request test starts with a fresh client (no proxy, no pooled connection), no
// SKIP_SSL, colour off and tracing off (no run's scope gives a logger).
class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    // Colour is forced off because the trace tests compare exact text, which escape sequences
    // would break.
    terminal::InitColorSupport("false", false);
    net::ConfigureHttpClient(net::HttpClientOptions{});
  }

  // Runs fn with the trace on standard output and returns what was traced.
  template <class Fn>
  static std::string traced(Fn fn) {
    // googletest allows one capture of standard output at a time, so calls to this helper must not
    // be nested.
    testing::internal::CaptureStdout();
    {
      // The scope holds a plain pointer to the logger, so the logger is declared first and
      // destroyed last. The inner block ends both before the captured text is fetched, so later
      // requests are not traced.
      const std::unique_ptr<trace::Printer> logger = trace::NewStreamLogger(std::cout);
      const resource::RunScope run({.logger = logger.get()});
      fn();
    }
    return testing::internal::GetCapturedStdout();
  }

  // Replaces each "[<RFC 3339 time>]" after a dump label by "[T]", failing on other forms.
  static std::string maskTimes(std::string text) {
    for (std::string_view label : {"REQUEST: [", "RESPONSE: ["}) {
      // The search resumes one character after the label just handled. The label itself stays in
      // the text, so searching again from the same position would find it for ever.
      for (std::size_t at = text.find(label); at != std::string::npos;
           at = text.find(label, at + 1)) {
        std::size_t start = at + label.size();
        std::size_t close = text.find(']', start);
        std::string stamp = text.substr(start, close - start);
        const std::string shape = "dddd-dd-ddTdd:dd:dd";
        // The shape has 19 characters and at least one more must follow for the zone, so a shorter
        // stamp is rejected before any character of it is indexed.
        bool ok = stamp.size() >= shape.size() + 1;
        for (std::size_t i = 0; ok && i < shape.size(); ++i) {
          ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                               : stamp[i] == shape[i];
        }
        // What follows the seconds must be Z or a sign with hh:mm, such as +02:00: six characters
        // with the colon at index 3. Fractional seconds fail here, since ".5Z" is neither.
        std::string zone = ok ? stamp.substr(shape.size()) : "";
        ok = ok && (zone == "Z" ||
                    (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':'));
        EXPECT_TRUE(ok) << "time stamp " << stamp;
        // The stamp is replaced even when its form was wrong, so the caller's comparison still
        // shows the rest of the dump and the bad stamp is reported once, by the check above.
        text.replace(start, close - start, "T");
      }
    }
    return text;
  }
};

// An HTTP error status is still a successful Result: only a request that gets no reply is an
// error. The reply's headers must keep the order in which they arrived (X-B before X-A), and
// looking one up ignores case.
TEST_F(HttpTest, SendsTokenAcceptAndCallerHeadersAndReturnsEveryStatus) {
  TestServer server([](const Received&) {
    return reply("500 Internal Server Error", "hello", "X-B: 2\r\nX-A: 1\r\n");
  });
  base::Result<util::Response> res =
      util::SendGetRequest(server.url("/v2/apps?q=name:x"), "bearer abc.def",
                           {{"x-correlation-id", "7"}, {"X-Empty", ""}}, true);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->statusCode, 500);
  EXPECT_EQ(res->statusLine, "HTTP/1.1 500 Internal Server Error");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-B", "2"}, {"X-A", "1"}, {"Content-Length", "5"}};
  EXPECT_EQ(res->headers, headers);
  EXPECT_EQ(res->Header("x-a"), "1");
  EXPECT_EQ(res->body, "hello");

  ASSERT_EQ(server.requests().size(), 1u);
  const Received got = server.requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/v2/apps?q=name:x");
  EXPECT_EQ(got.header("Authorization"), "bearer abc.def");
  EXPECT_EQ(got.header("Accept"), util::kDefaultAccept);
  EXPECT_EQ(got.header("X-Correlation-Id"), "7");
  // A header with an empty value must arrive as an empty header. libcurl drops a header given as a
  // name and a colon with nothing after it, so this case needs its own handling below the request
  // functions.
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.header("User-Agent"), "tarnwick/1.1.0");
  EXPECT_EQ(got.header("Content-Length"), std::nullopt);
  EXPECT_EQ(got.header("Expect"), std::nullopt);
}

// Runs the body-carrying request functions through one table. A caller's header wins over the
// default whatever its case, and the JSON type is added only when the caller set neither Accept
// nor Content-Type.
TEST_F(HttpTest, AuthorizationAcceptAndContentTypeRules) {
  using Send = base::Result<util::Response> (*)(std::string_view, std::string_view,
                                                const util::Headers&, util::BodySource*, bool);
  struct Case {
    const char* name;
    Send send;
    const char* token;
    util::Headers headers;
    // What the server must have seen; an empty optional means the header must be absent, which
    // differs from being present and empty.
    std::optional<std::string> authorization, accept, contentType;
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {"EmptyTokenNoAuthorization",
       util::SendPostRequest,
       "",
       {},
       {},
       std::string(util::kDefaultAccept),
       {}},
      {"CallerAcceptKept", util::SendPostRequest, "t", {{"accept", json}}, "t", json, {}},
      {"PutHasNoContentType",
       util::SendPutRequest,
       "t",
       {},
       "t",
       std::string(util::kDefaultAccept),
       {}},
      {"JsonPutAddsContentType",
       util::SendPutRequestWithJson,
       "t",
       {},
       "t",
       std::string(util::kDefaultAccept),
       json},
      {"JsonPutWithAcceptAddsNone",
       util::SendPutRequestWithJson,
       "t",
       {{"Accept", "*/*"}},
       "t",
       "*/*",
       {}},
      {"JsonPutKeepsCallerContentType",
       util::SendPutRequestWithJson,
       "t",
       {{"Accept", "*/*"}, {"content-type", "text/plain"}},
       "t",
       "*/*",
       "text/plain"},
  };
  TestServer server([](const Received&) { return reply("200 OK", "ok"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all rows and its list keeps growing, so the count is taken before each
    // send. Exactly one more request proves that the last entry belongs to this row.
    std::size_t before = server.requests().size();
    util::MemoryBody body("{}");
    ASSERT_TRUE(c.send(server.url("/x"), c.token, c.headers, &body, true).ok());
    ASSERT_EQ(server.requests().size(), before + 1);
    const Received got = server.requests().back();
    EXPECT_EQ(got.header("Authorization"), c.authorization);
    EXPECT_EQ(got.header("Accept"), c.accept);
    // Looking up the value alone would miss a default Accept sent beside the caller's lower-case
    // "accept"; the count shows that it was replaced, not joined.
    EXPECT_EQ(got.count("Accept"), 1);
    EXPECT_EQ(got.header("Content-Type"), c.contentType);
  }
}

// The length is sent whenever the method carries a body: a POST with a null body still says
// Content-Length: 0, while a DELETE sends neither a length nor a transfer encoding.
TEST_F(HttpTest, BodyGoesOutWithItsLength) {
  std::string large(300000, '\0');
  // The letters repeat every 23 bytes, a period that does not divide the usual power-of-two buffer
  // sizes. Losing a 16384-byte block would shift the pattern by 8 letters, so a lost, repeated or
  // swapped block shows up in the comparison.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>('a' + i % 23);
  TestServer server([](const Received&) { return reply("200 OK", ""); });

  util::MemoryBody json(R"({"action":"restart"})");
  ASSERT_TRUE(util::SendPostRequest(server.url("/a"), "t", {}, &json, true).ok());
  util::MemoryBody big(large);
  ASSERT_TRUE(util::SendPutRequest(server.url("/b"), "t", {}, &big, true).ok());
  ASSERT_TRUE(util::SendPostRequest(server.url("/c"), "t", {}, nullptr, true).ok());
  ASSERT_TRUE(util::SendDeleteRequest(server.url("/d"), "t", {}, true).ok());

  std::vector<Received> got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].header("Content-Length"), "20");
  EXPECT_EQ(got[0].body, R"({"action":"restart"})");
  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].header("Content-Length"), std::to_string(large.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print both 300000-byte strings.
  EXPECT_TRUE(got[1].body == large);
  EXPECT_EQ(got[2].method, "POST");
  EXPECT_EQ(got[2].header("Content-Length"), "0");
  EXPECT_EQ(got[3].method, "DELETE");
  EXPECT_EQ(got[3].header("Content-Length"), std::nullopt);
  EXPECT_EQ(got[3].header("Transfer-Encoding"), std::nullopt);
}

// The dump is compared in full because its layout is part of the contract: Host, User-Agent and
// Content-Length come first, then the other headers by name, then a blank line and the body.
TEST_F(HttpTest, TraceShowsRequestAndReplyWithSecretsHidden) {
  TestServer server(
      [](const Received&) { return reply("200 OK", R"({"access_token":"a1b2","n":1})"); });
  // An ASSERT inside the lambda leaves only the lambda, so the checks after it run even when the
  // request failed.
  std::string log = traced([&] {
    util::MemoryBody body(R"({"password":"pw-123"})");
    ASSERT_TRUE(
        util::SendPostRequest(server.url("/v2/x?y=1"), "bearer s3cr3t-token", {}, &body, true)
            .ok());
  });
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("pw-123"), std::string::npos);
  EXPECT_EQ(log.find("a1b2"), std::string::npos);
  // The lengths are those of the real bodies, 21 and 29 bytes, although the masked bodies printed
  // below them are longer: hiding secrets must change the dump and not the request. Doubled braces
  // are how fmt writes a single literal one.
  EXPECT_EQ(maskTimes(log), fmt::format("\nREQUEST: [T]\n"
                                        "POST /v2/x?y=1 HTTP/1.1\r\n"
                                        "Host: 127.0.0.1:{}\r\n"
                                        "User-Agent: tarnwick/1.1.0\r\n"
                                        "Content-Length: 21\r\n"
                                        "Accept: {}\r\n"
                                        "Authorization: [PRIVATE DATA HIDDEN]\r\n"
                                        "\r\n"
                                        "{{\"password\":\"[PRIVATE DATA HIDDEN]\"}}\n"
                                        "\nRESPONSE: [T]\n"
                                        "HTTP/1.1 200 OK\r\n"
                                        "Content-Length: 29\r\n"
                                        "\r\n"
                                        "{{\"access_token\":\"[PRIVATE DATA HIDDEN]\",\"n\":1}}\n",
                                        server.port(), util::kDefaultAccept));
}

// The body is hidden on the strength of its Content-Type, whatever it contains. The server must
// still receive the form byte for byte, so the marker may replace it only in the trace.
TEST_F(HttpTest, MultipartBodyStaysOutOfTheTrace) {
  TestServer server([](const Received&) { return reply("200 OK", ""); });
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nFILE-BYTES\r\n--b--\r\n";
  std::string log = traced([&] {
    util::MemoryBody body(form);
    ASSERT_TRUE(util::SendPutRequest(server.url("/up"), "t",
                                     {{"Content-Type", "multipart/form-data; boundary=b"}}, &body,
                                     true)
                    .ok());
  });
  EXPECT_EQ(log.find("FILE-BYTES"), std::string::npos);
  EXPECT_NE(log.find("Content-Type: multipart/form-data; boundary=b\r\n\r\n\n"
                     "[MULTIPART/FORM-DATA CONTENT HIDDEN]\n\nRESPONSE: ["),
            std::string::npos)
      << log;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, form);
}

// The dump reads the body before anything is printed, so a read error replaces the whole request
// dump with two lines. The request then fails with the same cause, prefixed by its method and URL.
TEST_F(HttpTest, UnreadableBodyIsTracedAndFailsTheRequest) {
  TestServer server([](const Received&) { return reply("200 OK", ""); });
  // The placeholder error makes the test fail on its message if the lambda never assigns a result.
  base::Result<util::Response> res{base::Error("not sent")};
  std::string log = traced([&] {
    BrokenBody body;
    res = util::SendPostRequest(server.url("/x"), "t", {}, &body, true);
  });
  EXPECT_EQ(log, "Error dumping request\ndisk gone\n");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(),
            "Post \"" + server.url("/x") + "\": reading the request body: disk gone");
}

// The request is dumped before the connection is tried, so its dump remains when no reply follows.
// Only fragments of libcurl's detail are matched, because its full wording differs between
// releases.
TEST_F(HttpTest, RefusedConnectionKeepsDetailAndOnlyTheRequestDump) {
  const int port = closedPort();
  const std::string url = fmt::format("http://127.0.0.1:{}/v2/info", port);
  base::Result<util::Response> res{base::Error("not sent")};
  std::string log = traced([&] { res = util::SendGetRequest(url, "t", {}, true); });
  ASSERT_FALSE(res.ok());
  const std::string& message = res.error().message();
  EXPECT_TRUE(message.starts_with("Get \"" + url + "\": ")) << message;
  EXPECT_NE(message.find(fmt::format("127.0.0.1 port {}", port)), std::string::npos) << message;
  EXPECT_NE(message.find("Connection refused"), std::string::npos) << message;
  EXPECT_NE(log.find("REQUEST: ["), std::string::npos);
  EXPECT_EQ(log.find("RESPONSE:"), std::string::npos);
}

// The URL is checked before the dump, so an unsupported scheme leaves the trace completely empty,
// and the error is the bare message without the method and URL prefix seen on other failures.
TEST_F(HttpTest, RefusedUrlSendsAndTracesNothing) {
  std::string log = traced([] {
    base::Result<util::Response> res = util::SendGetRequest("ftp://h/x", "t", {}, true);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), net::kBadUrlMessage);
  });
  EXPECT_EQ(log, "");
}

// Each hop of a redirect chain is traced between the first request and the last reply:
// its URL, its reply's status and where it was sent on to, with secrets hidden.
TEST_F(HttpTest, TraceShowsEveryRedirectHop) {
  // The servers are created from the end of the chain backwards, because each redirecting handler
  // needs the address of the next one. The request travels first, other, home.
  TestServer home([](const Received&) { return reply("200 OK", "arrived"); });
  TestServer other([&](const Received&) {
    return reply("307 Temporary Redirect", "",
                 "Location: " + home.url("/end?password=hunter2") + "\r\n");
  });
  const std::string moved = other.url("/moved", "localhost");
  TestServer first([&](const Received&) {
    return reply("301 Moved Permanently", "", "Location: " + moved + "\r\n");
  });
  base::Result<util::Response> res{base::Error("not sent")};
  std::string log = traced([&] { res = util::SendGetRequest(first.url("/go"), "t", {}, true); });
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "arrived");
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  // Each expected piece must start after the one before it, which fixes the order: request, first
  // hop, second hop, reply. If the request dump is missing, this is npos and the first comparison
  // fails.
  std::size_t at = log.find("REQUEST: [");
  for (const std::string& hop : {
           fmt::format("\nREDIRECT: GET {} answered 301 Moved Permanently; sent on to {}\n",
                       first.url("/go"), moved),
           fmt::format("\nREDIRECT: GET {} answered 307 Temporary Redirect; sent on to {}\n", moved,
                       home.url("/end?password=[PRIVATE DATA HIDDEN]")),
           std::string("RESPONSE: ["),
       }) {
    std::size_t next = log.find(hop);
    EXPECT_NE(next, std::string::npos) << hop << "\n" << log;
    EXPECT_LT(at, next) << hop << "\n" << log;
    at = next;
  }
}

}  // namespace
