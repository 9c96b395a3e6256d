#include "net/websocket.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <span>
#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "net/dynload.h"
#include "net/http_transport.h"
#include "net/proxy.h"
#include "net/settings.h"
#include "net/tls_roots.h"
#include "net/url.h"

namespace net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint16_t kNormalClosure = 1000;

// Bytes read from the server at a time. Small enough that a thousand tunnels stay within
// tens of megabytes; a frame's payload is handed on in pieces of at most this size.
constexpr std::size_t kReadBufferSize = 16 * 1024;
// The handshake's reply must fit the read buffer.
constexpr std::size_t kMaxHandshakeReply = kReadBufferSize;
constexpr std::string_view kHidden = "[PRIVATE DATA HIDDEN]";

// Random bytes for the handshake's key and the frames' masks, from the kernel, a few
// hundred at a time.
class RandomPool {
 public:
  base::Status Fill(std::span<unsigned char> out) {
    while (!out.empty()) {
      if (used_ == sizeof(pool_)) {
        if (base::Status filled = base::RandomBytes(pool_); !filled.ok()) return filled;
        used_ = 0;
      }
      std::size_t take = std::min(out.size(), sizeof(pool_) - used_);
      std::memcpy(out.data(), pool_ + used_, take);
      used_ += take;
      out = out.subspan(take);
    }
    return {};
  }

 private:
  unsigned char pool_[256] = {};
  std::size_t used_ = sizeof(pool_);
};

RandomPool& randomPool() {
  thread_local RandomPool pool;
  return pool;
}

std::string tlsErrorText(const ErrorCode& ec, SSL* ssl) {
  std::string text = "tls: " + ec.message();
  if (ssl != nullptr && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
  }
  return text;
}

// The TLS context of the process for verify (PeerVerification()): peers verified against
// the roots that the requests trust too (net/tls_roots.h), or not verified at all, over TLS
// all the same. Each is made at its first use and kept for the life of the process.
base::Result<ssl::context*> tlsContext(bool verify) {
  static ssl::context* contexts[2] = {nullptr, nullptr};
  ssl::context*& context = contexts[verify ? 1 : 0];
  if (context != nullptr) return context;
  if (std::string_view why = TlsLibraryError(); !why.empty()) {
    return base::Error(fmt::format("tls: the TLS library cannot be loaded: {}", why));
  }
  auto made = std::make_unique<ssl::context>(ssl::context::tls_client);
  PreferFastKeyExchange(made->native_handle());
  if (verify) {
    made->set_verify_mode(ssl::verify_peer);
    ProcessRoots()->TrustIn(made->native_handle());
  } else {
    made->set_verify_mode(ssl::verify_none);
  }
  context = made.release();
  return context;
}

tcp::socket& lowest(tcp::socket& s) {
  return s;
}
tcp::socket& lowest(ssl::stream<tcp::socket>& s) {
  return s.next_layer();
}

