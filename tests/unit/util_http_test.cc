#include <arpa/inet.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net/http_transport.h"
#include "resource/runscope.h"
#include "scoped_env.h"
#include "scripted_http.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/http.h"
#include "util/http_internal.h"

namespace fs = std::filesystem;

namespace {

// The in-test servers write to clients that may have hung up on purpose.
const bool kIgnoreSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

using unit_test::ScopedEnv;
using namespace std::chrono_literals;

// ---- The transport under the request functions -----------------------------------------

// What reaches the transport is the request as the rules made it; its reply, or its
// failure, comes back unchanged.
TEST(HttpTransport, GetsTheRequestAsTheRulesMadeIt) {
  ScopedEnv skipSsl("SKIP_SSL", std::nullopt);
  unit_test::ScriptedHttp http;
  http.Reply(201, "made").Fail("Get \"http://127.0.0.1:9/y\": refused");
  util::MemoryBody body(R"({"a":1})");
  base::Result<util::Response> made = util::SendPutRequestWithJson(
      "http://api.example.com/v2/x", "bearer t", {{"x-extra", "1"}}, &body, true);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->statusCode, 201);
  EXPECT_EQ(made->body, "made");
  const unit_test::ScriptedHttp::Sent& put = http.sent().at(0);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.url, "https://api.example.com/v2/x");
  EXPECT_EQ(put.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Accept", std::string(util::kDefaultAccept)},
                             {"Authorization", "bearer t"},
                             {"Content-Type", "application/json"},
                             {"X-Extra", "1"}}));
  EXPECT_EQ(put.body, R"({"a":1})");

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
    auto renewal = std::make_shared<Renewal>(Renewal{0, c.renewed});
    util::SetTokenRenewal([renewal] { return (*renewal)(); });
    util::MemoryBody body("payload");
    auto reply =
        util::SendPostRequest("https://agent.example.com/x", "bearer old", {}, &body, true);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->statusCode, c.finalStatus);
    std::vector<std::string> tokens;
    for (const auto& sent : http.sent()) {
      tokens.push_back(sent.Header("Authorization").value_or(""));
      EXPECT_EQ(sent.body, "payload");
    }
    EXPECT_EQ(tokens, c.sentTokens);
    EXPECT_EQ(renewal->calls, static_cast<int>(c.renewed.size()));
  }
  util::SetTokenRenewal({});
}

// The host is asked once per refused token: a later request that carries the same old
// token goes out again with the renewed one without asking the host again. Without a
// renewal set, a 401 is the caller's like any status.
TEST(HttpTransport, ARefusedTokenIsRenewedOnlyOnce) {
  ScopedEnv skipSsl("SKIP_SSL", std::nullopt);
  unit_test::ScriptedHttp http;
  http.Reply(401, "").Reply(200, "a").Reply(401, "").Reply(200, "b").Reply(401, "");
  int calls = 0;
  util::SetTokenRenewal([&calls]() -> base::Result<std::string> {
    ++calls;
    return std::string("bearer new");
  });
  EXPECT_EQ(util::SendGetRequest("https://a.example.com/1", "bearer old", {}, true)->body, "a");
  EXPECT_EQ(util::SendGetRequest("https://a.example.com/2", "bearer old", {}, true)->body, "b");
  EXPECT_EQ(calls, 1);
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
  http.Reply(200, "");
  EXPECT_TRUE(util::SendGetRequest("https://api.example.com/v2/x", "bearer\tt", {}, true).ok());
}

// A run whose requests a scripted transport answers never loads libcurl: the libcurl client
// is made at the first request that needs it. In a process of its own: another test may
// have loaded libcurl.
TEST(HttpTransport, LibcurlIsLoadedOnlyWhenItsClientIsNeeded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          unit_test::ScriptedHttp http;
          http.Reply(200, "");
          (void)util::SendGetRequest("https://api.example.com/", "", {}, true);
        }
        const bool scripted = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) != nullptr;
        (void)util::SendGetRequest("http://127.0.0.1:1/", "", {}, true);  // refused
        const bool real = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) != nullptr;
        std::fprintf(stderr, "libcurl: %s, then %s\n", scripted ? "loaded" : "not loaded",
                     real ? "loaded" : "not loaded");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "libcurl: not loaded, then loaded");
}

