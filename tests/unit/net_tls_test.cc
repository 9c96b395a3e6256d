// Peer verification of the requests' libcurl client and of the tunnel's WebSocket client,
// against a TLS server whose certificate nobody trusts: from an unknown authority, and for
// another name. Verified, nothing gets past the handshake; unverified (what the host's
// SSLDisabled asks for), the exchange is still TLS from end to end.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "net/http_transport.h"
#include "net/tls_roots.h"
#include "net/url.h"
#include "net/websocket.h"
#include "websocket_connect.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves TLS on 127.0.0.1 with a self-signed certificate for "elsewhere.invalid" until it is
// destroyed: each connection gets the handshake, then its request's head is read and
// answered by `answer`, and then it is read to its end.
class UntrustedServer {
 public:
  explicit UntrustedServer(std::function<std::string(const std::string& head)> answer)
      : answer_(std::move(answer)) {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    cert_.reset(X509_new());
    X509* cert = cert_.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key_.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("elsewhere.invalid"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:elsewhere.invalid");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key_.get(), EVP_sha256());
    context_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(context_.get(), cert);
    SSL_CTX_use_PrivateKey(context_.get(), key_.get());
    thread_ = std::thread([this] { serve(); });
  }
  ~UntrustedServer() {
    stop_ = true;
    thread_.join();
  }
  UntrustedServer(const UntrustedServer&) = delete;
  UntrustedServer& operator=(const UntrustedServer&) = delete;

  std::string Route(const char* host) const {
    return std::string(host) + ":" + std::to_string(listener_.port());
  }
  // Writes the certificate as PEM to path, for a client that trusts it as a root.
  void WriteCertificate(const fs::path& path) const {
    FILE* out = std::fopen(path.c_str(), "w");
    PEM_write_X509(out, cert_.get());
    std::fclose(out);
  }
  int Handshakes() const { return handshakes_; }
  // The heads of the requests received so far, in order.
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };

  void serve() {
    // A client that gives up on the certificate has gone when the handshake's next write
    // comes: that write fails instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      if (!listener_.Connected(50)) continue;
      int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(context_.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1)
          head += c;
        // A client that refuses the certificate only once the handshake is over (libcurl
        // checks the host name then) closes without a request: that is no request served.
        if (head.empty()) {
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          heads_.push_back(head);
        }
        const std::string reply = answer_(head);
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        char buffer[4096];
        pollfd ready{fd, POLLIN, 0};
        while (!stop_ && ::poll(&ready, 1, 50) >= 0) {
          if ((ready.revents & POLLIN) != 0 && SSL_read(ssl, buffer, sizeof buffer) <= 0) break;
        }
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::function<std::string(const std::string&)> answer_;
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  unit_test::Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

std::string httpAnswer(const std::string&) {
  return "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nover TLS";
}

std::string webSocketAnswer(const std::string& head) {
  const std::string name = "Sec-WebSocket-Key: ";
  std::size_t at = head.find(name);
  std::string key = at == std::string::npos
                        ? std::string()
                        : head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

base::Result<net::Response> get(const std::string& url) {
  net::Request request;
  request.method = "GET";
  request.url = url;
  request.parts = net::ParseUrl(url).value();
  return net::Transport().Perform(request);
}

class PeerVerification : public testing::Test {
 protected:
  void TearDown() override {
    net::SetPeerVerification(true);
    net::ConfigureHttpClient(net::HttpClientOptions{});
    fs::remove_all(dir_);
  }

  fs::path dir_ = fs::temp_directory_path() / ("net-tls-test-" + std::to_string(::getpid()));
};

// Verified, an unknown authority fails, and so does a trusted certificate for another name;
// unverified, the same server answers, over TLS.
TEST_F(PeerVerification, HttpClientVerifiesAuthorityAndNameUnlessTurnedOff) {
  UntrustedServer server(httpAnswer);
  fs::create_directories(dir_);
  const fs::path trusted = dir_ / "server.pem";
  server.WriteCertificate(trusted);
  const std::string url = "https://" + server.Route("localhost") + "/v2/info";
  struct Row {
    const char* name;
    bool verify;
    bool trustTheCertificate;
    const char* why;  // part of the error; null: the reply comes
  };
  for (const Row& row : {
           Row{"unknown authority", true, false, "SSL certificate problem"},
           Row{"another name", true, true, "localhost"},
           Row{"not verified", false, false, nullptr},
       }) {
    SCOPED_TRACE(row.name);
    net::HttpClientOptions options;
    options.verifyPeer = row.verify;
    if (row.trustTheCertificate) options.extraRootsFile = trusted.string();
    net::ConfigureHttpClient(options);
    const std::size_t served = server.Heads().size();
    base::Result<net::Response> reply = get(url);
    if (row.why != nullptr) {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.error().message().find(row.why), std::string::npos)
          << reply.error().message();
      EXPECT_EQ(server.Heads().size(), served);
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(reply->statusCode, 200);
      EXPECT_EQ(reply->body, "over TLS");
      // libcurl may send a GET once more on a new connection (never a request that
      // changes something): what counts is that the request arrived, over TLS.
      const std::vector<std::string> heads = server.Heads();
      ASSERT_GT(heads.size(), served);
      for (std::size_t i = served; i < heads.size(); ++i)
        EXPECT_TRUE(heads[i].starts_with("GET /v2/info HTTP/1.1\r\n")) << heads[i];
    }
  }
}

// The client that the first request makes takes the process-wide setting. In a process of
// its own: another test may have made that client already.
TEST_F(PeerVerification, FirstRequestsClientFollowsTheProcessWideSetting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        UntrustedServer server(httpAnswer);
        net::SetPeerVerification(false);
        base::Result<net::Response> reply = get("https://" + server.Route("localhost") + "/");
        std::fprintf(stderr, "%s\n",
                     reply.ok() ? reply->body.c_str() : reply.error().message().c_str());
        std::exit(reply.ok() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "over TLS");
}

// The tunnel's TLS: refused while verified, with the reason; unverified, the WebSocket's
// handshake goes through over TLS.
TEST_F(PeerVerification, TunnelVerifiesUnlessTurnedOff) {
  UntrustedServer server(webSocketAnswer);
  for (bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "verified" : "not verified");
    net::SetPeerVerification(verify);
    boost::asio::io_context io;
    net::WebSocketRequest request;
    request.url = "wss://" + server.Route("localhost") + "/nimbara-tunnel/echo";
    base::Result<std::unique_ptr<net::WebSocket>> made = unit_test::ConnectWebSocket(io, request);
    const int handshakes = server.Handshakes();
    if (verify) {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message().rfind("tls: ", 0), 0u) << made.error().message();
      EXPECT_NE(made.error().message().find("certificate verify failed"), std::string::npos)
          << made.error().message();
      EXPECT_EQ(handshakes, 0);
    } else {
      ASSERT_TRUE(made.ok()) << made.error().message();
      EXPECT_EQ(handshakes, 1);
      ASSERT_FALSE(server.Heads().empty());
      EXPECT_TRUE(server.Heads().back().starts_with("GET /nimbara-tunnel/echo HTTP/1.1\r\n"));
      std::unique_ptr<net::WebSocket> ws = std::move(made).value();
      ws.reset();
      io.restart();
      io.run_for(100ms);
    }
  }
}

