#include "action/tunnelaction.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_map>

#include "action/heading.h"
#include "action/probes.h"
#include "resource/config.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/text.h"
#include "util/websocket.h"

namespace action {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using util::ErrorCode;

namespace {

// What one read of a local connection takes at most; it becomes one frame.
constexpr std::size_t kChunk = 32768;
constexpr int kMaxAttempts = 6;
constexpr std::chrono::seconds kAttemptWait{2};
// A failed accept for want of descriptors is tried again after this pause, so that the
// loop does not spin while the connection waits in the backlog.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::string_view kOrigin = "http://localhost/";
constexpr std::string_view kListenHost = "127.0.0.1";
constexpr std::string_view kNotSet =
    "The action ID must not be an empty string or the action args must be set";
constexpr std::string_view kUnexpected = "An unexpected error occurs. See previous error message";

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
    trace::Logger().Printf("Cannot raise the limit of open files from {}: {}", was,
                           util::ErrnoText(errno));
  }
}

bool outOfDescriptors(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// The two copy directions of one local connection and its tunnel.
class Forwarding final : public std::enable_shared_from_this<Forwarding> {
 public:
  Forwarding(tcp::socket local, std::unique_ptr<util::WebSocket> remote)
      : local_(std::move(local)),
        remote_(std::move(remote)),
        chunk_(new char[util::WebSocket::kHeadroom + kChunk]) {}

  // done runs once, when the first direction has ended (possibly before Start returns).
  void Start(std::function<void()> done) {
    done_ = std::move(done);
    ErrorCode ignored;
    local_.set_option(tcp::no_delay(true), ignored);
    up();
    down();
  }

  // Ends both directions without a trace line (the tunnel is shutting down).
  void Abort() {
    upEnded_ = downEnded_ = true;
    end();
  }

 private:
  // Local connection to the tunnel: each chunk one frame.
  void up() {
    char* payload = chunk_.get() + util::WebSocket::kHeadroom;
    local_.async_read_some(net::buffer(payload, kChunk), [self = shared_from_this(), payload](
                                                             const ErrorCode& ec, std::size_t n) {
      if (ec) {
        self->endDirection(self->upEnded_, ec == net::error::eof ? ErrorCode() : ec);
        return;
      }
      self->remote_->SendText(payload, n, [self](const ErrorCode& sent) {
        if (sent) {
          self->endDirection(self->upEnded_, sent);
          return;
        }
        self->up();
      });
    });
  }

  // Tunnel to local connection: every data frame's payload as it comes.
  void down() {
    remote_->ReadData([self = shared_from_this()](const ErrorCode& ec, std::string_view payload) {
      if (ec) {
        self->endDirection(self->downEnded_, ec == net::error::eof ? ErrorCode() : ec);
        return;
      }
      net::async_write(self->local_, net::buffer(payload.data(), payload.size()),
                       [self](const ErrorCode& written, std::size_t) {
                         if (written) {
                           self->endDirection(self->downEnded_, written);
                           return;
                         }
                         self->down();
                       });
    });
  }

  // One direction has ended: why goes to the trace when it was no orderly end; the first
  // to end signals and closes both connections, so that the other ends as well.
  void endDirection(bool& ended, const ErrorCode& ec) {
    if (ended) return;
    ended = true;
    if (ec) {
      trace::Logger().Printf("IO cannot be forwarded because the following error occurs: {}",
                             util::NetErrorText(ec));
    }
    end();
  }

  void end() {
    if (!signalled_) {
      signalled_ = true;
      if (done_) done_();
    }
    util::CloseSocket(local_);
    remote_->Close();
  }

  tcp::socket local_;
  std::unique_ptr<util::WebSocket> remote_;
  std::function<void()> done_;
  std::unique_ptr<char[]> chunk_;
  bool upEnded_ = false;
  bool downEnded_ = false;
  bool signalled_ = false;
};

// A tunnel made outside Do: it carries the loop it was made on, which runs again when
// the tunnel is closed, until its close frame is out.
class OwnLoopWebSocket final : public util::WebSocket {
 public:
  OwnLoopWebSocket(std::shared_ptr<net::io_context> io, std::unique_ptr<util::WebSocket> socket)
      : io_(std::move(io)), socket_(std::move(socket)) {}
  ~OwnLoopWebSocket() override {
    socket_.reset();
    io_->restart();
    io_->run();
  }
  void SendText(char* data, std::size_t size, SendHandler handler) override {
    socket_->SendText(data, size, std::move(handler));
  }
  void ReadData(ReadHandler handler) override { socket_->ReadData(std::move(handler)); }
  void Close() override { socket_->Close(); }
  std::optional<std::uint16_t> ServerCloseCode() const override {
    return socket_->ServerCloseCode();
  }

 private:
  std::shared_ptr<net::io_context> io_;
  std::unique_ptr<util::WebSocket> socket_;
};

}  // namespace

