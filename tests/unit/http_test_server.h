// An HTTP/1.1 server on 127.0.0.1 for the tests of the request functions and of the
// libcurl client under them: it answers each request with the raw reply that the test's
// handler returns and records what it received, optionally over TLS.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace unit_test {

// Headers keep their order, spelling and repeats as they arrived; header() and count() ignore case
// when they look for a name.
struct Received {
  int connection = 0;  // 1 for the first connection the server accepted, ...
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Gives the first match. A header sent with an empty value yields an empty string, an absent one
  // nullopt, so a test can tell them apart.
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

// extraHeaders goes in directly before Content-Length, so each line in it must end with its own
// \r\n, as in "Location: /kept\r\n".
inline std::string reply(std::string_view status, std::string_view body,
                         std::string_view extraHeaders = "") {
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\n\r\n{}", status, extraHeaders,
                     body.size(), body);
}

// Answers each request with the raw reply that the handler returns (an empty one closes the
// connection unanswered); keeps connections open between requests, optionally over TLS.
class TestServer {
 public:
  using Handler = std::function<std::string(const Received&)>;

  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. Clients may connect at once: they wait in the listen queue until the acceptor runs. tls
  // is only borrowed and must outlive the server.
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

  // The order matters. Shutting the listener down wakes the blocked accept, and once the acceptor
  // is joined no worker can be added. Shutting the connections down then wakes workers blocked in
  // a read; the descriptors are closed after the joins, since a worker may use its own until it
  // ends.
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
  // Returns a copy, as workers may still be adding. A request is recorded before its answer is
  // made, so a client that has its reply finds the request here.
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts every connection accepted so far, ended ones too: two requests over one kept-alive
  // connection count as 1.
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
      // Held while the descriptor is listed and its worker started, so that both lists grow
      // together and the number is the position in them, from 1.
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      int number = static_cast<int>(connections_.size());
      workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  // Runs on a thread of its own for each connection. Bytes read beyond one request stay in buffer
  // and begin the next.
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
    // End of stream, an error and the receive timeout all return false, and the caller then gives
    // the connection up.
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
      // For "GET /x HTTP/1.1" the method has 3 characters and the last space is at 6, so the
      // target is 6 - 3 - 1 = 2 characters from position 4: "/x".
      r.target =
          requestLine.substr(r.method.size() + 1, requestLine.rfind(' ') - r.method.size() - 1);
      // lineEnd is the break before the next header. head was cut at the blank line, so its last
      // header has no break after it, and npos ends the loop.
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
      // The length alone tells where the body ends; a request without one is taken to have no
      // body.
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
      // Called without mutex_, possibly on several connections at once, so state that a handler
      // shares needs its own protection.
      std::string answer = handler_(r);
      if (answer.empty()) break;
      std::size_t sent = 0;
      // A send may take only part of the data, so the rest is offered again from where it stopped.
      while (sent < answer.size()) {
        long n = ssl ? SSL_write(ssl, answer.data() + sent, static_cast<int>(answer.size() - sent))
                     : ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) goto done;
        sent += static_cast<std::size_t>(n);
      }
      // Lets a handler send a reply without Content-Length, whose body ends where the connection
      // does.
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
  // Guards the three lists below; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<Received> requests_;
};

// A port on 127.0.0.1 that nothing listens on.
inline int closedPort() {
  // Binding without listening gets a free port number from the kernel; once the socket is closed,
  // connecting there is refused.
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

}  // namespace unit_test
