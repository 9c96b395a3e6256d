// The local tunnel: a listener on 127.0.0.1 whose every connection is joined, byte for
// byte and both ways, to the container agent's tunnel endpoint over a WebSocket.
//
// Everything runs on one event loop on the run's thread: the listener, the attempts to
// make a tunnel (with their 2-second waits as timers) and every forwarding. Each accepted
// connection runs its own attempts while the listener goes on accepting, so an agent that
// leaves one handshake unanswered delays that connection only. Name lookups of a route
// run on Asio's resolver thread, the one other thread. Every trace line goes through
// trace::Sanitize.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "action/action.h"
#include "base/result.h"
#include "net/websocket.h"

namespace action {

// One tunnel made for one local connection.
struct TunnelConnection {
  std::unique_ptr<net::WebSocket> Connection;  // open; its owner closes it
  std::string Id;                              // the action's metaData.Id
  std::string Url;  // net::TunnelBaseUrl of the route: "wss://<route>:443", "ws://<route>"
};

// Joins a local connection and a tunnel until one direction ends, then closes both: every
// chunk read from localConn (at most 32768 bytes) goes out as one text frame, the payload
// of every data frame of remoteConn is written to localConn. done runs once, as soon as
// the first direction has ended. Closing loses nothing already read: the close frame
// (1000) follows the last data frame, the agent's data up to its close frame still reaches
// localConn, and localConn is shut down for writing and drained (a few seconds at most)
// before it closes, so that no reset throws away bytes queued in the kernel. A local
// half-close ends the tunnel like a close: WebSocket has no half-close. Runs on
// localConn's loop and returns at once. Why a direction ended, when not by an orderly
// end, goes to the trace log.
void forwardIO(boost::asio::ip::tcp::socket localConn, std::unique_ptr<net::WebSocket> remoteConn,
               std::function<void()> done = {});

// The listener's port when the options name none.
inline constexpr std::uint16_t kDefaultLocalPort = 7777;

class TunnelAction final : public Action, public Validator {
 public:
  TunnelAction(ActionMetadata metaData, ActionParams params, std::ostream& out);
  ~TunnelAction() override;

  base::Status Validate() override { return {}; }

  // Prints the heading, runs the dev-mode gate, listens on 127.0.0.1 and the "localport"
  // option (an integer; 7777 otherwise), and forwards every connection until accepting
  // fails: each gets up to 6 attempts 2 seconds apart, of its own, and is closed at once
  // when none makes a tunnel. Returns the accept's error; a refused gate returns success.
  base::Status Do() override;

  // Makes one tunnel on a loop of its own and waits for it. Errors: "The action ID must not
  // be an empty string or the action args must be set" without params.Id or Args; the
  // connection's or the handshake's.
  base::Result<TunnelConnection> CreateTunnel();

  // The same on the given loop, without waiting: done runs on io. The result ends the
  // attempt early (done then runs with an error).
  net::CancelConnect CreateTunnel(boost::asio::io_context& io,
                                  std::function<void(base::Result<TunnelConnection>)> done);

  // Ends Do from any thread, as if accepting had failed ("use of closed network
  // connection"). For the tests, and for a caller that embeds the tunnel.
  void Stop();

 private:
  class Loop;

  ActionMetadata metaData_;
  ActionParams params_;
  std::ostream& out_;
  std::unique_ptr<Loop> loop_;
  std::atomic<bool> stopRequested_{false};
};

}  // namespace action