// The tunnel's context takes the system's roots by the rules that the requests' client
// follows (see TlsTest.SystemRootsComeFromTheHashedFolderOrTheBundleAsTheyStand in
// util_http_test.cc): the hashed folder for the bundle unless the bundle holds more.
TEST(TrustedRoots, ContextTrustsTheFolderForTheBundleUnlessTheBundleHoldsMore) {
  auto selfSigned = [](const char* cn) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key.get(), EVP_sha256());
    return std::unique_ptr<X509, decltype(&X509_free)>(cert, X509_free);
  };
  auto root = selfSigned("Tunnel Test Root");
  auto other = selfSigned("Another Tunnel Test Root");
  const fs::path dir = fs::temp_directory_path() / ("net-roots-test-" + std::to_string(::getpid()));
  auto write = [](const fs::path& path, std::vector<X509*> certs) {
    FILE* out = std::fopen(path.c_str(), "w");
    for (X509* cert : certs)
      PEM_write_X509(out, cert);
    std::fclose(out);
  };
  struct Row {
    const char* name;
    std::vector<X509*> linked;
    std::vector<X509*> bundle;
    bool trusted;
  };
  for (const Row& row : {
           Row{"the folder holds it", {root.get()}, {root.get()}, true},
           Row{"the bundle holds one more: it", {other.get()}, {other.get(), root.get()}, true},
           Row{"as many in the bundle: the folder's", {other.get()}, {root.get()}, false},
           Row{"no links: the bundle", {}, {root.get()}, true},
       }) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir);
    fs::create_directories(dir / "certs");
    for (std::size_t i = 0; i < row.linked.size(); ++i) {
      const std::string file = "root" + std::to_string(i) + ".pem";
      write(dir / "certs" / file, {row.linked[i]});
      char hashName[16];
      std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(row.linked[i]));
      fs::create_symlink(file, dir / "certs" / hashName);
    }
    write(dir / "bundle.crt", row.bundle);
    const net::SystemRoots system{(dir / "bundle.crt").string(), (dir / "certs").string()};
    net::TrustedRoots roots(system, "", "");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    roots.TrustIn(context.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
    X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(context.get()), root.get(), nullptr);
    EXPECT_EQ(X509_verify_cert(check.get()) == 1, row.trusted)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get()));
  }
  fs::remove_all(dir);
}

}  // namespace