// One open connection; Stream is a tcp::socket or a TLS stream over one. Kept alive by
// the operations in flight as well as by its handle.
//
// Closing, in order: the close frame goes out after the frames queued before it; the
// server's frames are read on (by the owner's ReadData, or here once the owner no longer
// reads) up to its close frame, and then its stream to the end; only then is the socket
// closed, so that neither side's kernel resets a connection with bytes still unread. The
// close timer bounds all of it.
template <class Stream>
class Connection final : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, std::unique_ptr<char[]> buffer, std::size_t filled)
      : stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        end_(filled),
        closeTimer_(lowest(stream_).get_executor()) {}

  void SendTexts(std::span<const WebSocket::TextFrame> frames, WebSocket::SendHandler handler) {
    if (closing_) {
      asio::post(lowest(stream_).get_executor(),
                 [handler = std::move(handler)] { handler(asio::error::operation_aborted); });
      return;
    }
    Out out;
    out.frames.reserve(frames.size());
    for (const WebSocket::TextFrame& frame : frames) {
      unsigned char mask[4];
      if (!randomPool().Fill(mask).ok()) {
        asio::post(lowest(stream_).get_executor(), [handler = std::move(handler)] {
          handler(MakeErrorCode(FrameError::kNoRandomBytes));
        });
        closeNow();
        return;
      }
      auto* payload = reinterpret_cast<unsigned char*>(frame.data);
      unsigned char header[kMaxFrameHeader];
      std::size_t headerSize = WriteClientFrameHeader(header, kOpText, frame.size, mask);
      std::memcpy(payload - headerSize, header + kMaxFrameHeader - headerSize, headerSize);
      MaskInPlace(payload, frame.size, mask);
      out.frames.emplace_back(frame.data - headerSize, frame.size + headerSize);
      out.size += frame.size + headerSize;
    }
    out.handler = std::move(handler);
    out_.push_back(std::move(out));
    writeNext();
  }

  void ReadData(WebSocket::ReadHandler handler) {
    read(1, [handler = std::move(handler)](const ErrorCode& ec,
                                           std::span<const std::string_view> payloads) {
      handler(ec, payloads.empty() ? std::string_view() : payloads.front());
    });
  }

  void ReadPayloads(WebSocket::PayloadsHandler handler) {
    read(std::numeric_limits<std::size_t>::max(), std::move(handler));
  }

  void Close() {
    if (closing_ || closed_) return;
    closing_ = true;
    pongDue_ = false;
    static constexpr char kStatus[] = {static_cast<char>(kNormalClosure >> 8),
                                       static_cast<char>(kNormalClosure & 0xff)};
    std::optional<std::string> frame =
        controlFrame(kOpClose, std::string_view(kStatus, sizeof(kStatus)));
    if (!frame) {
      closeNow();
      return;
    }
    Out out;
    out.owned = std::move(*frame);
    out.size = out.owned.size();
    out.handler = [self = this->shared_from_this()](const ErrorCode& ec) {
      if (ec) return;  // the write's failure closes the connection
      self->closeSent_ = true;
      self->pump();
    };
    out_.push_back(std::move(out));
    writeNext();
    closeTimer_.expires_after(kCloseWait);
    closeTimer_.async_wait([self = this->shared_from_this()](const ErrorCode& ec) {
      if (!ec) self->closeNow();
    });
  }

  // The handle is gone: nobody calls ReadData any more, so the closing reads for itself.
  void Abandon() {
    abandoned_ = true;
    parked_ = nullptr;
    Close();
    pump();
  }

  std::optional<std::uint16_t> ServerCloseCode() const { return serverCloseCode_; }

  std::size_t Backlog() const {
    std::size_t queued = pongDue_ ? pong_.size() + kMaxFrameHeader : 0;
    if (writingPong_) queued += pongFrame_.size();
    for (const Out& out : out_)
      queued += out.size;
    return queued;
  }

 private:
  struct Out {
    std::string owned;  // a control frame's bytes; else the data frames, in the caller's
    std::vector<asio::const_buffer> frames;  // memory: each its header and payload
    std::size_t size = 0;
    WebSocket::SendHandler handler;
  };

  // Hands on the payloads of the data frames that the input holds, at most most of them
  // and at least one, reading the socket when it holds none. A close frame or a protocol
  // error behind payloads waits for the next read: the payloads go first.
  void read(std::size_t most, WebSocket::PayloadsHandler handler) {
    auto self = this->shared_from_this();  // the handler may let go of the last handle
    if (readEnded_ || closed_) {
      asio::post(lowest(stream_).get_executor(),
                 [handler = std::move(handler)] { handler(asio::error::operation_aborted, {}); });
      return;
    }
    if (pendingError_) {
      readEnded_ = true;
      broken_ = true;
      handler(pendingError_, {});
      pump();
      return;
    }
    payloads_.clear();
    for (bool more = true; more;) {
      FrameParser::Event event =
          parser_.Next(std::string_view(buffer_.get() + begin_, end_ - begin_));
      switch (event.kind) {
        case FrameParser::Kind::kData:
          begin_ += event.consumed;
          if (event.payload.empty()) continue;
          payloads_.push_back(event.payload);
          more = payloads_.size() < most;
          continue;
        case FrameParser::Kind::kPing:
          begin_ += event.consumed;
          answerPing(event.payload);
          continue;
        case FrameParser::Kind::kPong:
          begin_ += event.consumed;
          continue;
        case FrameParser::Kind::kClose:
          if (!payloads_.empty()) break;  // read again, and ends the read, next time
          begin_ += event.consumed;
          serverCloseCode_ = event.closeCode;
          readEnded_ = true;
          handler(asio::error::eof, {});
          pump();
          return;
        case FrameParser::Kind::kError:
          if (!payloads_.empty()) {
            pendingError_ = event.error;
            break;
          }
          readEnded_ = true;
          broken_ = true;
          handler(event.error, {});
          pump();
          return;
        case FrameParser::Kind::kNeedMore:
          break;
      }
      break;
    }
    if (!payloads_.empty()) {
      handler({}, payloads_);
      return;
    }
    compact();
    // A pong waits behind a write that the server does not take: reading on would only
    // pile up work for it. The read goes on when the write is done.
    if (pongDue_ && writing_) {
      parked_ = std::move(handler);
      parkedMost_ = most;
      return;
    }
    reading_ = true;
    stream_.async_read_some(
        asio::buffer(buffer_.get() + end_, kReadBufferSize - end_),
        [self, most, handler = std::move(handler)](const ErrorCode& ec, std::size_t n) mutable {
          self->reading_ = false;
          if (ec) {
            self->readEnded_ = true;
            self->streamEnded_ = true;
            handler(ec == asio::error::eof ? MakeErrorCode(FrameError::kNoCloseFrame) : ec, {});
            self->pump();
            return;
          }
          self->end_ += n;
          if (self->abandoned_) {
            self->pump();
            return;
          }
          self->read(most, std::move(handler));
        });
  }

  // nullopt when there are no random bytes for its mask.
  static std::optional<std::string> controlFrame(std::uint8_t opcode, std::string_view payload) {
    unsigned char mask[4];
    if (!randomPool().Fill(mask).ok()) return std::nullopt;
    unsigned char header[kMaxFrameHeader];
    std::size_t headerSize = WriteClientFrameHeader(header, opcode, payload.size(), mask);
    std::string frame(reinterpret_cast<char*>(header) + kMaxFrameHeader - headerSize, headerSize);
    frame.append(payload);
    MaskInPlace(reinterpret_cast<unsigned char*>(frame.data()) + headerSize, payload.size(), mask);
    return frame;
  }

  // Only the latest ping is answered: a ping that comes while the last one's pong still
  // waits takes its place.
  void answerPing(std::string_view payload) {
    if (closing_) return;
    pong_.assign(payload);
    pongDue_ = true;
    writeNext();
  }

  void compact() {
    if (begin_ == 0) return;
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }

  void writeNext() {
    if (writing_ || closed_) return;
    if (pongDue_) {
      pongDue_ = false;
      std::optional<std::string> frame = controlFrame(kOpPong, pong_);
      if (!frame) {
        closeNow();
        return;
      }
      pongFrame_ = std::move(*frame);
      writing_ = writingPong_ = true;
      asio::async_write(stream_, asio::buffer(pongFrame_),
                        [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
                          self->writing_ = self->writingPong_ = false;
                          self->written(ec);
                        });
      return;
    }
    if (out_.empty()) return;
    writing_ = true;
    const Out& next = out_.front();
    auto onWritten = [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
      Out done = std::move(self->out_.front());
      self->out_.pop_front();
      self->writing_ = false;
      if (done.handler) done.handler(ec);
      self->written(ec);
    };
    if (next.owned.empty()) {
      asio::async_write(stream_, next.frames, std::move(onWritten));
    } else {
      asio::async_write(stream_, asio::buffer(next.owned), std::move(onWritten));
    }
  }

  void written(const ErrorCode& ec) {
    if (ec) {
      closeNow();
      return;
    }
    writeNext();
    if (parked_ && !(pongDue_ && writing_)) {
      WebSocket::PayloadsHandler handler = std::move(parked_);
      parked_ = nullptr;
      read(parkedMost_, std::move(handler));
    }
  }

  // Carries a closing on when the owner no longer reads: the server's frames are read and
  // dropped up to its close frame, then its stream up to its end; then the socket closes.
  void pump() {
    if (closed_ || reading_ || !closing_ || !closeSent_) return;
    if (!abandoned_ && !readEnded_) return;  // the owner's reads get there
    if (streamEnded_ || broken_) {
      closeNow();
      return;
    }
    while (!readEnded_) {
      FrameParser::Event event =
          parser_.Next(std::string_view(buffer_.get() + begin_, end_ - begin_));
      begin_ += event.consumed;
      if (event.kind == FrameParser::Kind::kNeedMore) break;
      if (event.kind == FrameParser::Kind::kError) {
        closeNow();
        return;
      }
      if (event.kind == FrameParser::Kind::kClose) {
        serverCloseCode_ = event.closeCode;
        readEnded_ = true;
      }
    }
    if (readEnded_) begin_ = end_ = 0;  // nothing may follow the close frame
    compact();
    reading_ = true;
    stream_.async_read_some(asio::buffer(buffer_.get() + end_, kReadBufferSize - end_),
                            [self = this->shared_from_this()](const ErrorCode& ec, std::size_t n) {
                              self->reading_ = false;
                              if (ec) {
                                self->streamEnded_ = true;
                                self->closeNow();
                                return;
                              }
                              self->end_ += n;
                              self->pump();
                            });
  }

  // Ends the connection without more ado; what is queued fails.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    pongDue_ = false;
    closeTimer_.cancel();
    CloseSocket(lowest(stream_));
    // The write in flight (if any) ends with an error and takes its own element off.
    std::deque<Out> pending;
    if (writing_ && !writingPong_) {
      pending.assign(std::make_move_iterator(out_.begin() + 1),
                     std::make_move_iterator(out_.end()));
      out_.erase(out_.begin() + 1, out_.end());
    } else {
      pending.swap(out_);
    }
    for (Out& out : pending) {
      if (out.handler) {
        asio::post(lowest(stream_).get_executor(),
                   [handler = std::move(out.handler)] { handler(asio::error::operation_aborted); });
      }
    }
    if (parked_) {
      asio::post(lowest(stream_).get_executor(),
                 [handler = std::move(parked_)] { handler(asio::error::operation_aborted, {}); });
      parked_ = nullptr;
    }
  }

  Stream stream_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  FrameParser parser_;
  std::deque<Out> out_;  // data frames and the close frame, in order
  std::string pong_;     // the payload of the ping to answer, while pongDue_
  std::string pongFrame_;
  bool pongDue_ = false;
  bool writing_ = false;
  bool writingPong_ = false;
  WebSocket::PayloadsHandler parked_;       // a read held back while a pong waits
  std::size_t parkedMost_ = 0;              // and how many payloads it takes
  std::vector<std::string_view> payloads_;  // of the read under way, within buffer_
  ErrorCode pendingError_;                  // a protocol error behind payloads, for the next read
  bool reading_ = false;                    // a read of the socket is under way
  bool readEnded_ = false;                  // the server's close frame, end of stream or a failure
  bool streamEnded_ = false;                // the server's end of stream, or a failed read
  bool broken_ = false;                     // the server broke the protocol: nothing more is read
  bool abandoned_ = false;                  // the handle is gone
  bool closing_ = false;                    // Close was called: no more data frames
  bool closeSent_ = false;                  // our close frame is out
  bool closed_ = false;                     // the socket is closed
  std::optional<std::uint16_t> serverCloseCode_;
  asio::steady_timer closeTimer_;
};

