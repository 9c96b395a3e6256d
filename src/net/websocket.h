// A WebSocket client (version 13) on an Asio event loop, made for carrying one byte stream
// each way: every chunk goes out as one final, masked text frame with its bytes as they
// are (the frames of one send in one gathered write), and the payload of every data frame
// that comes in (text, binary or continuation) is handed on as it arrives, valid UTF-8 or
// not, all that one read brought at once when the reader asks for that. The handshake's HTTP is
// read by Beast; the frames are ours (net/websocket_frame.h), because a text frame of arbitrary
// bytes is exactly what the tunnel carries and general WebSocket libraries reject it.
//
// Everything here runs on the thread that runs the io_context; nothing is locked.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/http_transport.h"
#include "net/socket.h"
#include "net/websocket_frame.h"

namespace net {

// An open client WebSocket. Owned by one user at a time; closing it (or destroying it)
// sends a close frame with status 1000 after the frames already queued, and closes the
// connection once the server has answered with its close and ended its stream, or after
// kCloseWait: so nothing that either side sent is thrown away by a reset.
//
// Memory stays bounded whatever the server sends: at most one pong waits to be written
// (only the latest ping is answered, as RFC 6455 allows), and while it waits behind a
// write that the server does not take, nothing more is read from the server.
class WebSocket {
 public:
  // Room that SendText needs before its data, for the frame's header.
  static constexpr std::size_t kHeadroom = kMaxFrameHeader;

  using SendHandler = std::function<void(const ErrorCode&)>;
  // The payload stays valid until the next read (ReadData or ReadPayloads).
  using ReadHandler = std::function<void(const ErrorCode&, std::string_view payload)>;
  // The payloads, in order and none empty, stay valid until the next read.
  using PayloadsHandler =
      std::function<void(const ErrorCode&, std::span<const std::string_view> payloads)>;

  // One frame of SendTexts: its payload, with kHeadroom bytes before it for the header.
  struct TextFrame {
    char* data = nullptr;
    std::size_t size = 0;
  };

  virtual ~WebSocket() = default;

  // Sends every frame as one final text frame, each with a mask of its own, in order and
  // in one gathered write (a socket takes them in one system call, as far as its buffer
  // allows); the handler runs once all are written. The kHeadroom bytes before each
  // frame's data belong to the call until then, and the data is masked in place. One send
  // at a time.
  virtual void SendTexts(std::span<const TextFrame> frames, SendHandler handler) = 0;
  // Sends data[0, size) as one final text frame, as SendTexts does.
  // NOLINTNEXTLINE(readability-non-const-parameter): the frame's data is masked in place
  void SendText(char* data, std::size_t size, SendHandler handler) {
    const TextFrame frame{data, size};
    SendTexts(std::span<const TextFrame>(&frame, 1), std::move(handler));
  }
  // Hands on the next payload bytes of the server's data frames, answering pings on the
  // way. Ends with boost::asio::error::eof when the server sent a close frame, with
  // FrameError::kNoCloseFrame when it ended the connection without one. Data frames keep
  // coming after Close until the server's close frame. The handler may run before
  // ReadData returns. One read at a time.
  virtual void ReadData(ReadHandler handler) = 0;
  // As ReadData, but hands on the payloads of every data frame that the input holds (what
  // one read of the socket brought, with what was left of the last one), at least one, so
  // that they can go on in one gathered write. Waits for no more than the first.
  virtual void ReadPayloads(PayloadsHandler handler) = 0;
  // Sends a close frame with status 1000 after what is queued, unless one was sent; no
  // data is sent after it. The connection is closed when the server has sent its close
  // frame and ended its stream (read by the owner's ReadData, or here once the owner has
  // let go), or after kCloseWait at the latest; operations still pending then end with an
  // error. Harmless when already closed.
  virtual void Close() = 0;
  // The status of the server's close frame, when one came with a status.
  virtual std::optional<std::uint16_t> ServerCloseCode() const = 0;
  // The bytes of frames queued and not yet written (the one being written included).
  virtual std::size_t Backlog() const = 0;
};

// How long a closing connection waits for the server's close frame and end of stream.
inline constexpr std::chrono::seconds kCloseWait{5};

// What the opening handshake sends.
struct WebSocketRequest {
  std::string url;     // "ws://host[:port]/path" or "wss://host[:port]/path"
  std::string origin;  // the Origin header
  // Added as given. A server may echo them, so their values (and the part of a value
  // after its first blank, a token's credential) are replaced in errors by "[PRIVATE DATA
  // HIDDEN]"; values under 8 bytes are too short to tell from ordinary words and stay.
  std::vector<std::pair<std::string, std::string>> headers;
  // The bounds of the steps, each with an error of its own; zero: none.
  //  - The name lookup and the TCP connection (to the proxy, when there is one) together:
  //    "dial tcp <host:port>: i/o timeout", after "proxyconnect tcp: " for a proxy.
  //    nullopt: CF_DIAL_TIMEOUT's bound, as the requests have it (net/settings.h).
  //  - The proxy's CONNECT and the TLS handshake together: "proxyconnect tcp: the proxy
  //    <host:port> did not answer the CONNECT within ...", "tls: the agent did not complete
  //    the TLS handshake within ...".
  //  - The upgrade's reply: "websocket: the agent did not answer the WebSocket handshake
  //    within ...".
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::chrono::milliseconds tlsTimeout{kTlsHandshakeTimeoutMs};
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(30)};
  // The proxy that the connection goes through, "http://[user[:password]@]host[:port]"
  // (asked for a tunnel with CONNECT, with Basic credentials from the user information; the
  // headers above go only inside the tunnel), or "" for none. nullopt: the one that the
  // requests' rules (net/proxy.h) choose from the environment for the URL, ws as http and
  // wss as https: loopback hosts and localhost go direct.
  std::optional<std::string> proxy;
};

using ConnectHandler = std::function<void(base::Result<std::unique_ptr<WebSocket>>)>;
// Ends an attempt that is still under way: its handler runs with an error. Harmless
// after the handler has run.
using CancelConnect = std::function<void()>;

// Resolves, connects (through the proxy, if any), shakes hands over TLS for "wss"
// (certificate and host name checked against the roots that the HTTP requests trust,
// unless PeerVerification() is off at the call) and performs the opening handshake.
// The handler runs on io with the open connection or the reason; for a bad URL or proxy,
// before Connect returns. A proxy that refuses the tunnel fails the attempt:
// "proxyconnect tcp: the proxy <host:port> refused the tunnel: 403 Forbidden".
CancelConnect ConnectWebSocket(boost::asio::io_context& io, const WebSocketRequest& request,
                               ConnectHandler handler);

}  // namespace net
