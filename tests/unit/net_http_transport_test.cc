// The libcurl client under the request functions, against servers on 127.0.0.1: connection
// reuse, redirects and what they may carry, the reply's limit, proxies, connecting bounded
// step by step, a request that changes something never sent twice, and TLS with the
// trusted roots. The requests come as the request functions hand them over (checked URL,
// canonical headers); what those functions add is util's to test.
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fake_platform.h"
#include "http_test_server.h"
#include "net/http_transport.h"
#include "net/message.h"
#include "net/url.h"
#include "scoped_env.h"
#include "trace/trace.h"

namespace fs = std::filesystem;

namespace {

// The in-test servers write to clients that may have hung up on purpose.
const bool kIgnoreSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

using unit_test::Received;
using unit_test::reply;
using unit_test::ScopedEnv;
using unit_test::TestServer;
using namespace std::chrono_literals;

const net::HeaderList kJson = {{"Content-Type", "application/json"}};

// Sends a request through the transport as the request functions hand one over: token as
// Authorization (none when empty), then headers; a POST or PUT without a body carries an
// empty one, as theirs do.
base::Result<net::Response> Send(const std::string& method, const std::string& url,
                                 const std::string& token, net::BodySource* body = nullptr,
                                 net::HeaderList headers = {}) {
  base::Result<net::UrlParts> parts = net::ParseUrl(url);
  if (!parts.ok()) return parts.error();
  if (!token.empty()) headers.emplace_back("Authorization", token);
  std::sort(headers.begin(), headers.end());
  net::MemoryBody empty{std::string()};
  if (body == nullptr && (method == "POST" || method == "PUT")) body = &empty;
  net::Request req{method, url, *parts, std::move(headers), body};
  return net::Transport().Perform(req);
}

// A run whose requests another transport answers never loads libcurl: the libcurl client
// is made at the first request that needs it. In a process of its own: another test may
// have loaded libcurl.
TEST(LibcurlClient, IsLoadedOnlyWhenItIsNeeded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          unit_test::FakePlatform platform;
          net::SetHttpTransport(&platform);
          (void)Send("GET", "https://api.example.com/", "");
          net::SetHttpTransport(nullptr);
        }
        const bool faked = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) != nullptr;
        (void)Send("GET", "http://127.0.0.1:1/", "");  // refused
        const bool real = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_NOLOAD) != nullptr;
        std::fprintf(stderr, "libcurl: %s, then %s\n", faked ? "loaded" : "not loaded",
                     real ? "loaded" : "not loaded");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "libcurl: not loaded, then loaded");
}

// A body that reads well for the dump and then throws while libcurl reads it, as a body
// whose lock fails would (std::system_error from a mutex).
class ThrowingBody final : public net::BodySource {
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

// Every test starts with a fresh client (no proxy, no pooled connection) and tracing off.
class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    trace::NewLogger("");
    net::ConfigureHttpClient(net::HttpClientOptions{});
  }
  void TearDown() override { trace::NewLogger(""); }

  // Runs fn with the trace on standard output and returns what was traced.
  template <class Fn>
  static std::string traced(Fn fn) {
    testing::internal::CaptureStdout();
    trace::NewLogger("true");
    fn();
    trace::NewLogger("");
    return testing::internal::GetCapturedStdout();
  }
};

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

// Whatever a body throws inside libcurl's callback (libcurl is C: an exception through it
// would end the process) stops the transfer and comes back as the request's failure.
TEST_F(TransportTest, ABodyThatThrowsInsideTheTransferFailsTheRequest) {
  TestServer server([](const Received&) { return reply("200 OK", ""); });
  ThrowingBody body;
  base::Result<net::Response> res = Send("POST", server.url("/x"), "t", &body);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().message().starts_with("Post \"" + server.url("/x") +
                                                "\": the transfer stopped: "))
      << res.error().message();
}