// ---- An HTTP/1.1 server on 127.0.0.1 ---------------------------------------------------

struct Received {
  int connection = 0;  // 1 for the first connection the server accepted, ...
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& h : headers)
      n += strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0;
    return n;
  }
};

std::string reply(std::string_view status, std::string_view body,
                  std::string_view extraHeaders = "") {
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\n\r\n{}", status, extraHeaders,
                     body.size(), body);
}

// Answers each request with the raw reply that the handler returns (an empty one closes the
// connection unanswered); keeps connections open between requests, optionally over TLS.
class TestServer {
 public:
  using Handler = std::function<std::string(const Received&)>;

  explicit TestServer(Handler handler, SSL_CTX* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    // The acceptor is gone, so the lists no longer change; workers may still take mutex_.
    for (int fd : connections_)
      ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : workers_)
      t.join();
    for (int fd : connections_)
      ::close(fd);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", host, port_, path);
  }
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connectionCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval timeout{10, 0};  // a stuck test ends instead of hanging
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      int number = static_cast<int>(connections_.size());
      workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  void serve(int fd, int number) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    auto readSome = [&](std::string& buffer) {
      char chunk[65536];
      long n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
      return n > 0;
    };
    std::string buffer;
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!readSome(buffer)) goto done;
      }
      Received r;
      r.connection = number;
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      std::size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      r.method = requestLine.substr(0, requestLine.find(' '));
      r.target =
          requestLine.substr(r.method.size() + 1, requestLine.rfind(' ') - r.method.size() - 1);
      while (lineEnd != std::string::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        std::size_t colon = line.find(':');
        std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
        r.headers.emplace_back(line.substr(0, colon),
                               valueStart == std::string::npos ? "" : line.substr(valueStart));
      }
      std::size_t length = std::stoul(r.header("Content-Length").value_or("0"));
      while (buffer.size() < length) {
        if (!readSome(buffer)) goto done;
      }
      r.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      std::string answer = handler_(r);
      if (answer.empty()) break;
      std::size_t sent = 0;
      while (sent < answer.size()) {
        long n = ssl ? SSL_write(ssl, answer.data() + sent, static_cast<int>(answer.size() - sent))
                     : ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) goto done;
        sent += static_cast<std::size_t>(n);
      }
      if (answer.find("Connection: close") != std::string::npos) break;
    }
  done:
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<Received> requests_;
};

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class BrokenBody final : public util::BodySource {
 public:
  std::uint64_t Size() const override { return 10; }
  base::Result<std::size_t> Read(std::span<char>) override { return base::Error("disk gone"); }
  base::Status Rewind() override { return {}; }
};

// A body that reads well for the dump and then throws while libcurl reads it, as a body
// whose lock fails would (std::system_error from a mutex).
class ThrowingBody final : public util::BodySource {
 public:
  std::uint64_t Size() const override { return 10; }
  base::Result<std::size_t> Read(std::span<char> buffer) override {
    if (rewinds_ >= 1)
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    if (done_) return std::size_t{0};
    done_ = true;
    std::fill_n(buffer.begin(), 10, 'x');
    return std::size_t{10};
  }
  base::Status Rewind() override {
    ++rewinds_;
    done_ = false;
    return {};
  }

 private:
  int rewinds_ = 0;
  bool done_ = false;
};

// Every request test starts with a fresh client (no proxy, no pooled connection), no
// SKIP_SSL, colour off and tracing off (no run's scope gives a logger).
class HttpTest : public testing::Test {
 protected:
  void SetUp() override {
    terminal::InitColorSupport("false", false);
    net::ConfigureHttpClient(net::HttpClientOptions{});
  }

  // Runs fn with the trace on standard output and returns what was traced.
  template <class Fn>
  static std::string traced(Fn fn) {
    testing::internal::CaptureStdout();
    {
      const std::unique_ptr<trace::Printer> logger = trace::NewStreamLogger(std::cout);
      const resource::RunScope run({.logger = logger.get()});
      fn();
    }
    return testing::internal::GetCapturedStdout();
  }