template <class Stream>
class Handle final : public WebSocket {
 public:
  explicit Handle(std::shared_ptr<Connection<Stream>> connection)
      : connection_(std::move(connection)) {}
  // Asio throws only when its own machinery fails (no executor, no memory), which
  // ends the process here as anywhere else.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~Handle() override { connection_->Abandon(); }
  void SendTexts(std::span<const TextFrame> frames, SendHandler handler) override {
    connection_->SendTexts(frames, std::move(handler));
  }
  void ReadData(ReadHandler handler) override { connection_->ReadData(std::move(handler)); }
  void ReadPayloads(PayloadsHandler handler) override {
    connection_->ReadPayloads(std::move(handler));
  }
  void Close() override { connection_->Close(); }
  std::optional<std::uint16_t> ServerCloseCode() const override {
    return connection_->ServerCloseCode();
  }
  std::size_t Backlog() const override { return connection_->Backlog(); }

 private:
  std::shared_ptr<Connection<Stream>> connection_;
};

// The proxy that a connection goes through: where to dial, and what the CONNECT carries.
struct ProxyHop {
  std::string host;
  int port = 0;
  std::string hostPort;       // for errors: never the user information
  std::string authorization;  // "Basic ..." from the user information; empty: none
};

// The value of a percent-encoded piece of a URL; nullopt for a bad "%" sequence.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int value = 0;
    for (std::size_t j = i + 1; j <= i + 2; ++j) {
      char c = j < text.size() ? base::AsciiLower(text[j]) : '\0';
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// The hop of a proxy URL as net/proxy.h gives one ("http://[user[:password]@]host[:port]");
// nullopt for "", a direct connection. The errors never repeat the user information.
base::Result<std::optional<ProxyHop>> proxyHop(std::string_view url) {
  if (url.empty()) return std::optional<ProxyHop>();
  // "host:port" means "http://host:port", as for the requests.
  std::size_t schemeEnd = url.find("://");
  std::string scheme =
      schemeEnd == std::string_view::npos ? "http" : base::AsciiLower(url.substr(0, schemeEnd));
  if (scheme != "http") {
    return base::Error(fmt::format(
        "proxyconnect tcp: the tunnel goes through an http:// proxy only, not {}://", scheme));
  }
  std::string_view authority =
      schemeEnd == std::string_view::npos ? url : url.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::optional<std::string_view> userinfo;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  base::Result<UrlParts> parts = ParseUrl("http://" + std::string(authority));
  if (!parts.ok()) {
    return base::Error("proxyconnect tcp: the proxy's address is not valid: " +
                       parts.error().message());
  }
  ProxyHop hop{parts->host, parts->port, parts->hostPort, {}};
  if (userinfo) {
    std::size_t colon = userinfo->find(':');
    std::optional<std::string> user = percentDecoded(userinfo->substr(0, colon));
    std::optional<std::string> password = percentDecoded(
        colon == std::string_view::npos ? std::string_view() : userinfo->substr(colon + 1));
    if (!user || !password) {
      return base::Error(
          "proxyconnect tcp: the proxy's user information is not valid "
          "percent-encoding");
    }
    std::string credentials = *user + ":" + *password;
    hop.authorization = "Basic " + base::Base64(credentials);
  }
  return std::optional<ProxyHop>(std::move(hop));
}

// The bounds of an attempt's steps; zero: none.
struct Bounds {
  std::chrono::milliseconds dial{};       // the name lookup and the TCP connection
  std::chrono::milliseconds secure{};     // the proxy's CONNECT and the TLS handshake
  std::chrono::milliseconds handshake{};  // the WebSocket handshake
};

// The steps of one connection attempt, each on io: the name lookup and the TCP connection
// (to the proxy, when there is one), the proxy's CONNECT and the TLS handshake, the
// WebSocket handshake. Each of the three has a deadline of its own, and the error of its
// expiry names the step that the peer left unanswered.
template <class Stream>
class Connecting final : public std::enable_shared_from_this<Connecting<Stream>> {
 public:
  Connecting(asio::io_context& io, Stream stream, UrlParts parts, std::optional<ProxyHop> proxy,
             std::string requestText, std::string key, const WebSocketRequest& request,
             Bounds bounds, ConnectHandler handler)
      : io_(io),
        resolver_(io),
        timer_(io),
        stream_(std::move(stream)),
        parts_(std::move(parts)),
        proxy_(std::move(proxy)),
        request_(std::move(requestText)),
        key_(std::move(key)),
        bounds_(bounds),
        handler_(std::move(handler)),
        buffer_(new char[kReadBufferSize]) {
    for (const auto& [name, value] : request.headers)
      secrets_.push_back(value);
  }

  void Start() {
    arm(bounds_.dial);
    const std::string& host = proxy_ ? proxy_->host : parts_.host;
    const int port = proxy_ ? proxy_->port : parts_.port;
    ErrorCode ec;
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (!ec) {
      connect(tcp::endpoint(address, static_cast<unsigned short>(port)));
      return;
    }
    resolver_.async_resolve(
        host, std::to_string(port),
        [self = this->shared_from_this()](const ErrorCode& error,
                                          tcp::resolver::results_type results) {
          if (self->done_) return;
          if (error) {
            self->fail(fmt::format(
                "{}dial tcp: lookup {}: {}", self->proxyPrefix(),
                self->proxy_ ? self->proxy_->host : self->parts_.host,
                error == asio::error::host_not_found ? "no such host" : NetErrorText(error)));
            return;
          }
          asio::async_connect(
              lowest(self->stream_), results,
              [self](const ErrorCode& e, const tcp::endpoint& to) { self->connected(e, to); });
        });
  }

  void connect(const tcp::endpoint& endpoint) {
    lowest(stream_).async_connect(endpoint,
                                  [self = this->shared_from_this(), endpoint](const ErrorCode& ec) {
                                    self->connected(ec, endpoint);
                                  });
  }

  void Cancel() { fail("use of closed network connection"); }

 private:
  enum class Step { kDial, kProxy, kTls, kWebSocket };

  // Errors on the way to the agent through the proxy say so, as Go's transport does.
  std::string_view proxyPrefix() const { return proxy_ ? "proxyconnect tcp: " : ""; }
  const std::string& hop() const { return proxy_ ? proxy_->hostPort : parts_.hostPort; }

  // Starts the deadline of the step that begins now; zero: none.
  void arm(std::chrono::milliseconds bound) {
    // A wait that already expired cannot be cancelled and still runs: the generation tells
    // it that its step is over.
    const unsigned generation = ++generation_;
    timer_.cancel();
    if (bound.count() == 0) return;
    timer_.expires_after(bound);
    timer_.async_wait([self = this->shared_from_this(), generation](const ErrorCode& ec) {
      if (ec || self->done_ || generation != self->generation_) return;
      self->fail(self->timeoutText());
    });
  }

  std::string timeoutText() const {
    switch (step_) {
      case Step::kDial:
        return fmt::format("{}dial tcp {}: i/o timeout", proxyPrefix(), hop());
      case Step::kProxy:
        return fmt::format("proxyconnect tcp: the proxy {} did not answer the CONNECT within {}",
                           hop(), DurationText(bounds_.secure));
      case Step::kTls:
        return fmt::format("tls: the agent did not complete the TLS handshake within {}{}",
                           DurationText(bounds_.secure),
                           proxy_ ? " (the proxy's CONNECT included)" : "");
      case Step::kWebSocket:
        break;
    }
    return fmt::format("websocket: the agent did not answer the WebSocket handshake within {}",
                       DurationText(bounds_.handshake));
  }

  void connected(const ErrorCode& ec, const tcp::endpoint&) {
    if (done_) return;
    if (ec) {
      fail(fmt::format("{}dial tcp {}: connect: {}", proxyPrefix(), hop(), NetErrorText(ec)));
      return;
    }
    ErrorCode ignored;
    lowest(stream_).set_option(tcp::no_delay(true), ignored);
    // The connection stands. A proxy's tunnel and the TLS handshake share one deadline.
    if (proxy_) {
      step_ = Step::kProxy;
      arm(bounds_.secure);
      sendConnect();
      return;
    }
    if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) arm(bounds_.secure);
    secure();
  }

  // Asks the proxy for a tunnel to the agent, with the proxy's own credentials: the token
  // goes only inside the tunnel, in the WebSocket handshake.
  void sendConnect() {
    std::string authority = parts_.host.find(':') == std::string::npos
                                ? fmt::format("{}:{}", parts_.host, parts_.port)
                                : fmt::format("[{}]:{}", parts_.host, parts_.port);
    connectRequest_ = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!proxy_->authorization.empty()) {
      connectRequest_ += "Proxy-Authorization: " + proxy_->authorization + "\r\n";
    }
    connectRequest_ += "\r\n";
    asio::async_write(
        lowest(stream_), asio::buffer(connectRequest_),
        [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
          if (self->done_) return;
          if (ec) {
            self->fail("proxyconnect tcp: sending the CONNECT: " + NetErrorText(ec));
            return;
          }
          self->proxyParser_.header_limit(static_cast<std::uint32_t>(kMaxHandshakeReply));
          self->readProxyReply();
        });
  }

  void readProxyReply() {
    lowest(stream_).async_read_some(
        asio::buffer(buffer_.get() + filled_, kReadBufferSize - filled_),
        [self = this->shared_from_this()](const ErrorCode& ec, std::size_t n) {
          if (self->done_) return;
          if (ec) {
            self->fail("proxyconnect tcp: reading the proxy's reply: " + NetErrorText(ec));
            return;
          }
          self->filled_ += n;
          self->parseProxyReply();
        });
  }

  void parseProxyReply() {
    ErrorCode ec;
    parsed_ += proxyParser_.put(asio::buffer(buffer_.get() + parsed_, filled_ - parsed_), ec);
    if (ec == http::error::need_more || (!ec && !proxyParser_.is_header_done())) {
      if (filled_ == kReadBufferSize) {
        fail("proxyconnect tcp: the proxy's reply is too long");
        return;
      }
      readProxyReply();
      return;
    }
    if (ec && !proxyParser_.is_header_done()) {
      fail("proxyconnect tcp: the proxy's reply is no HTTP: " + ec.message());
      return;
    }
    const unsigned status = proxyParser_.get().result_int();
    if (status < 200 || status > 299) {
      const auto reason = http::obsolete_reason(http::int_to_status(status));
      fail(fmt::format("proxyconnect tcp: the proxy {} refused the tunnel: {} {}", hop(), status,
                       std::string_view(reason.data(), reason.size())));
      return;
    }
    // Nothing can come from the agent before our first bytes, so nothing may follow.
    if (parsed_ != filled_) {
      fail("proxyconnect tcp: the proxy sent more than its reply to the CONNECT");
      return;
    }
    filled_ = parsed_ = 0;
    secure();
  }

  // The TLS handshake for wss, then the WebSocket handshake.
  void secure() {
    if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) {
      step_ = Step::kTls;
      ErrorCode literal;
      asio::ip::make_address(parts_.host, literal);
      // Names go in the server-name extension; addresses may not.
      if (literal) {
        SSL_ctrl(stream_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(parts_.host.c_str()));
      }
      // The stream took its verify mode from its context: the name is checked when the
      // chain is.
      if (SSL_get_verify_mode(stream_.native_handle()) != SSL_VERIFY_NONE) {
        stream_.set_verify_callback(ssl::host_name_verification(parts_.host));
      }
      stream_.async_handshake(ssl::stream_base::client,
                              [self = this->shared_from_this()](const ErrorCode& e) {
                                if (self->done_) return;
                                if (e) {
                                  self->fail(tlsErrorText(e, self->stream_.native_handle()));
                                  return;
                                }
                                self->sendRequest();
                              });
    } else {
      sendRequest();
    }
  }

  void sendRequest() {
    step_ = Step::kWebSocket;
    arm(bounds_.handshake);
    asio::async_write(stream_, asio::buffer(request_),
                      [self = this->shared_from_this()](const ErrorCode& ec, std::size_t) {
                        if (self->done_) return;
                        if (ec) {
                          self->fail("websocket: sending the handshake: " + NetErrorText(ec));
                          return;
                        }
                        self->parser_.header_limit(static_cast<std::uint32_t>(kMaxHandshakeReply));
                        self->readReply();
                      });
  }

  void readReply() {
    stream_.async_read_some(
        asio::buffer(buffer_.get() + filled_, kReadBufferSize - filled_),
        [self = this->shared_from_this()](const ErrorCode& ec, std::size_t n) {
          if (self->done_) return;
          if (ec) {
            self->fail("websocket: reading the handshake's reply: " + NetErrorText(ec));
            return;
          }
          self->filled_ += n;
          self->parseReply();
        });
  }

  void parseReply() {
    ErrorCode ec;
    std::size_t used = parser_.put(asio::buffer(buffer_.get() + parsed_, filled_ - parsed_), ec);
    parsed_ += used;
    if (ec == http::error::need_more || (!ec && !parser_.is_header_done())) {
      if (filled_ == kReadBufferSize) {
        fail("websocket: the handshake's reply is too long");
        return;
      }
      readReply();
      return;
    }
    if (ec && !parser_.is_header_done()) {
      fail("websocket: the handshake's reply is no HTTP: " + ec.message());
      return;
    }
    const auto& head = parser_.get();
    HandshakeReply reply;
    reply.status = static_cast<int>(head.result_int());
    reply.reason = std::string(head.reason());
    reply.upgrade = std::string(head[http::field::upgrade]);
    reply.connection = std::string(head[http::field::connection]);
    reply.accept = std::string(head[http::field::sec_websocket_accept]);
    reply.extensions = std::string(head[http::field::sec_websocket_extensions]);
    reply.protocol = std::string(head[http::field::sec_websocket_protocol]);
    std::string why = CheckHandshakeReply(reply, key_);
    if (!why.empty()) {
      fail(hideSecrets(std::move(why)));
      return;
    }
    done_ = true;
    timer_.cancel();
    // Frames that came with the reply stay in the buffer, ahead of what is read next.
    std::memmove(buffer_.get(), buffer_.get() + parsed_, filled_ - parsed_);
    auto connection = std::make_shared<Connection<Stream>>(std::move(stream_), std::move(buffer_),
                                                           filled_ - parsed_);
    ConnectHandler handler = std::move(handler_);
    handler(std::unique_ptr<WebSocket>(std::make_unique<Handle<Stream>>(std::move(connection))));
  }

  // Replaces every header value that was sent, and the credential after its scheme (the
  // part after the first blank), wherever the server's words repeat them. Values shorter
  // than kShortest are left: they would hide ordinary words, and are no credential.
  std::string hideSecrets(std::string text) const {
    constexpr std::size_t kShortest = 8;
    for (const std::string& value : secrets_) {
      std::string_view whole = value;
      std::size_t blank = whole.find(' ');
      for (std::string_view secret :
           {whole,
            blank == std::string_view::npos ? std::string_view() : whole.substr(blank + 1)}) {
        secret = base::TrimSpace(secret);
        if (secret.size() < kShortest) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at)) {
          text.replace(at, secret.size(), kHidden);
          at += kHidden.size();
        }
      }
    }
    return text;
  }

  void fail(std::string why) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    resolver_.cancel();
    CloseSocket(lowest(stream_));
    ConnectHandler handler = std::move(handler_);
    asio::post(io_, [handler = std::move(handler), why = std::move(why)]() mutable {
      handler(base::Error(std::move(why)));
    });
  }

  asio::io_context& io_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  Stream stream_;
  UrlParts parts_;
  std::optional<ProxyHop> proxy_;
  std::string connectRequest_;
  std::string request_;
  std::string key_;
  Bounds bounds_;
  Step step_ = Step::kDial;
  unsigned generation_ = 0;           // of the deadline that counts
  std::vector<std::string> secrets_;  // the added headers' values
  ConnectHandler handler_;
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;
  std::size_t parsed_ = 0;
  http::response_parser<http::empty_body> proxyParser_;
  http::response_parser<http::empty_body> parser_;
  bool done_ = false;
};