TEST_F(TransportTest, RequestsToOneHostShareOneConnection) {
  TestServer server([](const Received&) { return reply("200 OK", "ok"); });
  net::MemoryBody body("{}");
  ASSERT_TRUE(Send("GET", server.url("/1"), "t").ok());
  ASSERT_TRUE(Send("POST", server.url("/2"), "t", &body).ok());
  ASSERT_TRUE(Send("PUT", server.url("/3"), "t", &body, kJson).ok());
  ASSERT_TRUE(Send("DELETE", server.url("/4"), "t").ok());
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(TransportTest, RedirectsKeepTheTokenAtHome) {
  TestServer other([](const Received&) { return reply("200 OK", "elsewhere"); });
  const std::string away = other.url("/landing", "localhost");
  TestServer home([&](const Received& r) {
    if (r.target == "/away") return reply("302 Found", "", "Location: " + away + "\r\n");
    if (r.target == "/again") return reply("307 Temporary Redirect", "", "Location: /kept\r\n");
    return reply("200 OK", "home");
  });

  base::Result<net::Response> res = Send("GET", home.url("/away"), "tok");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "elsewhere");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].method, "GET");
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);

  net::MemoryBody body("payload");
  res = Send("PUT", home.url("/again"), "tok", &body, kJson);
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
TEST_F(TransportTest, RedirectsThatDropTheBodyFail) {
  TestServer landing([](const Received&) { return reply("200 OK", "login page"); });
  TestServer home([&](const Received& r) {
    const std::string status = r.target.substr(1, 3);
    return reply(status + " Moved", "", "Location: " + landing.url("/login") + "\r\n");
  });
  net::MemoryBody body("payload");
  struct Case {
    std::string status;
    std::function<base::Result<net::Response>(const std::string&)> send;
    std::string method;
  } cases[] = {
      {"301", [&](const std::string& u) { return Send("PUT", u, "t", &body); }, "PUT"},
      {"302", [&](const std::string& u) { return Send("PUT", u, "t", &body); }, "PUT"},
      {"303", [&](const std::string& u) { return Send("POST", u, "t", &body); }, "POST"},
      {"302", [&](const std::string& u) { return Send("DELETE", u, "t"); }, "DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.status);
    const std::string url = home.url("/" + c.status);
    base::Result<net::Response> res = c.send(url);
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

TEST_F(TransportTest, FollowsTenRedirectsAndNoMore) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  TestServer server([](const Received& r) {
    int n = std::stoi(r.target.substr(3));
    if (n == 0) return reply("200 OK", "done");
    return reply("302 Found", "", fmt::format("Location: /r/{}\r\n", n - 1));
  });
  base::Result<net::Response> ten = Send("GET", server.url("/r/10"), "t");
  ASSERT_TRUE(ten.ok()) << ten.error().message();
  EXPECT_EQ(ten->body, "done");
  base::Result<net::Response> eleven = Send("GET", server.url("/r/11"), "t");
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().message(),
            "Get \"" + server.url("/r/0") + "\": stopped after 10 redirects");
}

TEST_F(TransportTest, OversizeReplyFailsClearly) {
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
  base::Result<net::Response> res = Send("GET", server.url("/announced"), "t");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + server.url("/announced") +
                                       "\": the reply body is larger than the limit of 64 MiB");

  net::HttpClientOptions options;
  options.maxReplyBytes = std::size_t{1} << 20;
  net::ConfigureHttpClient(options);
  res = Send("GET", server.url("/streamed"), "t");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"" + server.url("/streamed") +
                                       "\": the reply body is larger than the limit of 1 MiB");
  res = Send("GET", server.url("/fine"), "t");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "small");
}

TEST_F(TransportTest, ProxiesCarryRequestsExceptToLocalhost) {
  TestServer proxy([](const Received& r) {
    if (r.method == "CONNECT") return reply("403 Forbidden", "");
    return reply("200 OK", "via proxy");
  });
  TestServer direct([](const Received&) { return reply("200 OK", "direct"); });
  net::HttpClientOptions options;
  options.httpProxy = fmt::format("127.0.0.1:{}", proxy.port());
  options.httpsProxy = fmt::format("http://127.0.0.1:{}", proxy.port());
  net::ConfigureHttpClient(options);

  base::Result<net::Response> res = Send("GET", "http://api.example.test/v2/info", "t");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "via proxy");
  res = Send("GET", "https://api.example.test/v2/info", "t");
  EXPECT_FALSE(res.ok());
  res = Send("GET", direct.url("/x", "localhost"), "t");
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