  // Replaces each "[<RFC 3339 time>]" after a dump label by "[T]", failing on other forms.
  static std::string maskTimes(std::string text) {
    for (std::string_view label : {"REQUEST: [", "RESPONSE: ["}) {
      for (std::size_t at = text.find(label); at != std::string::npos;
           at = text.find(label, at + 1)) {
        std::size_t start = at + label.size();
        std::size_t close = text.find(']', start);
        std::string stamp = text.substr(start, close - start);
        const std::string shape = "dddd-dd-ddTdd:dd:dd";
        bool ok = stamp.size() >= shape.size() + 1;
        for (std::size_t i = 0; ok && i < shape.size(); ++i) {
          ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
                               : stamp[i] == shape[i];
        }
        std::string zone = ok ? stamp.substr(shape.size()) : "";
        ok = ok && (zone == "Z" ||
                    (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':'));
        EXPECT_TRUE(ok) << "time stamp " << stamp;
        text.replace(start, close - start, "T");
      }
    }
    return text;
  }
};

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
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.header("User-Agent"), "tarnwick/1.1.0");
  EXPECT_EQ(got.header("Content-Length"), std::nullopt);
  EXPECT_EQ(got.header("Expect"), std::nullopt);
}

TEST_F(HttpTest, AuthorizationAcceptAndContentTypeRules) {
  using Send = base::Result<util::Response> (*)(std::string_view, std::string_view,
                                                const util::Headers&, util::BodySource*, bool);
  struct Case {
    const char* name;
    Send send;
    const char* token;
    util::Headers headers;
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
    std::size_t before = server.requests().size();
    util::MemoryBody body("{}");
    ASSERT_TRUE(c.send(server.url("/x"), c.token, c.headers, &body, true).ok());
    ASSERT_EQ(server.requests().size(), before + 1);
    const Received got = server.requests().back();
    EXPECT_EQ(got.header("Authorization"), c.authorization);
    EXPECT_EQ(got.header("Accept"), c.accept);
    EXPECT_EQ(got.count("Accept"), 1);
    EXPECT_EQ(got.header("Content-Type"), c.contentType);
  }
}

TEST_F(HttpTest, BodyGoesOutWithItsLength) {
  std::string large(300000, '\0');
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
  EXPECT_TRUE(got[1].body == large);
  EXPECT_EQ(got[2].method, "POST");
  EXPECT_EQ(got[2].header("Content-Length"), "0");
  EXPECT_EQ(got[3].method, "DELETE");
  EXPECT_EQ(got[3].header("Content-Length"), std::nullopt);
  EXPECT_EQ(got[3].header("Transfer-Encoding"), std::nullopt);
}

TEST_F(HttpTest, TraceShowsRequestAndReplyWithSecretsHidden) {
  TestServer server(
      [](const Received&) { return reply("200 OK", R"({"access_token":"a1b2","n":1})"); });
  std::string log = traced([&] {
    util::MemoryBody body(R"({"password":"pw-123"})");
    ASSERT_TRUE(
        util::SendPostRequest(server.url("/v2/x?y=1"), "bearer s3cr3t-token", {}, &body, true)
            .ok());
  });
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("pw-123"), std::string::npos);
  EXPECT_EQ(log.find("a1b2"), std::string::npos);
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

TEST_F(HttpTest, UnreadableBodyIsTracedAndFailsTheRequest) {
  TestServer server([](const Received&) { return reply("200 OK", ""); });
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

// Whatever a body throws inside libcurl's callback (libcurl is C: an exception through it
// would end the process) stops the transfer and comes back as the request's failure.
TEST_F(HttpTest, ABodyThatThrowsInsideTheTransferFailsTheRequest) {
  TestServer server([](const Received&) { return reply("200 OK", ""); });
  ThrowingBody body;
  base::Result<util::Response> res = util::SendPostRequest(server.url("/x"), "t", {}, &body, true);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().message().starts_with("Post \"" + server.url("/x") +
                                                "\": the transfer stopped: "))
      << res.error().message();
}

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

TEST_F(HttpTest, RefusedUrlSendsAndTracesNothing) {
  std::string log = traced([] {
    base::Result<util::Response> res = util::SendGetRequest("ftp://h/x", "t", {}, true);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), net::kBadUrlMessage);
  });
  EXPECT_EQ(log, "");
}

