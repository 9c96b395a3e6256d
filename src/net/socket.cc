/*
 * Words connection errors for the trace and closes sockets without throwing.
 */
#include "net/socket.h"

#include <boost/asio/error.hpp>

#include "base/text.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string NetErrorText(const boost::system::error_code& ec) {
  // Tested before the system category, to which both codes belong on POSIX and which would word
  // them by errno instead.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "use of closed network connection";
  }
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == boost::system::system_category()) return base::ErrnoText(ec.value());
  return ec.message();
}

void CloseSocket(tcp::socket& socket) {
  boost::system::error_code ignored;
  // A second call ends here.
  if (!socket.is_open()) return;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace net
