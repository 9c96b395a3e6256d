#include "action/tunnelaction.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "action/heading.h"
#include "action/probes.h"
#include "action/wait.h"
#include "base/text.h"
#include "net/socket.h"
#include "net/url.h"
#include "net/websocket.h"
#include "resource/config.h"
#include "terminal/color.h"
#include "trace/trace.h"

namespace action {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::ErrorCode;

namespace {

// What one frame of a local connection's bytes carries at most: one read fills up to
// kMostSlots slots of this size, and each slot becomes one frame.
constexpr std::size_t kChunk = 32768;
// A connection reads into one slot until a read fills all it has: then the sender is
// ahead, and the connection takes twice as many (up to kMostSlots, 512 KiB), so that one
// read and one gathered write carry several frames. The slots beyond the first come from a budget
// shared by all connections, so that a thousand tunnels stay within their memory however
// fast they all send; a connection gives its own back when it ends.
constexpr std::size_t kMostSlots = 16;
constexpr std::size_t kSlotSize = net::WebSocket::kHeadroom + kChunk;
constexpr std::size_t kExtraSlotBudget = 512;  // 16.4 MiB
std::atomic<std::size_t> extraSlotsTaken{0};

// Takes up to wanted slots from the shared budget; returns how many it got.
std::size_t takeExtraSlots(std::size_t wanted) {
  std::size_t taken = extraSlotsTaken.load();
  for (;;) {
    std::size_t got = std::min(wanted, kExtraSlotBudget - std::min(taken, kExtraSlotBudget));
    if (got == 0) return 0;
    if (extraSlotsTaken.compare_exchange_weak(taken, taken + got)) return got;
  }
}
constexpr int kMaxAttempts = 6;
constexpr std::chrono::seconds kAttemptWait{2};
// A failed accept for want of descriptors is tried again after this pause, so that the
// loop does not spin while the connection waits in the backlog.
constexpr std::chrono::milliseconds kAcceptPause{100};
// How often the loop looks whether cf, which runs the tunnel, is still there.
constexpr std::chrono::seconds kHostWatch{1};
// How long a local program may go on sending after the end of its tunnel before its
// connection is closed regardless.
constexpr std::chrono::seconds kLocalDrain = net::kCloseWait;
constexpr std::string_view kOrigin = "http://localhost/";
constexpr std::string_view kListenHost = "127.0.0.1";
constexpr std::string_view kNotSet =
    "The action ID must not be an empty string or the action args must be set";
constexpr std::string_view kUnexpected = "An unexpected error occurs. See previous error message";

// A trace line of the tunnel. Error texts carry what the agent and the local program said,
// and those may repeat what they were sent or hold line breaks: the logger sanitizes every
// entry and shows the values' control characters as escapes.
template <class... Args>
void traceLine(trace::Format<Args...> format, const Args&... values) {
  trace::Logger().Printf(format, values...);
}

std::string addressText(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Raises the soft limit of open descriptors to the hard one: every forwarded connection
// holds two.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t was = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    traceLine("Cannot raise the limit of open files from {}: {}", was, base::ErrnoText(errno));
  }
}

bool outOfDescriptors(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

void traceForwardingError(const ErrorCode& ec) {
  traceLine("IO cannot be forwarded because the following error occurs: {}", net::NetErrorText(ec));
}

// An operation ended because this side closed its socket.
bool closedHere(const ErrorCode& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// The two copy directions of one local connection and its tunnel.
//
// The first direction to end ends the forwarding, but nothing already read from one side
// is dropped on the way to the other: the tunnel's close frame goes out after the last
// data frame, and the agent's frames are still written to the local connection until its
// close frame; the local connection is shut down for writing once nothing more will be
// written to it, and what the local program still sends is read and dropped until it
// closes its side (at most kLocalDrain), so that closing the socket resets nothing.
class Forwarding final : public std::enable_shared_from_this<Forwarding> {
 public:
  Forwarding(tcp::socket local, std::unique_ptr<net::WebSocket> remote)
      : local_(std::move(local)),
        remote_(std::move(remote)),
        drain_(local_.get_executor()),
        slots_(new char[kSlotSize]) {}
  ~Forwarding() { extraSlotsTaken -= slotCount_ - 1; }
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;

  // done runs once, when the first direction has ended (possibly before Start returns).
  void Start(std::function<void()> done) {
    done_ = std::move(done);
    ErrorCode ignored;
    local_.set_option(tcp::no_delay(true), ignored);
    up();
    down();
  }

  // Ends both directions without a trace line (the tunnel is shutting down): the local
  // connection closes at once, the tunnel with its close frame.
  void Abort() {
    ending_ = true;
    signal();
    remote_->Close();
    closeLocal();
  }

 private:
  // Local connection to the tunnel: one read into the slots, each slot that it filled
  // one frame, all of them in one gathered write; once ending, what still comes is
  // dropped. The next read waits until the frames are out.
  void up() {
    if (localClosed_) return;
    // The read keeps its buffer sequence until it completes: the slots' list is a member.
    for (std::size_t i = 0; i < slotCount_; ++i)
      fromLocal_[i] = asio::buffer(payload(i), kChunk);
    local_.async_read_some(std::span<const asio::mutable_buffer>(fromLocal_.data(), slotCount_),
                           [self = shared_from_this()](const ErrorCode& ec, std::size_t n) {
                             if (ec) {
                               self->upEnded(ec == asio::error::eof ? ErrorCode() : ec);
                               return;
                             }
                             if (self->ending_) {
                               self->up();
                               return;
                             }
                             std::array<net::WebSocket::TextFrame, kMostSlots> frames;
                             std::size_t count = 0;
                             for (std::size_t left = n; left > 0; ++count) {
                               std::size_t size = std::min(left, kChunk);
                               frames[count] = {self->payload(count), size};
                               left -= size;
                             }
                             const bool full = n == self->slotCount_ * kChunk;
                             self->remote_->SendTexts(std::span(frames.data(), count),
                                                      [self, full](const ErrorCode& sent) {
                                                        if (sent) self->failed(sent);
                                                        if (full) self->grow();
                                                        self->up();
                                                      });
                           });
  }

  char* payload(std::size_t slot) const {
    return slots_.get() + slot * kSlotSize + net::WebSocket::kHeadroom;
  }

  // A read filled every slot: the connection takes twice as many, as far as the budget
  // allows. Only between reads, when no frame is in flight.
  void grow() {
    if (slotCount_ == kMostSlots) return;
    std::size_t extra = takeExtraSlots(std::min(slotCount_, kMostSlots - slotCount_));
    if (extra == 0) return;
    slotCount_ += extra;
    slots_.reset(new char[slotCount_ * kSlotSize]);
  }

  // Tunnel to local connection: every data frame's payload as it comes, until the agent's
  // close frame (or the tunnel's failure), also after the other direction has ended; the
  // payloads of the frames that one read brought in one gathered write.
  void down() {
    remote_->ReadPayloads([self = shared_from_this()](const ErrorCode& ec,
                                                      std::span<const std::string_view> payloads) {
      if (ec) {
        self->downEnded(ec == asio::error::eof ? ErrorCode() : ec);
        return;
      }
      if (self->localBroken_ || self->localClosed_) {
        self->down();
        return;
      }
      self->toLocal_.clear();
      for (std::string_view payload : payloads)
        self->toLocal_.emplace_back(payload.data(), payload.size());
      asio::async_write(self->local_, self->toLocal_,
                        [self](const ErrorCode& written, std::size_t) {
                          if (written) {
                            self->localBroken_ = true;
                            self->failed(written);
                            self->closeLocal();
                          }
                          self->down();
                        });
    });
  }

  void upEnded(const ErrorCode& ec) {
    upDone_ = true;
    if (ec) {
      failed(ec);
      localBroken_ = true;
      closeLocal();
      return;
    }
    end();
    // The local program has ended its side: its connection closes once the agent's last
    // bytes are written to it.
    if (downDone_) closeLocal();
  }

  void downEnded(const ErrorCode& ec) {
    downDone_ = true;
    if (ec) {
      failed(ec);
    } else {
      end();
    }
    if (localClosed_) return;
    if (upDone_ || localBroken_) {
      closeLocal();
      return;
    }
    // Nothing more goes to the local program: it sees the end of the stream after every
    // byte, and what it still sends is drained until it closes too.
    ErrorCode ignored;
    local_.shutdown(tcp::socket::shutdown_send, ignored);
    drain_.expires_after(kLocalDrain);
    drain_.async_wait([self = shared_from_this()](const ErrorCode& waited) {
      if (!waited) self->closeLocal();
    });
  }

  // A direction failed: why goes to the trace, unless it is only this side's closing.
  void failed(const ErrorCode& ec) {
    if (!(ending_ && closedHere(ec))) traceForwardingError(ec);
    end();
  }

  // The first end of a direction ends the forwarding: done, and the tunnel's close frame.
  void end() {
    if (ending_) return;
    ending_ = true;
    signal();
    remote_->Close();
  }

  void signal() {
    if (signalled_) return;
    signalled_ = true;
    if (done_) done_();
  }

  void closeLocal() {
    if (localClosed_) return;
    localClosed_ = true;
    drain_.cancel();
    net::CloseSocket(local_);
  }

  tcp::socket local_;
  std::unique_ptr<net::WebSocket> remote_;
  asio::steady_timer drain_;
  std::function<void()> done_;
  std::unique_ptr<char[]> slots_;  // slotCount_ slots: kHeadroom, then kChunk of payload
  std::size_t slotCount_ = 1;
  std::array<asio::mutable_buffer, kMostSlots> fromLocal_;  // the slots' payloads
  std::vector<asio::const_buffer> toLocal_;  // the payloads of one write to the local side
  bool ending_ = false;                      // a direction has ended; the tunnel is closing
  bool upDone_ = false;       // the local program ended its side, or reading it failed
  bool downDone_ = false;     // the agent's close frame came, or the tunnel failed
  bool localBroken_ = false;  // writing to the local connection failed
  bool localClosed_ = false;
  bool signalled_ = false;
};

// A tunnel made outside Do: it carries the loop it was made on, which runs again when
// the tunnel is closed, until its close frame is out.
class OwnLoopWebSocket final : public net::WebSocket {
 public:
  OwnLoopWebSocket(std::shared_ptr<asio::io_context> io, std::unique_ptr<net::WebSocket> socket)
      : io_(std::move(io)), socket_(std::move(socket)) {}
  // Asio throws only when its own machinery fails (no executor, no memory), which
  // ends the process here as anywhere else.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~OwnLoopWebSocket() override {
    socket_.reset();
    io_->restart();
    io_->run();
  }
  void SendTexts(std::span<const TextFrame> frames, SendHandler handler) override {
    socket_->SendTexts(frames, std::move(handler));
  }
  void ReadData(ReadHandler handler) override { socket_->ReadData(std::move(handler)); }
  void ReadPayloads(PayloadsHandler handler) override { socket_->ReadPayloads(std::move(handler)); }
  void Close() override { socket_->Close(); }
  std::optional<std::uint16_t> ServerCloseCode() const override {
    return socket_->ServerCloseCode();
  }
  std::size_t Backlog() const override { return socket_->Backlog(); }

 private:
  std::shared_ptr<asio::io_context> io_;
  std::unique_ptr<net::WebSocket> socket_;
};

}  // namespace

void forwardIO(tcp::socket localConn, std::unique_ptr<net::WebSocket> remoteConn,
               std::function<void()> done) {
  std::make_shared<Forwarding>(std::move(localConn), std::move(remoteConn))->Start(std::move(done));
}

// The listener, the attempts and the forwardings of one Do, on one io_context.
class TunnelAction::Loop {
 public:
  explicit Loop(TunnelAction& action)
      : action_(action), acceptor_(io_), pause_(io_), hostWatch_(io_) {}