TEST_F(HttpTest, RequestsToOneHostShareOneConnection) {
  TestServer server([](const Received&) { return reply("200 OK", "ok"); });
  util::MemoryBody body("{}");
  ASSERT_TRUE(util::SendGetRequest(server.url("/1"), "t", {}, true).ok());
  ASSERT_TRUE(util::SendPostRequest(server.url("/2"), "t", {}, &body, true).ok());
  ASSERT_TRUE(util::SendPutRequestWithJson(server.url("/3"), "t", {}, &body, true).ok());
  ASSERT_TRUE(util::SendDeleteRequest(server.url("/4"), "t", {}, true).ok());
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(HttpTest, RedirectsKeepTheTokenAtHome) {
  TestServer other([](const Received&) { return reply("200 OK", "elsewhere"); });
  const std::string away = other.url("/landing", "localhost");
  TestServer home([&](const Received& r) {
    if (r.target == "/away") return reply("302 Found", "", "Location: " + away + "\r\n");
    if (r.target == "/again") return reply("307 Temporary Redirect", "", "Location: /kept\r\n");
    return reply("200 OK", "home");
  });

  base::Result<util::Response> res = util::SendGetRequest(home.url("/away"), "tok", {}, true);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "elsewhere");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].method, "GET");
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);

  util::MemoryBody body("payload");
  res = util::SendPutRequestWithJson(home.url("/again"), "tok", {}, &body, true);
  ASSERT_TRUE(res.ok()) << res.error().message();
  Received kept = home.requests().back();
  EXPECT_EQ(kept.target, "/kept");
  EXPECT_EQ(kept.method, "PUT");
  EXPECT_EQ(kept.body, "payload");
  EXPECT_EQ(kept.header("Authorization"), "tok");
  EXPECT_EQ(kept.header("Content-Type"), "application/json");
}

// A redirect that would turn a request with a meaning of its own into a GET without its
// body (a login page behind a proxy answering an upload) is a failure, never a success
// read off the page it leads to.
TEST_F(HttpTest, RedirectsThatDropTheBodyFail) {
  TestServer landing([](const Received&) { return reply("200 OK", "login page"); });
  TestServer home([&](const Received& r) {
    const std::string status = r.target.substr(1, 3);
    return reply(status + " Moved", "", "Location: " + landing.url("/login") + "\r\n");
  });
  util::MemoryBody body("payload");
  struct Case {
    std::string status;
    std::function<base::Result<util::Response>(const std::string&)> send;
    std::string method;
  } cases[] = {
      {"301", [&](const std::string& u) { return util::SendPutRequest(u, "t", {}, &body, true); },
       "PUT"},
      {"302", [&](const std::string& u) { return util::SendPutRequest(u, "t", {}, &body, true); },
       "PUT"},
      {"303", [&](const std::string& u) { return util::SendPostRequest(u, "t", {}, &body, true); },
       "POST"},
      {"302", [&](const std::string& u) { return util::SendDeleteRequest(u, "t", {}, true); },
       "DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.status);
    const std::string url = home.url("/" + c.status);
    base::Result<util::Response> res = c.send(url);
    ASSERT_FALSE(res.ok());
    std::string method = c.method;
    std::transform(method.begin() + 1, method.end(), method.begin() + 1,
                   [](char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_EQ(res.error().message(),
              fmt::format("{} \"{}\": the reply {} redirects to \"{}\" as a GET; a {} is not "
                          "repeated without its body",
                          method, url, c.status, landing.url("/login"), c.method));
  }
  EXPECT_TRUE(landing.requests().empty());
}

TEST_F(HttpTest, FollowsTenRedirectsAndNoMore) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  TestServer server([](const Received& r) {
    int n = std::stoi(r.target.substr(3));
    if (n == 0) return reply("200 OK", "done");
    return reply("302 Found", "", fmt::format("Location: /r/{}\r\n", n - 1));
  });
  base::Result<util::Response> ten = util::SendGetRequest(server.url("/r/10"), "t", {}, true);
  ASSERT_TRUE(ten.ok()) << ten.error().message();
  EXPECT_EQ(ten->body, "done");
  base::Result<util::Response> eleven = util::SendGetRequest(server.url("/r/11"), "t", {}, true);
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().message(),
            "Get \"" + server.url("/r/0") + "\": stopped after 10 redirects");
}

TEST_F(HttpTest, OversizeReplyFailsClearly) {
  TestServer server([](const Received& r) {
    if (r.target == "/announced") {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n") +
             std::string(1000, 'x');
    }
    if (r.target == "/streamed") {
      return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(3 << 20, 'y');
    }
    return reply("200 OK", "small");
  });
  base::Result<util::Response> res = util::SendGetRequest(server.url("/announced"), "t", {}, true);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + server.url("/announced") +
                                       "\": the reply body is larger than the limit of 64 MiB");

  net::HttpClientOptions options;
  options.maxReplyBytes = std::size_t{1} << 20;
  net::ConfigureHttpClient(options);
  res = util::SendGetRequest(server.url("/streamed"), "t", {}, true);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + server.url("/streamed") +
                                       "\": the reply body is larger than the limit of 1 MiB");
  res = util::SendGetRequest(server.url("/fine"), "t", {}, true);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "small");
}