// Starts an attempt; the canceller holds it only weakly, so a finished attempt is freed.
template <class Stream>
CancelConnect start(const std::shared_ptr<Connecting<Stream>>& attempt) {
  attempt->Start();
  return [weak = std::weak_ptr<Connecting<Stream>>(attempt)] {
    if (auto alive = weak.lock()) alive->Cancel();
  };
}

}  // namespace

CancelConnect ConnectWebSocket(asio::io_context& io, const WebSocketRequest& request,
                               ConnectHandler handler) {
  auto parsed = ParseWebSocketUrl(request.url);
  if (!parsed.ok()) {
    handler(std::move(parsed).error());
    return [] {};
  }
  const bool secure = parsed->secure;
  UrlParts parts = std::move(parsed->parts);
  const std::string host = std::move(parsed->host);

  // The requests' proxy rules and bounds, ws taking the proxy of http and wss that of https.
  const HttpClientOptions environment = ClientOptions(RunSettings());
  auto proxy = proxyHop(request.proxy ? *request.proxy : proxyFor(environment, parts));
  if (!proxy.ok()) {
    handler(std::move(proxy).error());
    return [] {};
  }
  const Bounds bounds{
      request.connectTimeout.value_or(std::chrono::milliseconds(environment.dialTimeoutMs)),
      request.tlsTimeout, request.handshakeTimeout};

  unsigned char nonce[16];
  if (base::Status filled = randomPool().Fill(nonce); !filled.ok()) {
    handler(base::Error("websocket: " + filled.error().message()));
    return [] {};
  }
  std::string key =
      base::Base64(std::string_view(reinterpret_cast<const char*>(nonce), sizeof(nonce)));

  std::string text = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\nOrigin: {}\r\n",
      parts.target, host, key, request.origin);
  for (const auto& [name, value] : request.headers) {
    // A line break in a value would end the header early and start another.
    if (value.find_first_of("\r\n") != std::string::npos) {
      handler(base::Error(fmt::format("websocket: the header {} holds a line break", name)));
      return [] {};
    }
    text += fmt::format("{}: {}\r\n", name, value);
  }
  text += "\r\n";

  if (secure) {
    auto context = tlsContext(PeerVerification());
    if (!context.ok()) {
      handler(std::move(context).error());
      return [] {};
    }
    using Stream = ssl::stream<tcp::socket>;
    return start(std::make_shared<Connecting<Stream>>(
        io, Stream(io, **context), std::move(parts), std::move(*proxy), std::move(text),
        std::move(key), request, bounds, std::move(handler)));
  }
  return start(std::make_shared<Connecting<tcp::socket>>(
      io, tcp::socket(io), std::move(parts), std::move(*proxy), std::move(text), std::move(key),
      request, bounds, std::move(handler)));
}

}  // namespace net