  asio::io_context& io() { return io_; }

  base::Status Run(std::uint16_t port) {
    ErrorCode ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4(std::string(kListenHost)), port);
    auto listenError = [&](std::string_view step) {
      return base::Error(
          fmt::format("listen tcp {}:{}: {}: {}", kListenHost, port, step, net::NetErrorText(ec)));
    };
    if (acceptor_.open(endpoint.protocol(), ec)) return listenError("socket");
    if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec)) return listenError("socket");
    if (acceptor_.bind(endpoint, ec)) return listenError("bind");
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec))
      return listenError("listen");
    listening_ = addressText(acceptor_.local_endpoint(ec));

    action_.out_ << "The local server is listening on " << terminal::EntityNameColor(listening_)
                 << '\n'
                 << std::flush;
    traceLine("The local server is listening on {}", listening_);
    if (action_.stopRequested_) return closedError();
    host_ = ::getppid();
    watchHost();
    acceptNext();
    io_.run();
    return std::move(result_);
  }

  // From any thread.
  void Stop() {
    asio::post(io_, [this] { finish(closedError()); });
  }

 private:
  // One accepted connection while its tunnel is being made: its own attempts, its own
  // timer between them.
  struct Attempts {
    Attempts(asio::io_context& io, tcp::socket socket) : local(std::move(socket)), pause(io) {}
    tcp::socket local;
    asio::steady_timer pause;
    net::CancelConnect cancel;  // of the attempt under way
    int n = 0;                  // the attempt under way, from 1
  };

  // cf started this process and holds it: once cf is gone (a closed terminal, a kill of cf
  // alone) the process has another parent, and the tunnel, which forwards with the user's
  // token, must not go on as an orphan. Checked once a second: one system call.
  void watchHost() {
    hostWatch_.expires_after(kHostWatch);
    hostWatch_.async_wait([this](const ErrorCode& ec) {
      if (ec || finished_) return;
      if (::getppid() != host_) {
        traceLine(
            "cf, which runs this tunnel, has ended: the tunnel closes every connection "
            "and ends");
        finish(base::Error("cf, which ran the tunnel, has ended"));
        return;
      }
      watchHost();
    });
  }

  base::Error closedError() const {
    return base::Error(fmt::format("accept tcp {}: use of closed network connection", listening_));
  }

  bool concurrent() const { return action_.metaData_.SupportConcurrency; }

  void acceptNext() {
    if (finished_) return;
    traceLine("Waiting for local connection...");
    acceptor_.async_accept([this](const ErrorCode& ec, tcp::socket local) {
      if (finished_) return;
      if (ec && outOfDescriptors(ec)) {
        traceLine("Cannot accept a local connection now: {}; trying again", net::NetErrorText(ec));
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([this](const ErrorCode& waited) {
          if (!waited) acceptNext();
        });
        return;
      }
      if (ec) {
        finish(base::Error(fmt::format("accept tcp {}: {}", listening_, net::NetErrorText(ec))));
        return;
      }
      ErrorCode peerError;
      std::string peer = addressText(local.remote_endpoint(peerError));
      traceLine("Got local connection from {}", peer);
      action_.out_ << "Got local connection from " << terminal::EntityNameColor(peer) << '\n'
                   << std::flush;
      auto attempts = std::make_shared<Attempts>(io_, std::move(local));
      attempting_.emplace(attempts.get(), attempts);
      attempt(attempts);
      // Each connection makes its tunnel on its own: an agent that is slow to answer one
      // holds up no other, and the listener goes on accepting meanwhile.
      if (concurrent()) acceptNext();
    });
  }

  // The next attempt of making the tunnel for one connection.
  void attempt(const std::shared_ptr<Attempts>& attempts) {
    const int n = ++attempts->n;
    attempts->cancel =
        action_.CreateTunnel(io_, [this, attempts, n](base::Result<TunnelConnection> made) {
          attempts->cancel = nullptr;
          if (finished_) return;
          if (made.ok()) {
            attempting_.erase(attempts.get());
            forward(std::move(attempts->local), std::move(made).value());
            return;
          }
          traceLine("It's the {} time to try to create the tunnel connection", n);
          if (n >= kMaxAttempts) {
            traceLine("Cannot create the tunnel connection because {}", made.error().message());
            // Nobody will serve it: closing tells the local program at once.
            net::CloseSocket(attempts->local);
            attempting_.erase(attempts.get());
            if (!concurrent()) acceptNext();
            return;
          }
          attempts->pause.expires_after(ScaledWait(kAttemptWait));
          attempts->pause.async_wait([this, attempts](const ErrorCode& waited) {
            if (!waited && !finished_) attempt(attempts);
          });
        });
  }

  void forward(tcp::socket local, TunnelConnection tunnel) {
    action_.out_ << "Tunnel created to "
                 << terminal::EntityNameColor(tunnel.Url + action_.metaData_.Pattern + "/" +
                                              tunnel.Id)
                 << " \n"
                 << std::flush;
    auto forwarding = std::make_shared<Forwarding>(std::move(local), std::move(tunnel.Connection));
    Forwarding* key = forwarding.get();
    open_.emplace(key, forwarding);
    forwarding->Start([this, key] {
      open_.erase(key);
      if (!concurrent()) acceptNext();
    });
  }

  // Ends the loop with error: the listener, the attempts and every forwarding close.
  void finish(base::Error error) {
    if (finished_) return;
    finished_ = true;
    result_ = std::move(error);
    ErrorCode ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    hostWatch_.cancel();
    auto attempting = std::move(attempting_);
    for (const auto& [key, attempts] : attempting) {
      attempts->pause.cancel();
      if (attempts->cancel) attempts->cancel();
      net::CloseSocket(attempts->local);
    }
    auto open = std::move(open_);
    for (const auto& [key, forwarding] : open)
      forwarding->Abort();
  }

  TunnelAction& action_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;  // after an accept that lacked descriptors
  asio::steady_timer hostWatch_;
  pid_t host_ = -1;  // the parent (cf) when the loop started
  std::string listening_ = std::string(kListenHost) + ":0";
  std::unordered_map<Attempts*, std::shared_ptr<Attempts>> attempting_;
  std::unordered_map<Forwarding*, std::shared_ptr<Forwarding>> open_;  // until they end
  bool finished_ = false;
  base::Status result_;
};