TEST_F(HttpTest, ProxiesCarryRequestsExceptToLocalhost) {
  TestServer proxy([](const Received& r) {
    if (r.method == "CONNECT") return reply("403 Forbidden", "");
    return reply("200 OK", "via proxy");
  });
  TestServer direct([](const Received&) { return reply("200 OK", "direct"); });
  net::HttpClientOptions options;
  options.httpProxy = fmt::format("127.0.0.1:{}", proxy.port());
  options.httpsProxy = fmt::format("http://127.0.0.1:{}", proxy.port());
  net::ConfigureHttpClient(options);

  base::Result<util::Response> res =
      util::SendGetRequest("http://api.example.test/v2/info", "t", {}, false);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "via proxy");
  res = util::SendGetRequest("https://api.example.test/v2/info", "t", {}, true);
  EXPECT_FALSE(res.ok());
  res = util::SendGetRequest(direct.url("/x", "localhost"), "t", {}, false);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "direct");

  std::vector<Received> got = proxy.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "http://api.example.test/v2/info");
  EXPECT_EQ(got[0].header("Authorization"), "t");
  EXPECT_EQ(got[1].method, "CONNECT");
  EXPECT_EQ(got[1].target, "api.example.test:443");
  EXPECT_EQ(got[1].header("Authorization"), std::nullopt);  // the token stays inside TLS
}

// ---- Connecting, redirects and sending once ---------------------------------------------

// A listening socket on 127.0.0.1 that nobody accepts on; with full, its queue is filled,
// so that a new connection's SYN goes unanswered.
class SilentListener {
 public:
  explicit SilentListener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, full ? 0 : 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; full && i < 8; ++i) {  // more than the queue holds
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
      queued_.push_back(fd);
    }
  }
  ~SilentListener() {
    Close();
    for (int fd : queued_)
      ::close(fd);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Ends every connection waiting on it: a client stuck there fails.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> queued_;
};

// Without CF_DIAL_TIMEOUT, connecting has cf's bounds step by step: 6 s for the TCP
// connection that the server never completes, 10 s for the TLS handshake that it never
// answers. The error names the step.
TEST_F(HttpTest, ConnectingHasCfsBoundsStepByStep) {
  ScopedEnv dial("CF_DIAL_TIMEOUT", std::nullopt);
  net::ConfigureHttpClient(net::HttpClientOptions::FromEnvironment());
  struct Row {
    const char* name;
    bool full;
    const char* url;
    const char* why;
  };
  for (const Row& row : {
           Row{"SYN unanswered", true, "http://127.0.0.1:{}/v2/info",
               "dial tcp 127.0.0.1:{}: i/o timeout"},
           Row{"TLS unanswered", false, "https://localhost:{}/v2/info",
               "tls: the server did not complete the TLS handshake within 10s"},
       }) {
    SCOPED_TRACE(row.name);
    SilentListener server(row.full);
    const std::string url = fmt::format(fmt::runtime(row.url), server.port());
    auto request =
        std::async(std::launch::async, [&url] { return util::SendGetRequest(url, "t", {}, true); });
    // The test's own bound, far beyond the client's: past it, the client has none.
    if (request.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "still connecting after 60 s";
      server.Close();
    }
    base::Result<util::Response> res = request.get();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(
        res.error().message(),
        fmt::format("Get \"{}\": {}", url, fmt::format(fmt::runtime(row.why), server.port())));
  }
}