void forwardIO(tcp::socket localConn, std::unique_ptr<util::WebSocket> remoteConn,
               std::function<void()> done) {
  std::make_shared<Forwarding>(std::move(localConn), std::move(remoteConn))->Start(std::move(done));
}

// The listener, the attempts and the forwardings of one Do, on one io_context.
class TunnelAction::Loop {
 public:
  explicit Loop(TunnelAction& action) : action_(action), acceptor_(io_), pause_(io_) {}

  net::io_context& io() { return io_; }

  util::Status Run(std::uint16_t port) {
    ErrorCode ec;
    tcp::endpoint endpoint(net::ip::make_address_v4(std::string(kListenHost)), port);
    auto listenError = [&](std::string_view step) {
      return util::Error(
          fmt::format("listen tcp {}:{}: {}: {}", kListenHost, port, step, util::NetErrorText(ec)));
    };
    if (acceptor_.open(endpoint.protocol(), ec)) return listenError("socket");
    if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec)) return listenError("socket");
    if (acceptor_.bind(endpoint, ec)) return listenError("bind");
    if (acceptor_.listen(net::socket_base::max_listen_connections, ec))
      return listenError("listen");
    listening_ = addressText(acceptor_.local_endpoint(ec));

    action_.out_ << "The local server is listening on " << terminal::EntityNameColor(listening_)
                 << '\n'
                 << std::flush;
    trace::Logger().Printf("The local server is listening on {}", listening_);
    if (action_.stopRequested_) return closedError();
    acceptNext();
    io_.run();
    return std::move(result_);
  }

  // From any thread.
  void Stop() {
    net::post(io_, [this] { finish(closedError()); });
  }

 private:
  util::Error closedError() const {
    return util::Error(fmt::format("accept tcp {}: use of closed network connection", listening_));
  }

  void acceptNext() {
    if (finished_) return;
    trace::Logger().Println("Waiting for local connection...");
    acceptor_.async_accept([this](const ErrorCode& ec, tcp::socket local) {
      if (finished_) return;
      if (ec && outOfDescriptors(ec)) {
        trace::Logger().Printf("Cannot accept a local connection now: {}; trying again",
                               util::NetErrorText(ec));
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([this](const ErrorCode& waited) {
          if (!waited) acceptNext();
        });
        return;
      }
      if (ec) {
        finish(util::Error(fmt::format("accept tcp {}: {}", listening_, util::NetErrorText(ec))));
        return;
      }
      ErrorCode peerError;
      std::string peer = addressText(local.remote_endpoint(peerError));
      trace::Logger().Printf("Got local connection from {}", peer);
      action_.out_ << "Got local connection from " << terminal::EntityNameColor(peer) << '\n'
                   << std::flush;
      attempt(std::make_shared<tcp::socket>(std::move(local)), 1);
    });
  }

  // Attempt n of making the tunnel for local; the listener waits meanwhile.
  void attempt(std::shared_ptr<tcp::socket> local, int n) {
    action_.CreateTunnel(io_, [this, local, n](util::Result<TunnelConnection> made) {
      if (finished_) return;
      if (made.ok()) {
        forward(std::move(*local), std::move(made).value());
        return;
      }
      trace::Logger().Printf("It's the {} time to try to create the tunnel connection", n);
      if (n >= kMaxAttempts) {
        trace::Logger().Printf("Cannot create the tunnel connection because {}",
                               made.error().message());
        // Nobody will serve it: closing tells the local program at once.
        util::CloseSocket(*local);
        acceptNext();
        return;
      }
      waiting_ = local;
      pause_.expires_after(ScaledWait(kAttemptWait));
      pause_.async_wait([this, local, n](const ErrorCode& waited) {
        waiting_.reset();
        if (!waited && !finished_) attempt(local, n + 1);
      });
    });
  }

  void forward(tcp::socket local, TunnelConnection tunnel) {
    action_.out_ << "Tunnel created to "
                 << terminal::EntityNameColor(tunnel.Url + action_.metaData_.Pattern + "/" +
                                              tunnel.Id)
                 << " \n"
                 << std::flush;
    const bool concurrent = action_.metaData_.SupportConcurrency;
    auto forwarding = std::make_shared<Forwarding>(std::move(local), std::move(tunnel.Connection));
    Forwarding* key = forwarding.get();
    open_.emplace(key, forwarding);
    forwarding->Start([this, key, concurrent] {
      open_.erase(key);
      if (!concurrent) acceptNext();
    });
    if (concurrent) acceptNext();
  }

  // Ends the loop with error: the listener, the attempts and every forwarding close.
  void finish(util::Error error) {
    if (finished_) return;
    finished_ = true;
    result_ = std::move(error);
    ErrorCode ignored;
    acceptor_.close(ignored);
    pause_.cancel();
    if (waiting_) util::CloseSocket(*waiting_);
    auto open = std::move(open_);
    for (const auto& [key, forwarding] : open)
      forwarding->Abort();
  }

  TunnelAction& action_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  std::string listening_ = std::string(kListenHost) + ":0";
  std::shared_ptr<tcp::socket> waiting_;
  std::unordered_map<Forwarding*, std::shared_ptr<Forwarding>> open_;  // until they end
  bool finished_ = false;
  util::Status result_;
};