TunnelAction::TunnelAction(ActionMetadata metaData, ActionParams params, std::ostream& out)
    : metaData_(std::move(metaData)),
      params_(std::move(params)),
      out_(out),
      loop_(std::make_unique<Loop>(*this)) {}

TunnelAction::~TunnelAction() = default;

net::CancelConnect TunnelAction::CreateTunnel(
    asio::io_context& io, std::function<void(base::Result<TunnelConnection>)> done) {
  if (params_.Id.empty() || params_.Args.empty()) {
    asio::post(io, [done = std::move(done)] { done(base::Error(std::string(kNotSet))); });
    return [] {};
  }
  // Not a host name with an optional port: the connection, and the token in its handshake,
  // could go elsewhere than the route seems to name. Nothing is connected.
  if (base::Status route = net::CheckRoute(params_.Route()); !route.ok()) {
    asio::post(
        io, [done = std::move(done), error = route.error()]() mutable { done(std::move(error)); });
    return [] {};
  }
  try {
    std::string hostUrl = net::TunnelBaseUrl(params_.Route());
    std::string endpoint = hostUrl + metaData_.Pattern + "/" + metaData_.Id;
    traceLine("The websocket endpoint is {}.", endpoint);
    net::WebSocketRequest request;
    request.url = endpoint;
    request.origin = std::string(kOrigin);
    request.headers = {{"Authorization", params_.Token}};
    return net::ConnectWebSocket(
        io, request,
        [done, hostUrl, id = metaData_.Id](base::Result<std::unique_ptr<net::WebSocket>> made) {
          if (!made.ok()) {
            done(std::move(made).error());
            return;
          }
          done(TunnelConnection{std::move(made).value(), id, hostUrl});
        });
  } catch (const std::exception& e) {
    traceLine("The following error occurs: {}", e.what());
    asio::post(io, [done = std::move(done)] { done(base::Error(std::string(kUnexpected))); });
    return [] {};
  }
}