// Each hop of a redirect chain is traced between the first request and the last reply:
// its URL, its reply's status and where it was sent on to, with secrets hidden.
TEST_F(HttpTest, TraceShowsEveryRedirectHop) {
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

// A peer that closes a kept-alive connection right after reading a request: libcurl would
// send the request again on a new connection, but the server may have acted on the first.
// A request that changes something fails, having gone out once; a GET goes again, and
// gets its answer.
TEST_F(HttpTest, ARequestThatChangesSomethingIsNeverSentTwice) {
  std::atomic<int> dropped{0};
  TestServer server([&](const Received& r) {
    if (r.target == "/warm") return reply("200 OK", "warm");
    if (r.target == "/read" && dropped++ > 0) return reply("200 OK", "read");
    return std::string();  // read, and the connection closed unanswered
  });
  util::MemoryBody body("{\"state\":\"STOPPED\"}");
  struct Row {
    const char* method;
    std::function<base::Result<util::Response>(const std::string&)> send;
  };
  for (const Row& row : {
           Row{"POST",
               [&](const std::string& u) {
                 return util::SendPostRequest(u, "t", {}, &body, true);
               }},
           Row{"PUT",
               [&](const std::string& u) { return util::SendPutRequest(u, "t", {}, &body, true); }},
           Row{"POST",
               [&](const std::string& u) {
                 return util::SendPostRequest(u, "t", {}, nullptr, true);
               }},
           Row{"DELETE",
               [&](const std::string& u) { return util::SendDeleteRequest(u, "t", {}, true); }},
       }) {
    SCOPED_TRACE(row.method);
    ASSERT_TRUE(util::SendGetRequest(server.url("/warm"), "t", {}, true).ok());
    const std::size_t before = server.requests().size();
    const std::string url = server.url("/change");
    base::Result<util::Response> res = row.send(url);
    ASSERT_FALSE(res.ok());
    std::string word = row.method;
    std::transform(word.begin() + 1, word.end(), word.begin() + 1,
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(res.error().message(),
              fmt::format("{} \"{}\": the connection closed without a reply; a {} is not sent "
                          "again, since the server may have acted on it",
                          word, url, row.method));
    std::vector<Received> got = server.requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().method, row.method);
  }

  ASSERT_TRUE(util::SendGetRequest(server.url("/warm"), "t", {}, true).ok());
  base::Result<util::Response> read = util::SendGetRequest(server.url("/read"), "t", {}, true);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->body, "read");
}

// ---- TLS with a throw-away certificate authority ---------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// A certificate for key, named cn, signed by issuer (self-signed when null), with extensions
// given as OpenSSL configuration values.
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
              const std::vector<std::pair<int, const char*>>& extensions) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

class TlsTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    dir_ = fs::temp_directory_path() / fmt::format("http-tls-test-{}", ::getpid());
    fs::create_directories(dir_ / "roots");
    caKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ca_ = makeCert(
        caKey_.get(), "Throw-away Test CA", nullptr, nullptr,
        {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"}});
    FILE* out = std::fopen((dir_ / "roots" / "ca.pem").c_str(), "w");
    PEM_write_X509(out, ca_.get());
    std::fclose(out);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    HttpTest::TearDown();
  }

  // A server context whose certificate, issued by the test CA, names host.
  std::unique_ptr<SSL_CTX, CtxFree> serverContext(const char* host) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::string san = std::string("DNS:") + host;
    Cert leaf = makeCert(key.get(), host, ca_.get(), caKey_.get(),
                         {{NID_subject_alt_name, san.c_str()}, {NID_ext_key_usage, "serverAuth"}});
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), leaf.get());
    SSL_CTX_use_PrivateKey(ctx.get(), key.get());
    return ctx;
  }

  fs::path caFile() const { return dir_ / "roots" / "ca.pem"; }

  fs::path dir_;
  Pkey caKey_;
  Cert ca_;
};

