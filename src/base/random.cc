/*
 * Fills the caller's buffer by repeated getrandom calls, counting the bytes already stored so that
 * each call asks only for the rest; an empty buffer succeeds without a call.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "base/text.h"

namespace base {

Status RandomBytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return Error("cannot read random bytes: " +
                 (n < 0 ? ErrnoText(errno) : std::string("the kernel gave none")));
  }
  return {};
}

}  // namespace base
