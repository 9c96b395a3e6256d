// A WebSocket client (version 13) on an Asio event loop, made for carrying one byte stream
// each way: every chunk goes out as one final, masked text frame with its bytes as they
// are, and the payload of every data frame that comes in (text, binary or continuation) is
// handed on as it arrives, valid UTF-8 or not. The handshake's HTTP is read by Beast; the
// frames are ours, because a text frame of arbitrary bytes is exactly what the tunnel
// carries and general WebSocket libraries reject it.
//
// Everything here runs on the thread that runs the io_context; nothing is locked.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace util {

using ErrorCode = boost::system::error_code;

// How a server's frames broke the protocol; their category is WebSocketCategory().
enum class FrameError {
  kMasked = 1,       // a server's frame must not be masked
  kReservedBits,     // no extension was agreed, so RSV1-3 must be 0
  kUnknownOpcode,    // opcodes 3-7 and 11-15
  kBadControlFrame,  // a control frame over 125 bytes or fragmented
  kBadLength,        // a 64-bit length with its highest bit set
  kBadContinuation,  // a continuation without a message, or a message inside one
  kBadClosePayload,  // a close frame with a 1-byte payload
  kNoCloseFrame,     // the connection ended without a close frame (not the parser's)
};
const boost::system::error_category& WebSocketCategory();
ErrorCode MakeErrorCode(FrameError error);

// An error of a connection in the words of Go's net package, which the trace's readers
// know: "connection refused", "EOF", and "use of closed network connection" for an
// operation ended because its socket was closed.
std::string NetErrorText(const ErrorCode& ec);

// Shuts a socket down and closes it, ignoring what a closed one says; harmless twice.
void CloseSocket(boost::asio::ip::tcp::socket& socket);

// Reads the frames of a server's byte stream, one event at a time. Pure: no I/O, so that
// it can be checked and fuzzed on its own.
class FrameParser {
 public:
  enum class Kind {
    kNeedMore,  // the input holds no whole event yet: give it more bytes
    kData,      // payload bytes of a data frame (text, binary or continuation)
    kPing,      // a whole ping; payload is what the pong must carry
    kPong,      // a whole pong
    kClose,     // a whole close frame; closeCode when it carried one
    kError,     // the stream breaks the protocol; error says how; nothing more is read
  };
  struct Event {
    Kind kind = Kind::kNeedMore;
    std::size_t consumed = 0;  // bytes of the input that this event used up
    std::string_view payload;  // within the input
    std::optional<std::uint16_t> closeCode;
    ErrorCode error;  // for kError
  };

  // The next event from input, the bytes not yet consumed. Data payloads come in pieces
  // of whatever the input holds; control frames only whole (their header and at most 125
  // payload bytes, so an input of 131 bytes always makes progress).
  Event Next(std::string_view input);

 private:
  std::uint64_t dataLeft_ = 0;  // payload bytes of the current data frame still to come
  bool inMessage_ = false;      // a fragmented data message is open
  bool failed_ = false;
};

// Writes the header of a final, masked client frame with this opcode and payload length
// into the end of out (at most kMaxFrameHeader bytes, ending right before the payload);
// returns the header's length.
inline constexpr std::size_t kMaxFrameHeader = 14;
std::size_t WriteClientFrameHeader(unsigned char* out, std::uint8_t opcode, std::uint64_t length,
                                   const unsigned char (&mask)[4]);

// The opening handshake's check of a reply, apart from the I/O: status 101, "Upgrade:
// websocket", "Connection" naming upgrade, the accept value made from key, and no
// extension or subprotocol. Empty when the reply completes the handshake, or why not.
// The server's words go into the reason only as values in quotes with every byte outside
// printable ASCII escaped, and its reason phrase not at all (the status code's usual
// reason stands for it): a server may echo what it was sent.
struct HandshakeReply {
  int status = 0;
  std::string reason;
  std::string upgrade, connection, accept, extensions, protocol;
};
std::string CheckHandshakeReply(const HandshakeReply& reply, std::string_view key);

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
  // The payload stays valid until the next ReadData.
  using ReadHandler = std::function<void(const ErrorCode&, std::string_view payload)>;

  virtual ~WebSocket() = default;

  // Sends data[0, size) as one final text frame. The kHeadroom bytes before data belong to
  // the call until the handler runs, and data is masked in place. One send at a time.
  virtual void SendText(char* data, std::size_t size, SendHandler handler) = 0;
  // Hands on the next payload bytes of the server's data frames, answering pings on the
  // way. Ends with boost::asio::error::eof when the server sent a close frame, with
  // FrameError::kNoCloseFrame when it ended the connection without one. Data frames keep
  // coming after Close until the server's close frame. The handler may run before
  // ReadData returns. One read at a time.
  virtual void ReadData(ReadHandler handler) = 0;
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
  // The name lookup and the TCP connection together ("dial tcp <host:port>: i/o
  // timeout"), then the TLS handshake and the upgrade's reply together ("... did not
  // complete the TLS handshake within ...", "... did not answer the WebSocket handshake
  // within ...").
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(30)};
};

using ConnectHandler = std::function<void(Result<std::unique_ptr<WebSocket>>)>;
// Ends an attempt that is still under way: its handler runs with an error. Harmless
// after the handler has run.
using CancelConnect = std::function<void()>;

// Resolves, connects, shakes hands over TLS for "wss" (certificate and host name checked
// against the roots that the HTTP requests trust) and performs the opening handshake.
// The handler runs on io with the open connection or the reason; for a bad URL, before
// Connect returns.
CancelConnect ConnectWebSocket(boost::asio::io_context& io, const WebSocketRequest& request,
                               ConnectHandler handler);

}  // namespace util
