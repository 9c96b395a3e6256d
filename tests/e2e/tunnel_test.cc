// The local tunnel, run as the host runs a plug-in (through the tunnel driver, since no
// command makes the tunnel), against the sandbox agent's tunnel endpoint and its echo
// service: what the local program receives, what the user sees, what the agent recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "actions_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A local program's connection to the tunnel.
class Local {
 public:
  explicit Local(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ADD_FAILURE() << "connect to " << port << ": " << std::strerror(errno);
    }
  }
  ~Local() { Close(); }
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  int fd() const { return fd_; }

  void Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "send: " << std::strerror(errno);
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads until size bytes, the end of the stream, or timeout.
  std::string Read(std::size_t size, std::chrono::milliseconds timeout = 10s) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < size) {
      if (!readSome(got, deadline)) break;
    }
    return got;
  }

  // Reads until the other side ends the stream; false after timeout.
  bool ReadsToEnd(std::string* got = nullptr, std::chrono::milliseconds timeout = 10s) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(all, deadline)) {
    }
    if (got) *got = all;
    return ended_;
  }

  // Ends the connection with a reset instead of an orderly close.
  void Reset() {
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // One read; false at the end of the stream (ended_), an error or the deadline.
  bool readSome(std::string& into, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ended_ = false;
};

// A local program that sends and reads at the same time, each on a thread of its own: it
// sends data and then ends its sending half, or (endless) sends data over and over until
// its reading has ended; it reads until the end of the stream, and then closes.
class Program {
 public:
  Program(int port, std::string data, bool endless)
      : local_(port), data_(std::move(data)), endless_(endless) {
    sender_ = std::thread([this] { send(); });
    reader_ = std::thread([this] { read(); });
  }
  ~Program() { Wait(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Waits until both threads are done; the connection is then closed.
  void Wait() {
    if (reader_.joinable()) reader_.join();
    if (sender_.joinable()) sender_.join();
    local_.Close();
  }
  // After Wait: what was read, and how reading ended: 0 for the end of the stream, else
  // the errno of the failed read (ETIMEDOUT when nothing ended it within 30 s).
  const std::string& Received() const { return received_; }
  int ReadError() const { return readError_; }

 private:
  void send() {
    std::size_t at = 0;
    while (!stop_ && (endless_ || at < data_.size())) {
      pollfd p{local_.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      std::size_t from = at % data_.size();
      ssize_t n = ::send(local_.fd(), data_.data() + from, data_.size() - from,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
    if (!endless_) ::shutdown(local_.fd(), SHUT_WR);
  }

  void read() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    char buffer[65536];
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) {
        readError_ = ETIMEDOUT;
        break;
      }
      pollfd p{local_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::recv(local_.fd(), buffer, sizeof(buffer), 0);
      if (n <= 0) {
        readError_ = n == 0 ? 0 : errno;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    stop_ = true;
  }

  Local local_;
  std::string data_;
  bool endless_;
  std::atomic<bool> stop_{false};
  std::string received_;
  int readError_ = 0;
  std::thread sender_, reader_;
};

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

// What the duplex service sends: byte i is i % 251.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random() & 0xff);
  return bytes;
}

// An HTTP proxy on 127.0.0.1 that answers every CONNECT with a tunnel to one backend on
// 127.0.0.1, whatever name the CONNECT asked for, and records the CONNECTs' heads: it stands
// for the only way out of a network.
class ConnectProxy {
 public:
  explicit ConnectProxy(int backend) : backend_(backend) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "proxy: " << std::strerror(errno);
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : carriers_)
      t.join();
    ::close(listener_);
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string route() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  void accept() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) carriers_.emplace_back([this, fd] { carry(fd); });
    }
  }

  void carry(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
      head += c;
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    int to = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(backend_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (head.starts_with("CONNECT ") &&
        ::connect(to, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, established.data(), established.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(established.size())) {
      pollfd ends[2] = {{fd, POLLIN, 0}, {to, POLLIN, 0}};
      char buffer[65536];
      for (bool open = true; open && !stop_;) {
        if (::poll(ends, 2, 50) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (ends[i].revents == 0) continue;
          ssize_t n = ::recv(ends[i].fd, buffer, sizeof(buffer), 0);
          open = n > 0 &&
                 ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(to);
    ::close(fd);
  }

  int backend_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> carriers_;  // only the acceptor adds, and it is joined first
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

class TunnelTest : public ActionsTest {
 protected:
  static PlatformApp TunnelApp(const std::string& fault = "", bool tls = false) {
    PlatformApp app = App("STARTED", "dev");
    app.tunnelFault = fault;
    app.agentTls = tls;
    return app;
  }

  // A tunnel run in the background: the host, the tunnel's port once it listens, the
  // plug-in's process and its trace file.
  struct Running {
    Spawned host;
    int port = -1;
    pid_t plugin = -1;
    std::filesystem::path trace;

    std::string Trace() const { return ReadIfThere(trace); }
  };

  Running Start(const Platform& platform, const Lines& args, const Env& env = {}) {
    const std::string n = NextRun();
    const auto trace = dir.path() / ("trace" + n);
    Prepared prepared = Prepare(platform, trace, env);
    prepared.options.plugin = TUNNEL_DRIVER_BINARY;
    prepared.options.script = dir.Write("script" + n + ".json", prepared.script.dump());
    Running running{StartHost(prepared.options, "run", args), -1, -1, trace};
    const std::string listening = "The local server is listening on 127.0.0.1:";
    if (running.host.WaitForOutput(listening, 20s)) {
      std::string out = running.host.Out();
      running.port = std::stoi(out.substr(out.find(listening) + listening.size()));
      auto children = ChildPids(running.host.pid());
      if (children.size() == 1) running.plugin = children[0];
    }
    return running;
  }

  static bool Eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

// Every byte comes back unchanged through the agent's echo, in both transports; each local
// chunk went out as text, carrying the token and the origin, and a local close ends the
// tunnel with status 1000.
TEST_F(TunnelTest, ForwardsBytesBothWaysOverPlainAndTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    Platform platform(State(TunnelApp("", tls)));
    Env env;
    if (tls) env["SSL_CERT_FILE"] = platform.caFile().string();
    Running tunnel = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=0"}, env);
    ASSERT_GT(tunnel.port, 0) << tunnel.host.Out() << tunnel.host.Err();

    // Not UTF-8 on purpose: lone continuation bytes, an overlong form, 0xff.
    std::string bytes = RandomBytes(300000, 7) + "\x80\xc0\xaf\xff\xfe";
    {
      Local local(tunnel.port);
      local.Send(bytes);
      EXPECT_TRUE(local.Read(bytes.size()) == bytes);
    }
    auto records = platform.AwaitTunnels(1);
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record["id"], "echo");
    EXPECT_EQ(record["toService"], bytes.size());
    EXPECT_EQ(record["headers"]["Authorization"], nlohmann::json::array({kActionToken}));
    EXPECT_EQ(record["headers"]["Origin"], nlohmann::json::array({"http://localhost/"}));
    EXPECT_EQ(record["headers"]["Sec-Websocket-Version"], nlohmann::json::array({"13"}));
    EXPECT_GT(record["messages"]["text"].get<int>(), 0);
    EXPECT_EQ(record["messages"].value("binary", 0), 0);
    EXPECT_EQ(record["closeCode"], 1000);
    EXPECT_EQ(record["ended"], "client-close");

    const std::string route = platform.AgentRoute("myapp");
    std::string out = tunnel.host.Out();
    EXPECT_EQ(out.substr(0, out.find("The local server")),
              "Creating tunnel for app myapp in org org / space dev ...\n\n");
    EXPECT_NE(out.find("Got local connection from 127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Tunnel created to ") + (tls ? "wss://" : "ws://") + route +
                       "/nimbara-tunnel/echo \n"),
              std::string::npos)
        << out;
    EXPECT_EQ(tunnel.Trace().find(kActionToken.substr(7)), std::string::npos);
  }
}

// When no tunnel can be made (the agent refuses, answers a wrong accept value, or its
// certificate is not trusted), a connection gets six attempts and is then closed at once;
// the next connection gets six attempts of its own, and the listener stays up.
TEST_F(TunnelTest, ConnectionsWithoutATunnelAreClosedAfterSixAttempts) {
  struct Case {
    std::string fault;
    bool tls;
    std::string why;
  };
  for (const Case& c : {Case{"refuse", false, "the agent answered 403 Forbidden"},
                        Case{"bad-accept", false, "Sec-WebSocket-Accept does not answer the key"},
                        Case{"", true, "tls: certificate verify failed"}}) {
    SCOPED_TRACE(c.fault + (c.tls ? " tls" : ""));
    Platform platform(State(TunnelApp(c.fault, c.tls)));
    Running tunnel = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=0"});
    ASSERT_GT(tunnel.port, 0) << tunnel.host.Out() << tunnel.host.Err();
    for (int round = 1; round <= 2; ++round) {
      Local local(tunnel.port);
      EXPECT_TRUE(local.ReadsToEnd());
    }
    std::string trace = tunnel.Trace();
    for (int n = 1; n <= 6; ++n) {
      const std::string attempt =
          "It's the " + std::to_string(n) + " time to try to create the tunnel connection";
      std::size_t first = trace.find(attempt);
      EXPECT_NE(first, std::string::npos) << attempt;
      EXPECT_NE(trace.find(attempt, first + 1), std::string::npos) << "twice: " << attempt;
    }
    EXPECT_EQ(trace.find("It's the 7 time"), std::string::npos);
    std::size_t given = trace.find("Cannot create the tunnel connection because ");
    ASSERT_NE(given, std::string::npos) << trace;
    EXPECT_NE(trace.find(c.why, given), std::string::npos) << trace;
    EXPECT_EQ(tunnel.host.Out().find("Tunnel created"), std::string::npos);
    if (!c.tls) {
      EXPECT_EQ(platform.AwaitTunnels(12).size(), 12u);
    }
    // Still listening.
    Local after(tunnel.port);
    EXPECT_TRUE(after.ReadsToEnd());
  }
}

// The agent ends a tunnel (closing, resetting, or with a close frame) after some bytes:
// the local program gets exactly those bytes and then the end, and the tunnel goes on
// serving new connections.
TEST_F(TunnelTest, AgentEndingATunnelEndsItsLocalConnectionOnly) {
  for (const std::string fault :
       {"close-after:1000", "reset-after:1000", "close-frame-after:1000:4001"}) {
    SCOPED_TRACE(fault);
    Platform platform(State(TunnelApp(fault)));
    Running tunnel = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=0"});
    ASSERT_GT(tunnel.port, 0) << tunnel.host.Out() << tunnel.host.Err();
    const std::string bytes = RandomBytes(5000, 3);
    for (int round = 1; round <= 2; ++round) {
      Local local(tunnel.port);
      local.Send(bytes);
      std::string got;
      EXPECT_TRUE(local.ReadsToEnd(&got));
      EXPECT_TRUE(got == bytes.substr(0, 1000)) << got.size();
    }
    auto records = platform.AwaitTunnels(2);
    ASSERT_EQ(records.size(), 2u);
    if (fault.starts_with("close-frame")) {
      // The close frame is answered with the normal status.
      EXPECT_EQ(records[0]["closeCode"], 1000);
      EXPECT_EQ(records[0]["ended"], "fault:close-frame");
    } else {
      EXPECT_NE(tunnel.Trace().find("IO cannot be forwarded because the following error occurs: "),
                std::string::npos);
    }
  }
}

// The local program ending its connection (orderly or with a reset) ends that tunnel with
// a close frame; the other connection keeps flowing.
TEST_F(TunnelTest, LocalEndsCloseOnlyTheirOwnTunnel) {
  Platform platform(State(TunnelApp()));
  Running tunnel = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=0"});
  ASSERT_GT(tunnel.port, 0) << tunnel.host.Out() << tunnel.host.Err();
  Local stays(tunnel.port);
  stays.Send("first");
  EXPECT_EQ(stays.Read(5), "first");
  {
    Local closes(tunnel.port);
    closes.Send("bye");
    EXPECT_EQ(closes.Read(3), "bye");
  }
  {
    Local resets(tunnel.port);
    resets.Send("gone");
    EXPECT_EQ(resets.Read(4), "gone");
    resets.Reset();
  }
  auto records = platform.AwaitTunnels(2);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record["closeCode"], 1000) << record.dump();
    EXPECT_EQ(record["ended"], "client-close") << record.dump();
  }
  stays.Send("still here");
  EXPECT_EQ(stays.Read(10), "still here");
  // The platform records a tunnel's end before it stops counting it as open.
  EXPECT_TRUE(Eventually([&] { return platform.TunnelStats()["tunnelsOpen"] == 1; }))
      << platform.TunnelStats().dump();
}

// One side ends while the other still sends: each gets every byte the other sent before
// the end, the local program sees an orderly end of its stream (never a reset), and the
// tunnel ends with the close frame 1000. WebSocket has no half-close, so the local
// program's end of sending ends its tunnel.
TEST_F(TunnelTest, EndingWhileTheOtherSideSends) {
  struct Case {
    std::string name;
    std::string fault;
    std::string service;
    std::size_t sent;  // then the program ends its sending half; 0: it sends without end
    std::string ended;
  };
  constexpr std::size_t kAgentSends = 1000000;
  for (const Case& c : {
           Case{"the agent's close frame", "close-frame-after:" + std::to_string(kAgentSends),
                "echo", 0, "fault:close-frame"},
           Case{"the program's end to the echo", "", "echo", 10 << 20, "client-close"},
           Case{"the program's end while the service sends", "", "duplex", 1 << 20, "client-close"},
       }) {
    SCOPED_TRACE(c.name);
    Platform platform(State(TunnelApp(c.fault)));
    Running tunnel = Start(platform, {"lifecycleTunnel", c.service, "myapp", "localport=0"});
    ASSERT_GT(tunnel.port, 0) << tunnel.host.Out() << tunnel.host.Err();
    const std::string data = RandomBytes(c.sent > 0 ? c.sent : 4 << 20, 5);
    Program program(tunnel.port, data, c.sent == 0);
    program.Wait();
    const std::string& got = program.Received();
    EXPECT_EQ(program.ReadError(), 0) << std::strerror(program.ReadError());
    const std::string expected = c.service == "echo" ? data : Pattern(got.size());
    EXPECT_TRUE(got == expected.substr(0, got.size())) << got.size() << " bytes, not as sent";

    auto records = platform.AwaitTunnels(1);
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record["closeCode"], 1000) << record.dump();
    EXPECT_EQ(record["ended"], c.ended) << record.dump();
    EXPECT_EQ(record["serviceReceived"], record["toService"]) << record.dump();
    EXPECT_EQ(record["serviceSha256"], record["toServiceSha256"]) << record.dump();
    if (c.sent > 0) {
      EXPECT_EQ(record["toService"], c.sent);
      EXPECT_EQ(record["toServiceSha256"], Sha256Hex(data));
      EXPECT_GE(got.size(), record["toClient"].get<std::size_t>());
    } else {
      EXPECT_EQ(got.size(), kAgentSends);
      EXPECT_EQ(record["toClient"], kAgentSends);
    }
  }
}

// An agent that leaves one connection's handshake unanswered holds up that connection
// only: a connection made after it is served while the first still waits, and the first
// is served once its own next attempt succeeds.
TEST_F(TunnelTest, AStalledHandshakeHoldsUpOnlyItsOwnConnection) {
  const std::string path = "/nimbara-tunnel/echo";
  Platform platform(
      State(TunnelApp(), {ScriptedReply{.path = path, .times = 1, .fault = "stall:3000"}}));
  Running tunnel = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=0"});
  ASSERT_GT(tunnel.port, 0) << tunnel.host.Out() << tunnel.host.Err();
  Local stalled(tunnel.port);
  stalled.Send("first");
  ASSERT_TRUE(Eventually([&] { return !platform.AgentRequests().empty(); }));

  Local later(tunnel.port);
  later.Send("second");
  EXPECT_EQ(later.Read(6), "second");
  EXPECT_EQ(stalled.Read(5, 0ms), "") << "served before the later connection";
  EXPECT_EQ(stalled.Read(5), "first");

  std::string trace = tunnel.Trace();
  std::size_t failed = trace.find("It's the 1 time to try to create the tunnel connection");
  EXPECT_NE(failed, std::string::npos) << trace;
  EXPECT_EQ(trace.find("It's the 1 time", failed + 1), std::string::npos) << trace;
  EXPECT_EQ(trace.find("It's the 2 time"), std::string::npos) << trace;
  auto requests = platform.AgentRequests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests)
    EXPECT_EQ(request.path, path);
}

// Behind a network whose only way out is an HTTP proxy (https_proxy, with credentials), the
// tunnel goes through it as the requests do: CONNECT to the agent's name, which only the
// proxy knows, with the proxy's credentials; the token goes only inside the tunnel.
TEST_F(TunnelTest, GoesThroughTheProxyAsTheRequestsDo) {
  PlatformApp app = TunnelApp("", true);
  app.routes = {{"myapp", "apps.example.test"}};
  Platform platform(State(app));
  const std::string agent = platform.AgentRoute("myapp");
  ConnectProxy proxy(std::stoi(agent.substr(agent.rfind(':') + 1)));
  TempDir home;
  CfConfig config{platform.plainUrl(), kActionToken, "org", "s-1", "dev"};
  config.sslDisabled = true;  // the agent's certificate names localhost, not the route
  const Env env = {{"CF_HOME", WriteCfHome(home, config).string()},
                   {"HTTPS_PROXY", "http://tunnel:s3cret@" + proxy.route()},
                   {"https_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt},
                   {"no_proxy", std::nullopt}};
  Running tunnel = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=0"}, env);
  ASSERT_GT(tunnel.port, 0) << tunnel.host.Out() << tunnel.host.Err() << tunnel.Trace();
  {
    Local local(tunnel.port);
    local.Send("through the proxy");
    EXPECT_EQ(local.Read(17), "through the proxy");
  }
  auto records = platform.AwaitTunnels(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["headers"]["Authorization"], nlohmann::json::array({kActionToken}));
  EXPECT_EQ(records[0]["ended"], "client-close");

  // The tunnel's CONNECT, and any of the requests' (libcurl's own words, the same rules).
  const std::string tunnelHead =
      "CONNECT myapp.apps.example.test:443 HTTP/1.1\r\nHost: myapp.apps.example.test:443\r\n"
      "Proxy-Authorization: Basic dHVubmVsOnMzY3JldA==\r\n\r\n";
  const std::vector<std::string> heads = proxy.Heads();
  EXPECT_EQ(std::count(heads.begin(), heads.end(), tunnelHead), 1) << testing::PrintToString(heads);
  for (const std::string& head : heads) {
    EXPECT_TRUE(head.starts_with("CONNECT myapp.apps.example.test:443 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("Proxy-Authorization: Basic dHVubmVsOnMzY3JldA==\r\n"), std::string::npos)
        << head;
    EXPECT_EQ(head.find(kActionToken.substr(7)), std::string::npos) << head;
  }
  EXPECT_NE(tunnel.host.Out().find("Tunnel created to wss://myapp.apps.example.test:443/"),
            std::string::npos)
      << tunnel.host.Out();
}

// Runs that end before any connection: the gate refuses (no listener, no failure), the
// port is taken or is no port (a failure with the reason in the trace).
TEST_F(TunnelTest, RunsThatEndBeforeListening) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof(address);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string takenPort = std::to_string(ntohs(address.sin_port));

  struct Case {
    PlatformApp app;
    std::string localport;
    int status;
    std::string out;  // after the heading
    std::string traced;
  };
  const std::string stopped = "The app is stopped, need to start the application in dev mode first";
  for (const Case& c : {
           Case{App("STOPPED", "dev"), "0", 0,
                "The app is stopped, please start the application and switch to dev mode "
                "first\n",
                stopped},
           Case{App("STARTED", "normal"), "0", 0,
                "Please switch the application to dev mode first\n", ""},
           Case{TunnelApp(), takenPort, 1, "Failed\n",
                "listen tcp 127.0.0.1:" + takenPort + ": bind: address already in use"},
           Case{TunnelApp(), "70000", 1, "Failed\n", "address 127.0.0.1:70000: invalid port"},
       }) {
    SCOPED_TRACE(c.localport + " " + c.app.state + " " + c.app.mode);
    Platform platform(State(c.app));
    Running run = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=" + c.localport});
    Outcome outcome = run.host.Wait(30s);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "Creating tunnel for app myapp in org org / space dev ...\n\n" + c.out);
    EXPECT_NE(run.Trace().find(c.traced), std::string::npos) << run.Trace();
    EXPECT_EQ(platform.Tunnels().size(), 0u);
  }
  ::close(taken);
}

// When cf ends while the tunnel runs (killed alone, or its terminal closed), the tunnel does
// not go on as an orphan that forwards with the user's token: within about a second it
// closes every connection, says so in the trace, and ends.
TEST_F(TunnelTest, EndsWhenCfIsGone) {
  Platform platform(State(TunnelApp()));
  Running tunnel = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=0"});
  ASSERT_GT(tunnel.port, 0) << tunnel.host.Out() << tunnel.host.Err();
  ASSERT_GT(tunnel.plugin, 0);
  Local local(tunnel.port);
  local.Send("ping");
  ASSERT_EQ(local.Read(4), "ping");

  ::kill(tunnel.host.pid(), SIGKILL);  // cf alone: the plug-in is left behind
  EXPECT_TRUE(local.ReadsToEnd());
  EXPECT_TRUE(Eventually([&] { return ::kill(tunnel.plugin, 0) != 0; })) << "still running";
  EXPECT_TRUE(Eventually([&] {
    return tunnel.Trace().find(
               "cf, which runs this tunnel, has ended: the tunnel closes every "
               "connection and ends") != std::string::npos;
  })) << tunnel.Trace();
  auto records = platform.AwaitTunnels(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["toService"], 4);
}

// A route from the summary that is no host name with an optional port is refused before
// anything listens or connects: "127.0.0.1:80@evil.example" once made a tunnel in clear to
// evil.example, port 80, with the token in its handshake.
TEST_F(TunnelTest, RouteThatIsNoHostIsRefusedBeforeAnyConnection) {
  for (const PlatformRoute& route :
       {PlatformRoute{"127.0.0.1:80@evil", "example"}, PlatformRoute{"app", "example/x"},
        PlatformRoute{"%61pp", "example"}}) {
    SCOPED_TRACE(route.host + "." + route.domain);
    PlatformApp app = TunnelApp();
    app.routes = {route};
    Platform platform(State(app));
    Running run = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=0"});
    Outcome outcome = run.host.Wait(30s);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "Failed\n");
    EXPECT_NE(run.Trace().find("\" is not a host name with an optional port: "), std::string::npos)
        << run.Trace();
    EXPECT_EQ(platform.AgentRequests().size(), 0u);
    EXPECT_EQ(platform.Connections("agent"), 0);
  }
}

// Without the option, or with one that is no integer, the tunnel listens on 7777.
TEST_F(TunnelTest, ListensOn7777UnlessGivenAnIntegerPort) {
  Platform platform(State(TunnelApp()));
  Running tunnel = Start(platform, {"tunnel-remote", "echo", "myapp", "localport=8080x"});
  ASSERT_EQ(tunnel.port, 7777) << tunnel.host.Out() << tunnel.host.Err();
  Local local(7777);
  local.Send("hello");
  EXPECT_EQ(local.Read(5), "hello");
}

// A thousand connections opened and dropped at random (orderly, reset, mid-stream, before
// their tunnel is made): the others are untouched, the plug-in's descriptors return to
// their count before the first, and the tunnel still serves.
TEST_F(TunnelTest, ThousandConnectionsDroppedAtRandomLeaveNothingBehind) {
  Platform platform(State(TunnelApp()));
  Running tunnel = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=0"});
  ASSERT_GT(tunnel.port, 0) << tunnel.host.Out() << tunnel.host.Err();
  ASSERT_GT(tunnel.plugin, 0);
  const int before = OpenDescriptors(tunnel.plugin);
  ASSERT_GT(before, 0);

  std::mt19937 random(11);
  constexpr int kWaves = 10;
  constexpr int kPerWave = 100;
  int checked = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    // Two lines per connection: read them, or the plug-in waits on a full pipe.
    tunnel.host.Drain();
    std::vector<std::unique_ptr<Local>> locals;
    std::vector<std::string> sent(kPerWave);
    std::vector<unsigned> fate(kPerWave);
    for (int i = 0; i < kPerWave; ++i) {
      locals.push_back(std::make_unique<Local>(tunnel.port));
      fate[static_cast<std::size_t>(i)] = random() % 4;
    }
    for (int i = 0; i < kPerWave; ++i) {
      auto index = static_cast<std::size_t>(i);
      Local& local = *locals[index];
      switch (fate[index]) {
        case 0:  // dropped at once, maybe before its tunnel is made
          local.Close();
          break;
        case 1:  // reset mid-stream
          local.Send(RandomBytes(4096, static_cast<unsigned>(wave * kPerWave + i)));
          local.Reset();
          break;
        default:  // kept, checked below
          sent[index] = RandomBytes(1000 + random() % 5000, static_cast<unsigned>(i));
          local.Send(sent[index]);
      }
    }
    for (int i = 0; i < kPerWave; ++i) {
      auto index = static_cast<std::size_t>(i);
      if (fate[index] < 2) continue;
      EXPECT_TRUE(locals[index]->Read(sent[index].size()) == sent[index]) << wave << "/" << i;
      ++checked;
    }
  }
  EXPECT_GT(checked, 300);
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(tunnel.plugin) == before; }, 15s))
      << OpenDescriptors(tunnel.plugin) << " descriptors, " << before << " before";
  EXPECT_TRUE(Eventually([&] { return platform.TunnelStats()["tunnelsOpen"] == 0; }, 15s));
  Local after(tunnel.port);
  after.Send("after");
  EXPECT_EQ(after.Read(5), "after");
  EXPECT_EQ(tunnel.host.Err(), "");
}

