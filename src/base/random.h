// Random bytes from the kernel, for what must not be guessed: the WebSocket handshake's key
// and the masks of its frames, the boundaries of multipart forms.
#pragma once

#include <span>

#include "base/result.h"

namespace base {

// Fills out with random bytes from getrandom(2), reading on after a short read or a signal.
// Any other failure is returned, not retried: a kernel without getrandom (ENOSYS) or a
// seccomp filter that refuses it (EPERM) would refuse it for ever. The error reads
// "cannot read random bytes: <reason>".
Status RandomBytes(std::span<unsigned char> out);

}  // namespace base
