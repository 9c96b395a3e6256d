// The pure part of the WebSocket client (version 13): reading a server's frames, writing
// the header of a client's frame and masking its payload, and checking the reply to the
// opening handshake. No I/O and no Asio, so that it can be checked and fuzzed on its own
// (fuzz/websocket_frame_fuzz.cc); the connection (net/websocket.h) drives it.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

using ErrorCode = boost::system::error_code;

// The opcodes of RFC 6455.
inline constexpr std::uint8_t kOpContinuation = 0x0;
inline constexpr std::uint8_t kOpText = 0x1;
inline constexpr std::uint8_t kOpBinary = 0x2;
inline constexpr std::uint8_t kOpClose = 0x8;
inline constexpr std::uint8_t kOpPing = 0x9;
inline constexpr std::uint8_t kOpPong = 0xA;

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
  kNoRandomBytes,    // the system gave no random bytes for a mask (not the parser's)
};
const boost::system::error_category& WebSocketCategory();
ErrorCode MakeErrorCode(FrameError error);

// Reads the frames of a server's byte stream, one event at a time.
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

// XORs data[0, size) with the mask in place, as a client's frame carries its payload.
void MaskInPlace(unsigned char* data, std::size_t size, const unsigned char (&mask)[4]);

}  // namespace net
