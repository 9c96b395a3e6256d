// What the tunnel's client and its forwarding both do with a TCP socket: tell its errors in
// the words the trace's readers know, and close it whatever state it is in.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

namespace net {

// An error of a connection in the words of Go's net package, which the trace's readers
// know: "connection refused", "EOF", and "use of closed network connection" for an
// operation ended because its socket was closed.
std::string NetErrorText(const boost::system::error_code& ec);

// Shuts a socket down and closes it, ignoring what a closed one says; harmless twice.
void CloseSocket(boost::asio::ip::tcp::socket& socket);

}  // namespace net