TEST_F(TlsTest, UntrustedCertificateFails) {
  auto ctx = serverContext("localhost");
  TestServer server([](const Received&) { return reply("200 OK", "secret"); }, ctx.get());
  base::Result<util::Response> res =
      util::SendGetRequest(server.url("/", "localhost"), "t", {}, true);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("SSL certificate problem"), std::string::npos)
      << res.error().message();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsTest, ExtraRootsAreTrustedAndTheSessionIsReused) {
  auto ctx = serverContext("localhost");
  TestServer server([](const Received&) { return reply("200 OK", "secret"); }, ctx.get());
  for (bool fromDir : {false, true}) {
    SCOPED_TRACE(fromDir ? "SSL_CERT_DIR" : "SSL_CERT_FILE");
    ScopedEnv file("SSL_CERT_FILE", fromDir ? std::nullopt : std::optional(caFile().string()));
    ScopedEnv dirs("SSL_CERT_DIR", fromDir
                                       ? std::optional("/nonexistent:" + (dir_ / "roots").string())
                                       : std::nullopt);
    net::ConfigureHttpClient(net::HttpClientOptions::FromEnvironment());
    int before = server.connectionCount();
    for (const char* path : {"/1", "/2"}) {
      base::Result<util::Response> res =
          util::SendGetRequest(server.url(path, "localhost"), "t", {}, true);
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->body, "secret");
    }
    EXPECT_EQ(server.connectionCount(), before + 1);
  }
}

// A folder prepared for OpenSSL, as /etc/ssl/certs is, is searched by subject hash when a
// chain needs it, not read whole on every run: its other files are never opened.
TEST_F(TlsTest, HashedRootFolderIsSearchedByHashNotReadWhole) {
  auto ctx = serverContext("localhost");
  TestServer server([](const Received&) { return reply("200 OK", "secret"); }, ctx.get());
  const fs::path hashed = dir_ / "hashed";
  fs::create_directories(hashed);
  fs::copy_file(caFile(), hashed / fmt::format("{:08x}.0", X509_subject_name_hash(ca_.get())));
  fs::create_symlink(dir_ / "nowhere.pem", hashed / "gone.pem");  // read whole, it would be traced
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dirs("SSL_CERT_DIR", hashed.string());
  std::string trace = traced([&] {
    net::ConfigureHttpClient(net::HttpClientOptions::FromEnvironment());
    base::Result<util::Response> res =
        util::SendGetRequest(server.url("/", "localhost"), "t", {}, true);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, "secret");
  });
  EXPECT_EQ(trace.find("Cannot read the certificates"), std::string::npos) << trace;

  // Without a hash-named entry the folder is read whole, and the root is found in ca.pem.
  fs::remove(hashed / fmt::format("{:08x}.0", X509_subject_name_hash(ca_.get())));
  fs::copy_file(caFile(), hashed / "ca.pem");
  fs::remove(hashed / "gone.pem");
  net::ConfigureHttpClient(net::HttpClientOptions::FromEnvironment());
  EXPECT_TRUE(util::SendGetRequest(server.url("/", "localhost"), "t", {}, true).ok());
}

// The system's roots: a folder with hash-named links stands for the bundle beside it, so
// the bundle is not read; it is read when the folder has no links, or when it holds more
// certificates than the folder links (a root added to the file alone, which OpenSSL's and
// libcurl's own defaults trust as they use both). A bundle with no more certificates than
// the folder links is taken to hold the same roots: one that only it holds is not trusted.
TEST_F(TlsTest, SystemRootsComeFromTheHashedFolderOrTheBundleAsTheyStand) {
  auto ctx = serverContext("localhost");
  TestServer server([](const Received&) { return reply("200 OK", "secret"); }, ctx.get());
  Pkey otherKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Cert other = makeCert(
      otherKey.get(), "Another Test CA", nullptr, nullptr,
      {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"}});
  auto write = [](const fs::path& path, std::vector<X509*> certs) {
    FILE* out = std::fopen(path.c_str(), "w");
    for (X509* cert : certs)
      PEM_write_X509(out, cert);
    std::fclose(out);
  };
  auto link = [&](const fs::path& folder, X509* cert, const char* file) {
    write(folder / file, {cert});
    fs::create_symlink(file, folder / fmt::format("{:08x}.0", X509_subject_name_hash(cert)));
  };
  X509* ca = ca_.get();
  struct Row {
    const char* name;
    std::vector<X509*> linked;  // in the system's folder, with hash links
    std::vector<X509*> plain;   // in the system's folder, without
    std::optional<std::vector<X509*>> bundle;
    bool trusted;
  };
  for (const Row& row : {
           Row{"folder and bundle hold it", {ca}, {}, std::vector{ca}, true},
           Row{"the folder alone holds it", {ca, other.get()}, {}, std::vector{other.get()}, true},
           Row{"the bundle holds one more: it",
               {other.get()},
               {},
               std::vector{other.get(), ca},
               true},
           Row{"folder without links: the bundle", {}, {other.get()}, std::vector{ca}, true},
           Row{"no bundle: the folder", {ca}, {}, std::nullopt, true},
           Row{"as many in the bundle: the folder's", {other.get()}, {}, std::vector{ca}, false},
           Row{"nowhere", {other.get()}, {ca}, std::vector{other.get()}, false},
       }) {
    SCOPED_TRACE(row.name);
    const fs::path system = dir_ / "system";
    fs::remove_all(system);
    fs::create_directories(system / "certs");
    for (std::size_t i = 0; i < row.linked.size(); ++i) {
      link(system / "certs", row.linked[i], fmt::format("linked{}.pem", i).c_str());
    }
    for (std::size_t i = 0; i < row.plain.size(); ++i) {
      write(system / "certs" / fmt::format("plain{}.pem", i), {row.plain[i]});
    }
    if (row.bundle) write(system / "bundle.crt", *row.bundle);
    net::HttpClientOptions options;
    options.systemRoots =
        net::SystemRoots{(system / "bundle.crt").string(), (system / "certs").string()};
    net::ConfigureHttpClient(options);
    base::Result<util::Response> res =
        util::SendGetRequest(server.url("/", "localhost"), "t", {}, true);
    if (row.trusted) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->body, "secret");
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_NE(res.error().message().find("SSL certificate problem"), std::string::npos)
          << res.error().message();
    }
  }
}

