// Connects a WebSocket on an io_context of the test's own and runs it until the attempt
// ends, for the unit tests of the tunnel's client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"
#include "net/websocket.h"

namespace unit_test {

// The attempt's outcome, or "no answer within 20 s" when it has none by then.
inline base::Result<std::unique_ptr<net::WebSocket>> ConnectWebSocket(
    boost::asio::io_context& io, const net::WebSocketRequest& request) {
  using namespace std::chrono_literals;
  std::optional<base::Result<std::unique_ptr<net::WebSocket>>> made;
  net::ConnectWebSocket(io, request, [&made](auto result) { made.emplace(std::move(result)); });
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !made && std::chrono::steady_clock::now() < deadline;) {
    io.restart();
    io.run_for(10ms);
  }
  if (!made) return base::Error("no answer within 20 s");
  return std::move(*made);
}

}  // namespace unit_test
