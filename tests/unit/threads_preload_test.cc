// The libcurl client's libraries loaded on a thread of their own while the run goes on: the
// first request, made at once, waits for the loading and goes out whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "loopback_listener.h"
#include "net/http_transport.h"
#include "net/url.h"

namespace {

// Accepts one connection, reads the request's head and answers it.
std::string serveOnce(int listenFd) {
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return {};
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  (void)::write(fd, reply.data(), reply.size());
  ::close(fd);
  return head;
}

// Started twice and raced by the first request from another thread than the one that started
// it: the request waits for the libraries and comes back whole.
TEST(PreloadTransport, TheFirstRequestWaitsForTheLoading) {
  unit_test::Listener listener;
  std::string head;
  std::thread server([&] { head = serveOnce(listener.fd()); });
  net::PreloadTransport();
  net::PreloadTransport();
  base::Result<net::Response> reply = base::Error("not sent");
  std::thread requester([&] {
    net::Request request;
    request.method = "GET";
    request.url = "http://" + listener.route() + "/v2/info";
    request.parts = net::ParseUrl(request.url).value();
    reply = net::Transport().Perform(request);
  });
  requester.join();
  server.join();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->statusCode, 200);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_TRUE(head.starts_with("GET /v2/info HTTP/1.1\r\n")) << head;
}

}  // namespace