TEST_F(TlsTest, RootsThatCannotBeReadAreTracedAndTheOthersStillCount) {
  auto ctx = serverContext("localhost");
  TestServer server([](const Received&) { return reply("200 OK", "secret"); }, ctx.get());
  const fs::path dangling = dir_ / "roots" / "gone.pem";
  fs::create_symlink(dir_ / "nowhere.pem", dangling);
  const fs::path missingFile = dir_ / "missing.pem";
  ScopedEnv file("SSL_CERT_FILE", missingFile.string());
  ScopedEnv dirs("SSL_CERT_DIR", (dir_ / "roots").string());
  std::string trace = traced([&] {
    net::ConfigureHttpClient(net::HttpClientOptions::FromEnvironment());
    base::Result<util::Response> res =
        util::SendGetRequest(server.url("/", "localhost"), "t", {}, true);
    ASSERT_TRUE(res.ok()) << res.error().message();
  });
  EXPECT_NE(trace.find("Cannot read the certificates of SSL_CERT_FILE " + missingFile.string() +
                       ": no such file or directory\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Cannot read the certificates of SSL_CERT_DIR " + dangling.string() +
                       ": no such file or directory\n"),
            std::string::npos)
      << trace;
}

// Nothing sent over TLS goes on in clear: a redirect from HTTPS to HTTP is not followed,
// whatever the method.
TEST_F(TlsTest, RedirectFromHttpsToHttpIsNotFollowed) {
  TestServer plain([](const Received&) { return reply("200 OK", "in clear"); });
  const std::string target = plain.url("/upload", "localhost");
  auto ctx = serverContext("localhost");
  TestServer secure(
      [&](const Received&) {
        return reply("307 Temporary Redirect", "", "Location: " + target + "\r\n");
      },
      ctx.get());
  ScopedEnv file("SSL_CERT_FILE", caFile().string());
  net::ConfigureHttpClient(net::HttpClientOptions::FromEnvironment());
  util::MemoryBody body("the archive");
  const std::string url = secure.url("/files", "localhost");
  for (bool get : {true, false}) {
    base::Result<util::Response> res = get ? util::SendGetRequest(url, "t", {}, true)
                                           : util::SendPutRequest(url, "t", {}, &body, true);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(),
              fmt::format("{} \"{}\": the reply 307 redirects from HTTPS to \"{}\"; not followed",
                          get ? "Get" : "Put", url, target));
  }
  EXPECT_EQ(secure.requests().size(), 2u);
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(TlsTest, CertificateForAnotherHostFails) {
  auto ctx = serverContext("other.test");
  TestServer server([](const Received&) { return reply("200 OK", "secret"); }, ctx.get());
  net::HttpClientOptions options;
  options.extraRootsFile = caFile().string();
  net::ConfigureHttpClient(options);
  base::Result<util::Response> res =
      util::SendGetRequest(server.url("/", "localhost"), "t", {}, true);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("localhost"), std::string::npos) << res.error().message();
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
