// Go's side of the targets that check what we write (archives, upload forms) against Go's
// own readers: one `zipcheck serve` process, started by LLVMFuzzerInitialize and asked
// over pipes for every input (a process per input would cost more than the question). Its
// path comes from TARNWICK_ZIPCHECK (CMake sets it on the tests); without it, from
// <build>/go-bin/zipcheck beside the folder of this program. The requests and replies are
// described in sandbox/src/sandbox/cmd/zipcheck/serve.go.
//
// Should the checker be missing or end, the target says so and aborts: no input can be
// checked without it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz.h"

extern char** environ;

namespace fuzz {

class GoChecker {
 public:
  // Starts the checker and makes sure that it answers. Call once, from
  // LLVMFuzzerInitialize.
  static void Start() {
    State& s = state();
    if (const char* path = std::getenv("TARNWICK_ZIPCHECK"); path != nullptr && *path != '\0') {
      s.path = path;
    } else {
      std::string self(4096, '\0');
      const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
      self.resize(n > 0 ? static_cast<size_t>(n) : 0);
      s.path = self.substr(0, self.rfind('/') + 1) + "../go-bin/zipcheck";
    }
    if (::access(s.path.c_str(), X_OK) != 0) {
      std::fprintf(stderr,
                   "cannot run the Go checker %s: %s\n"
                   "Build zipcheck (cmake --build <build> --target zipcheck) or set "
                   "TARNWICK_ZIPCHECK to its path.\n",
                   s.path.c_str(), std::strerror(errno));
      std::abort();
    }
    ::signal(SIGPIPE, SIG_IGN);  // a checker that is gone makes write fail instead
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      std::abort();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string arg0 = s.path, arg1 = "serve";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    const int rc = ::posix_spawn(&s.pid, s.path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      std::fprintf(stderr, "cannot start the Go checker %s: %s\n", s.path.c_str(),
                   std::strerror(rc));
      std::abort();
    }
    s.to = in[1];
    s.from = out[0];
    std::atexit([] {
      State& st = state();
      ::close(st.to);  // the checker ends at the end of its input
      ::close(st.from);
      int status = 0;
      ::waitpid(st.pid, &status, 0);
    });
    Ask('Z', {});  // an empty archive: refused, but answered
  }

  // Sends one request and returns the payload of its reply.
  static std::string Ask(char kind, std::string_view payload) {
    State& s = state();
    std::string request(1, kind);
    AppendLength(request, payload.size());
    request += payload;
    for (std::string_view left = request; !left.empty();) {
      const ssize_t n = ::write(s.to, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Gone("cannot send it a request");
      left.remove_prefix(static_cast<size_t>(n));
    }
    std::string head = ReadExactly(4);
    uint64_t size = 0;
    for (int i = 3; i >= 0; --i)
      size = size << 8 | static_cast<unsigned char>(head[static_cast<size_t>(i)]);
    return ReadExactly(size);
  }

  static void AppendLength(std::string& out, size_t size) {
    for (int i = 0; i < 4; ++i)
      out += static_cast<char>((size >> (8 * i)) & 0xFF);
  }

 private:
  struct State {
    std::string path;
    pid_t pid = -1;
    int to = -1;
    int from = -1;
  };

  static State& state() {
    static State s;
    return s;
  }

  static std::string ReadExactly(uint64_t size) {
    std::string out(size, '\0');
    for (size_t got = 0; got < out.size();) {
      const ssize_t n = ::read(state().from, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Gone("its reply ended early");
      got += static_cast<size_t>(n);
    }
    return out;
  }

  [[noreturn]] static void Gone(const char* what) {
    State& s = state();
    int status = 0;
    std::string how = "it is still running";
    if (::waitpid(s.pid, &status, 0) == s.pid) {
      how = WIFEXITED(status)     ? "it exited with status " + std::to_string(WEXITSTATUS(status))
            : WIFSIGNALED(status) ? "it was ended by signal " + std::to_string(WTERMSIG(status))
                                  : how;
    }
    std::fprintf(stderr, "the Go checker %s is gone (%s; %s): nothing can be checked\n",
                 s.path.c_str(), what, how.c_str());
    std::abort();
  }
};

// Takes a reply apart: numbers of 8 bytes and strings of a 4-byte length, little-endian.
// A reply that does not hold what is asked of it is a broken checker: it aborts.
class Reply {
 public:
  explicit Reply(std::string data) : data_(std::move(data)), rest_(data_) {}

  uint64_t Number() {
    Need(8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
      v = v << 8 | static_cast<unsigned char>(rest_[static_cast<size_t>(i)]);
    rest_.remove_prefix(8);
    return v;
  }
  bool Flag() { return Number() != 0; }

  std::string String() {
    Need(4);
    uint64_t size = 0;
    for (int i = 3; i >= 0; --i)
      size = size << 8 | static_cast<unsigned char>(rest_[static_cast<size_t>(i)]);
    rest_.remove_prefix(4);
    Need(size);
    std::string out(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return out;
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  void Need(uint64_t size) const {
    if (rest_.size() < size) {
      std::fprintf(stderr, "the Go checker's reply is cut short\n");
      std::abort();
    }
  }

  std::string data_;
  std::string_view rest_;
};

// Bytes as C would write them, cut after `most` of them, for messages.
inline std::string Quoted(std::string_view bytes, size_t most = 60) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out += bytes.size() > most ? "\"... (" + std::to_string(bytes.size()) + " bytes)" : "\"";
  return out;
}

}  // namespace fuzz