// Without CF_DIAL_TIMEOUT, connecting has cf's bounds step by step: 6 s for the TCP
// connection that the server never completes, 10 s for the TLS handshake that it never
// answers. The error names the step.
TEST_F(TransportTest, ConnectingHasCfsBoundsStepByStep) {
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
    auto request = std::async(std::launch::async, [&url] { return Send("GET", url, "t"); });
    // The test's own bound, far beyond the client's: past it, the client has none.
    if (request.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "still connecting after 60 s";
      server.Close();
    }
    base::Result<net::Response> res = request.get();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(
        res.error().message(),
        fmt::format("Get \"{}\": {}", url, fmt::format(fmt::runtime(row.why), server.port())));
  }
}

// A peer that closes a kept-alive connection right after reading a request: libcurl would
// send the request again on a new connection, but the server may have acted on the first.
// A request that changes something fails, having gone out once; a GET goes again, and
// gets its answer.
TEST_F(TransportTest, ARequestThatChangesSomethingIsNeverSentTwice) {
  std::atomic<int> dropped{0};
  TestServer server([&](const Received& r) {
    if (r.target == "/warm") return reply("200 OK", "warm");
    if (r.target == "/read" && dropped++ > 0) return reply("200 OK", "read");
    return std::string();  // read, and the connection closed unanswered
  });
  net::MemoryBody body("{\"state\":\"STOPPED\"}");
  struct Row {
    const char* method;
    std::function<base::Result<net::Response>(const std::string&)> send;
  };
  for (const Row& row : {
           Row{"POST", [&](const std::string& u) { return Send("POST", u, "t", &body); }},
           Row{"PUT", [&](const std::string& u) { return Send("PUT", u, "t", &body); }},
           Row{"POST", [&](const std::string& u) { return Send("POST", u, "t", nullptr); }},
           Row{"DELETE", [&](const std::string& u) { return Send("DELETE", u, "t"); }},
       }) {
    SCOPED_TRACE(row.method);
    ASSERT_TRUE(Send("GET", server.url("/warm"), "t").ok());
    const std::size_t before = server.requests().size();
    const std::string url = server.url("/change");
    base::Result<net::Response> res = row.send(url);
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

  ASSERT_TRUE(Send("GET", server.url("/warm"), "t").ok());
  base::Result<net::Response> read = Send("GET", server.url("/read"), "t");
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

class TlsTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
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
    TransportTest::TearDown();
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
  base::Result<net::Response> res = Send("GET", server.url("/", "localhost"), "t");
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
      base::Result<net::Response> res = Send("GET", server.url(path, "localhost"), "t");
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
    base::Result<net::Response> res = Send("GET", server.url("/", "localhost"), "t");
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->body, "secret");
  });
  EXPECT_EQ(trace.find("Cannot read the certificates"), std::string::npos) << trace;

  // Without a hash-named entry the folder is read whole, and the root is found in ca.pem.
  fs::remove(hashed / fmt::format("{:08x}.0", X509_subject_name_hash(ca_.get())));
  fs::copy_file(caFile(), hashed / "ca.pem");
  fs::remove(hashed / "gone.pem");
  net::ConfigureHttpClient(net::HttpClientOptions::FromEnvironment());
  EXPECT_TRUE(Send("GET", server.url("/", "localhost"), "t").ok());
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
    base::Result<net::Response> res = Send("GET", server.url("/", "localhost"), "t");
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
    base::Result<net::Response> res = Send("GET", server.url("/", "localhost"), "t");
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
  net::MemoryBody body("the archive");
  const std::string url = secure.url("/files", "localhost");
  for (bool get : {true, false}) {
    base::Result<net::Response> res = get ? Send("GET", url, "t") : Send("PUT", url, "t", &body);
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
  base::Result<net::Response> res = Send("GET", server.url("/", "localhost"), "t");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("localhost"), std::string::npos) << res.error().message();
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