// Out of descriptors, accepting fails: the failure is traced and accepting goes on, so the
// waiting connection is served as soon as another one frees its descriptors.
TEST_F(TunnelTest, AcceptingWithoutDescriptorsWaitsAndGoesOn) {
#if TARNWICK_SANITIZED
  // UndefinedBehaviorSanitizer checks the type behind a virtual call by probing memory
  // through a pipe; without a free descriptor it cannot, and reports a fault that is none.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  Platform platform(State(TunnelApp()));
  Running tunnel = Start(platform, {"lifecycleTunnel", "echo", "myapp", "localport=0"});
  ASSERT_GT(tunnel.port, 0) << tunnel.host.Out() << tunnel.host.Err();
  ASSERT_GT(tunnel.plugin, 0);
  auto a = std::make_unique<Local>(tunnel.port);
  a->Send("a");
  EXPECT_EQ(a->Read(1), "a");
  Local b(tunnel.port);
  b.Send("b");
  EXPECT_EQ(b.Read(1), "b");
  // No room for one more descriptor: the limit is the lowest number not in use.
  std::set<int> used;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(tunnel.plugin) + "/fd")) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  rlim_t lowestFree = 0;
  while (used.count(static_cast<int>(lowestFree)) != 0)
    ++lowestFree;
  rlimit limit{lowestFree, lowestFree};
  ASSERT_EQ(::prlimit(tunnel.plugin, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);

  Local c(tunnel.port);
  c.Send("c");
  EXPECT_EQ(c.Read(1, 500ms), "");
  EXPECT_TRUE(Eventually([&] {
    return tunnel.Trace().find("Cannot accept a local connection now: too many open files") !=
           std::string::npos;
  }));
  a.reset();
  EXPECT_EQ(c.Read(1), "c");
  b.Send("still b");
  EXPECT_EQ(b.Read(7), "still b");
}

}  // namespace
}  // namespace e2e
