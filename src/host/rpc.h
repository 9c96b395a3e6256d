// A client of Go's net/rpc: calls travel as a gob-encoded request header and argument,
// answers as a gob-encoded response header and result, on one gob stream per connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/gob.h"

namespace host {

// What every failure of the channel to the host begins with; errors that the host itself
// returns come as the host wrote them.
inline constexpr std::string_view kChannelFailure = "the connection to cf failed: ";

// One connection to a net/rpc server on the local machine. Calls are synchronous and
// numbered from 0, as Go's client numbers them.
class RpcClient {
 public:
  // Connects to 127.0.0.1:<port>. A failure reads as Go's dialer words it, after
  // kChannelFailure: "the connection to cf failed: dial tcp 127.0.0.1:41234: connect:
  // connection refused".
  static base::Result<std::unique_ptr<RpcClient>> Dial(std::string_view port);

  // Takes over a socket that is already connected to a server (it is closed with the
  // client); address names the peer in error texts.
  static std::unique_ptr<RpcClient> Adopt(int fd, std::string address);

  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Calls `method` ("Service.Method") with `arg` of type `arg_type` and returns the
  // result received as `reply_type`. An error that the server returns comes back as an
  // Error with the server's text unchanged, and the connection stays usable. Every other
  // failure begins with kChannelFailure; one to send or receive, or an answer that breaks
  // the protocol, breaks the connection, and every later call fails with "... connection
  // is shut down". A call has no deadline: a core command such as restart may take
  // minutes.
  base::Result<GobValue> Call(std::string_view method, const GobType& arg_type, const GobValue& arg,
                              const GobType& reply_type);

  // Whether the connection can no longer carry calls.
  bool broken() const { return broken_; }

 private:
  class Socket;
  explicit RpcClient(std::unique_ptr<Socket> socket);
  base::Error Break(std::string_view message);
  // Writes the request of call seq_ and counts it.
  base::Status Send(std::string_view method, const GobType& arg_type, const GobValue& arg);

  std::unique_ptr<Socket> socket_;
  GobEncoder encoder_;
  GobDecoder decoder_;
  uint64_t seq_ = 0;
  bool broken_ = false;
};

}  // namespace host
