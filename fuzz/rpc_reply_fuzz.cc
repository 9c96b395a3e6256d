// The answers of the host's net/rpc server, as the plug-in's client reads them: a response
// header and a body per call, on one gob stream. Whatever the host sends, a call ends in a
// value of the asked type or an error, never costs memory out of proportion, and a broken
// connection stays broken.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz.h"
#include "host/gob.h"
#include "host/rpc.h"

namespace {

struct Types {
  host::GobTypeSet set;
  const host::GobType* lines = nullptr;
  const host::GobType* command = nullptr;
  Types() {
    lines = &set.Slice(host::GobType::String());
    command = &set.Struct("Command", {{"Name", &host::GobType::String()},
                                      {"Alias", &host::GobType::String()},
                                      {"HelpText", &host::GobType::String()}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Types types;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  // The host's side: everything it will ever answer, then the end of its stream. The
  // buffer must hold the whole input, as nobody reads while it is written.
  int room = 4 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  for (size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  std::unique_ptr<host::RpcClient> client = host::RpcClient::Adopt(fds[0], "host");
  const host::GobType* replies[] = {&host::GobType::Bool(), types.lines, types.command,
                                    &host::GobType::Bool()};
  bool broken = false;
  for (const host::GobType* reply : replies) {
    auto answer =
        client->Call("CliRpcCmd.CallCoreCommand", *types.lines,
                     host::GobValue::Slice({host::GobValue::String("oauth-token")}), *reply);
    if (broken) {
      FUZZ_CHECK(!answer.ok() && answer.error().message() ==
                                     std::string(host::kChannelFailure) + "connection is shut down",
                 "a broken connection carried a call");
    }
    if (answer.ok()) {
      FUZZ_CHECK(answer->Footprint() <= host::GobDecoder::kFootprintPerByte * size,
                 std::to_string(size) + " bytes built " + std::to_string(answer->Footprint()));
    }
    broken = client->broken();
  }
  ::close(fds[1]);
  return 0;
}