base::Result<TunnelConnection> TunnelAction::CreateTunnel() {
  auto io = std::make_shared<asio::io_context>();
  std::optional<base::Result<TunnelConnection>> made;
  CreateTunnel(*io,
               [&made](base::Result<TunnelConnection> result) { made.emplace(std::move(result)); });
  io->run();
  if (!made) return base::Error(std::string(kUnexpected));
  if (!made->ok()) return std::move(*made).error();
  TunnelConnection tunnel = std::move(*made).value();
  tunnel.Connection = std::make_unique<OwnLoopWebSocket>(io, std::move(tunnel.Connection));
  return tunnel;
}

void TunnelAction::Stop() {
  stopRequested_ = true;
  loop_->Stop();
}

base::Status TunnelAction::Do() {
  TRY(resource::ApiEndpoint());
  TRY(PrintHeading(out_, "Creating tunnel for app {app} in org {org} / space {space} ...\n\n",
                   params_));
  TRY_ASSIGN(const bool pass, DevModeGate(params_, kTunnelGate, out_));
  if (!pass) return {};

  std::int64_t port = kDefaultLocalPort;
  if (auto found = params_.Options.find("localport"); found != params_.Options.end()) {
    if (const auto* value = std::get_if<std::int64_t>(&found->second)) port = *value;
  }
  if (port < 0 || port > 65535) {
    return base::Error(fmt::format("address {}:{}: invalid port", kListenHost, port));
  }
  raiseDescriptorLimit();
  return loop_->Run(static_cast<std::uint16_t>(port));
}

}  // namespace action