TunnelAction::TunnelAction(ActionMetadata metaData, ActionParams params, std::ostream& out)
    : metaData_(std::move(metaData)),
      params_(std::move(params)),
      out_(out),
      loop_(std::make_unique<Loop>(*this)) {}

TunnelAction::~TunnelAction() = default;

std::string TunnelAction::HostUrl(std::string_view route) {
  std::size_t hostEnd = route.starts_with('[') ? route.find(']') : route.find_first_of(":/");
  if (hostEnd == std::string_view::npos) {
    hostEnd = route.size();
  } else if (route.starts_with('[')) {
    ++hostEnd;
  }
  std::string_view host = route.substr(0, hostEnd);
  std::string_view rest = route.substr(hostEnd);
  if (host == kListenHost) return "ws://" + std::string(route);
  if (rest.starts_with(':')) return "wss://" + std::string(route);
  return fmt::format("wss://{}:443{}", host, rest);
}

void TunnelAction::CreateTunnel(net::io_context& io,
                                std::function<void(util::Result<TunnelConnection>)> done) {
  if (params_.Id.empty() || params_.Args.empty()) {
    net::post(io, [done = std::move(done)] { done(util::Error(std::string(kNotSet))); });
    return;
  }
  try {
    std::string hostUrl = HostUrl(params_.Route());
    std::string endpoint = hostUrl + metaData_.Pattern + "/" + metaData_.Id;
    trace::Logger().Printf("The websocket endpoint is {}.", endpoint);
    util::WebSocketRequest request{
        endpoint, std::string(kOrigin), {{"Authorization", params_.Token}}};
    util::ConnectWebSocket(
        io, request,
        [done, hostUrl, id = metaData_.Id](util::Result<std::unique_ptr<util::WebSocket>> made) {
          if (!made.ok()) {
            done(std::move(made).error());
            return;
          }
          done(TunnelConnection{std::move(made).value(), id, hostUrl});
        });
  } catch (const std::exception& e) {
    trace::Logger().Printf("The following error occurs: {}", e.what());
    net::post(io, [done = std::move(done)] { done(util::Error(std::string(kUnexpected))); });
  }
}

util::Result<TunnelConnection> TunnelAction::CreateTunnel() {
  auto io = std::make_shared<net::io_context>();
  std::optional<util::Result<TunnelConnection>> made;
  CreateTunnel(*io,
               [&made](util::Result<TunnelConnection> result) { made.emplace(std::move(result)); });
  io->run();
  if (!made) return util::Error(std::string(kUnexpected));
  if (!made->ok()) return std::move(*made).error();
  TunnelConnection tunnel = std::move(*made).value();
  tunnel.Connection = std::make_unique<OwnLoopWebSocket>(io, std::move(tunnel.Connection));
  return tunnel;
}

void TunnelAction::Stop() {
  stopRequested_ = true;
  loop_->Stop();
}

util::Status TunnelAction::Do() {
  auto apiEndpoint = resource::ApiEndpoint();
  if (!apiEndpoint.ok()) return std::move(apiEndpoint).error();
  auto target = PrintHeading(
      out_, "Creating tunnel for app {app} in org {org} / space {space} ...\n\n", params_);
  if (!target.ok()) return std::move(target).error();
  auto pass = DevModeGate(params_, kTunnelGate, out_);
  if (!pass.ok()) return std::move(pass).error();
  if (!*pass) return {};

  std::int64_t port = kDefaultLocalPort;
  if (auto found = params_.Options.find("localport"); found != params_.Options.end()) {
    if (const auto* value = std::get_if<std::int64_t>(&found->second)) port = *value;
  }
  if (port < 0 || port > 65535) {
    return util::Error(fmt::format("address {}:{}: invalid port", kListenHost, port));
  }
  raiseDescriptorLimit();
  return loop_->Run(static_cast<std::uint16_t>(port));
}

}  // namespace action
