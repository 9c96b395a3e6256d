#include "host/rpc.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace host {
namespace {

constexpr size_t kRequestRoom = 4096;

// request and response point at types obtained from set, so the one instance is built in place and
// never copied.
struct RpcTypes {
  GobTypeSet set;
  const GobType* request = nullptr;
  const GobType* response = nullptr;

  RpcTypes() {
    request =
        &set.Struct("Request", {{"ServiceMethod", &GobType::String()}, {"Seq", &GobType::Uint()}});
    response = &set.Struct("Response", {{"ServiceMethod", &GobType::String()},
                                        {"Seq", &GobType::Uint()},
                                        {"Error", &GobType::String()}});
  }
};

const RpcTypes& Types() {
  static const RpcTypes types;
  return types;
}

// A failure of the channel itself, as opposed to an error that the host returns: the
// prefix tells the user that the connection to cf failed.
base::Error channelError(std::string_view message) {
  return base::Error(fmt::format("{}{}", kChannelFailure, message));
}

}  // namespace

class RpcClient::Socket final : public GobSource {
 public:
  Socket(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  ~Socket() override { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A result of 0 means that the peer has closed its side. A signal that interrupts the wait only
  // starts it again.
  base::Result<size_t> Read(char* data, size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR)
        return base::Error(fmt::format("read tcp {}: {}", address_, base::ErrnoText(errno)));
    }
  }

  base::Status Write(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: a peer that went away is an error value, not a SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return base::Error(fmt::format("write tcp {}: {}", address_, base::ErrnoText(errno)));
      // send may accept only part of the data: when it takes 60 of 100 bytes, the next round
      // offers the remaining 40.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  std::string address_;
};

base::Result<std::unique_ptr<RpcClient>> RpcClient::Dial(std::string_view port) {
  // Go's rules for the port: decimal digits up to 65535; the empty port is port 0.
  std::optional<std::uint16_t> number = port.empty() ? 0 : base::ParsePort(port);
  // Text that is not a number and a number out of range get different errors: "http" is an unknown
  // port, while "70000" is all digits but above 65535 and so an invalid one.
  if (!number && !base::AllDigits(port)) {
    return channelError(fmt::format("dial tcp: address tcp/{}: unknown port", port));
  }
  if (!number) return channelError(fmt::format("dial tcp: address {}: invalid port", port));
  std::string address = fmt::format("127.0.0.1:{}", port);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return channelError(fmt::format("dial tcp {}: socket: {}", address, base::ErrnoText(errno)));
  // The Socket owns the descriptor before connect is tried, so the error return below closes it
  // too.
  auto socket = std::make_unique<Socket>(fd, address);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*number);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = 0;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0)
    return channelError(fmt::format("dial tcp {}: connect: {}", address, base::ErrnoText(errno)));
  return std::unique_ptr<RpcClient>(new RpcClient(std::move(socket)));
}

std::unique_ptr<RpcClient> RpcClient::Adopt(int fd, std::string address) {
  return std::unique_ptr<RpcClient>(
      new RpcClient(std::make_unique<Socket>(fd, std::move(address))));
}

// decoder_ keeps reading from the Socket, so socket_ must stay declared before decoder_: members
// are initialised in the order of declaration and destroyed in reverse.
RpcClient::RpcClient(std::unique_ptr<Socket> socket)
    : socket_(std::move(socket)), decoder_(*socket_) {}

// Defined here because the header only declares Socket, and unique_ptr needs the complete type to
// delete it.
RpcClient::~RpcClient() = default;

// Nothing sets broken_ back to false, so a broken client has to be replaced by a new one.
base::Error RpcClient::Break(std::string_view message) {
  broken_ = true;
  return channelError(message);
}

base::Status RpcClient::Send(std::string_view method, const GobType& arg_type,
                             const GobValue& arg) {
  // Encode both parts on a copy, so that a value that does not fit its type leaves the
  // stream's record of sent definitions as it was; both go out in one write.
  GobEncoder encoder = encoder_;
  std::string request;
  // Room for the largest request at once (the metadata, about 2 KiB), so that the buffer
  // does not grow by copies that leave the freed smaller ones behind on the heap.
  request.reserve(kRequestRoom);
  if (auto s = encoder.Encode(
          *Types().request,
          GobValue::Struct(GobFields({{"ServiceMethod", GobValue::String(std::string(method))},
                                      {"Seq", GobValue::Uint(seq_)}})),
          request);
      !s) {
    return channelError(s.error().message());
  }
  if (auto s = encoder.Encode(arg_type, arg, request); !s) return channelError(s.error().message());
  if (auto s = socket_->Write(request); !s) return Break(s.error().message());
  encoder_ = std::move(encoder);
  ++seq_;
  return {};
}

base::Result<GobValue> RpcClient::Call(std::string_view method, const GobType& arg_type,
                                       const GobValue& arg, const GobType& reply_type) {
  if (broken_) return channelError("connection is shut down");
  const uint64_t seq = seq_;
  // The request's buffer is gone before the answer's is made.
  TRY(Send(method, arg_type, arg));

  auto response = decoder_.Decode(*Types().response);
  if (!response) {
    const std::string& message = response.error().message();
    return Break(message == "EOF" ? "unexpected EOF" : message);
  }
  const GobValue* got = response->Find("Seq");
  if ((got == nullptr ? 0 : got->AsUint()) != seq) {
    return Break(fmt::format("rpc: answer to call {} where call {} was pending",
                             got == nullptr ? 0 : got->AsUint(), seq));
  }
  if (const GobValue* error = response->Find("Error");
      error != nullptr && !error->AsString().empty()) {
    // The server sends an empty struct in place of the result; read past it.
    if (auto s = decoder_.Skip(); !s) return Break("reading error body: " + s.error().message());
    return base::Error(error->AsString());
  }
  auto reply = decoder_.Decode(reply_type);
  if (!reply) {
    std::string message = "reading body " + reply.error().message();
    if (decoder_.failed()) return Break(message);
    return channelError(message);
  }
  return std::move(*reply);
}

}  // namespace host
