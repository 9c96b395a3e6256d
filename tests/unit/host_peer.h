// Runs the Go side of the host module's interop tests (gobpeer, built from the sandbox)
// and builds gob streams by hand.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/gob.h"

extern char** environ;

namespace host_test {

struct PeerRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A child process with its three standard streams on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
    std::array<int, 2> in{}, out{}, err{};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
        ::pipe2(err.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_storage{GOBPEER_BINARY};
    for (const std::string& a : args)
      argv_storage.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : argv_storage)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, GOBPEER_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " GOBPEER_BINARY);
  }

  ~Child() {
    CloseStdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
    if (pid_ > 0) Wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Reads standard output up to the first newline (at most 5 seconds).
  std::string ReadLine() {
    std::string line;
    char c = 0;
    pollfd p{stdout_, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(stdout_, &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  }

  // Writes `input`, closes standard input and collects both outputs until the child ends.
  PeerRun Communicate(std::string_view input) {
    PeerRun run;
    if (input.empty()) CloseStdin();
    while (stdout_ >= 0 || stderr_ >= 0) {
      std::vector<pollfd> fds;
      if (stdin_ >= 0) fds.push_back({stdin_, POLLOUT, 0});
      if (stdout_ >= 0) fds.push_back({stdout_, POLLIN, 0});
      if (stderr_ >= 0) fds.push_back({stderr_, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 30000) <= 0) break;
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == stdin_) {
          ssize_t n = ::write(stdin_, input.data(), input.size());
          if (n > 0) input.remove_prefix(static_cast<size_t>(n));
          if (n < 0 || input.empty()) CloseStdin();
          continue;
        }
        std::array<char, 4096> buf{};
        ssize_t n = ::read(p.fd, buf.data(), buf.size());
        std::string& sink = p.fd == stdout_ ? run.out : run.err;
        if (n > 0) {
          sink.append(buf.data(), static_cast<size_t>(n));
        } else {
          ::close(p.fd);
          (p.fd == stdout_ ? stdout_ : stderr_) = -1;
        }
      }
    }
    CloseStdin();
    run.status = Wait();
    return run;
  }

 private:
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
};

// Runs `gobpeer args...` with `input` on standard input.
inline PeerRun RunPeer(const std::vector<std::string>& args, std::string_view input = {}) {
  Child child(args);
  return child.Communicate(input);
}

// `gobpeer serve`: Go's net/rpc serving the host's plug-in service for the life of this
// object.
class PeerServer {
 public:
  explicit PeerServer(const std::vector<std::string>& flags = {}) : child_(WithServe(flags)) {
    port_ = child_.ReadLine();
  }
  const std::string& port() const { return port_; }

 private:
  static std::vector<std::string> WithServe(const std::vector<std::string>& flags) {
    std::vector<std::string> args{"serve"};
    for (const std::string& f : flags)
      args.push_back(f);
    return args;
  }
  Child child_;
  std::string port_;
};

// A TCP socket bound to a free port of 127.0.0.1. Unless it listens, connections to the
// port are refused.
class LocalPort {
 public:
  explicit LocalPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    auto* raw = reinterpret_cast<sockaddr*>(&addr);
    if (fd_ < 0 || ::bind(fd_, raw, size) != 0 || ::getsockname(fd_, raw, &size) != 0 ||
        (listen && ::listen(fd_, 8) != 0)) {
      throw std::runtime_error("cannot open a local port");
    }
    port_ = std::to_string(ntohs(addr.sin_port));
  }
  ~LocalPort() { Close(); }
  LocalPort(const LocalPort&) = delete;
  LocalPort& operator=(const LocalPort&) = delete;

  const std::string& port() const { return port_; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string port_;
};

// Builds gob bytes by hand, for streams that no encoder would produce.
struct Bytes {
  std::string s;

  Bytes& U(uint64_t v) {
    if (v < 0x80) {
      s += static_cast<char>(v);
      return *this;
    }
    std::string be;
    for (; v != 0; v >>= 8)
      be.insert(be.begin(), static_cast<char>(v & 0xff));
    s += static_cast<char>(256 - be.size());
    s += be;
    return *this;
  }
  Bytes& I(int64_t i) {
    auto u = static_cast<uint64_t>(i);
    return U(i < 0 ? (~u << 1) | 1 : u << 1);
  }
  Bytes& Raw(std::string_view raw) {
    s += raw;
    return *this;
  }
  Bytes& Str(std::string_view text) { return U(text.size()).Raw(text); }
  // Frames the bytes so far as one message.
  Bytes Message() const { return Bytes{}.U(s.size()).Raw(s); }
};

// A definition of a slice type: wireType{SliceT: {CommonType: {}, Elem: elem}}.
inline Bytes SliceDef(int64_t id, int64_t elem) {
  return Bytes{}.I(-id).U(2).U(1).U(0).U(1).I(elem).U(0).U(0).Message();
}

// A definition of an array type.
inline Bytes ArrayDef(int64_t id, int64_t elem, int64_t length) {
  return Bytes{}.I(-id).U(1).U(1).U(0).U(1).I(elem).U(1).I(length).U(0).U(0).Message();
}

// A definition of a map type.
inline Bytes MapDef(int64_t id, int64_t key, int64_t elem) {
  return Bytes{}.I(-id).U(4).U(1).U(0).U(1).I(key).U(1).I(elem).U(0).U(0).Message();
}

// A definition of a struct type with the given fields (name, type id).
inline Bytes StructDef(int64_t id, const std::vector<std::pair<std::string, int64_t>>& fields) {
  Bytes b;
  b.I(-id).U(3).U(1).U(0).U(1).U(fields.size());
  for (const auto& [name, type] : fields)
    b.U(1).Str(name).U(1).I(type).U(0);
  return b.U(0).U(0).Message();
}

// A slice of `count` structs whose one field has a `name_size`-byte name, each value
// setting the field: three bytes a value on the wire, however long the name. Ids
// `slice_id` ([]Item) and `slice_id + 1` (Item).
inline std::string RepeatedLongField(int64_t slice_id, size_t name_size, size_t count) {
  Bytes value;
  value.I(slice_id).U(0).U(count);
  for (size_t i = 0; i < count; ++i)
    value.U(1).U(1).U(0);  // field 0 := true, end of struct
  return SliceDef(slice_id, slice_id + 1).s +
         StructDef(slice_id + 1, {{std::string(name_size, 'N'), 1}}).s + value.Message().s;
}

// Watches what this thread allocates through operator new while the meter runs: when the
// bytes allocated under it and not yet freed would pass `cap`, the allocation throws
// std::bad_alloc (once) and exceeded() becomes true, so that a runaway fails its test
// instead of exhausting the machine. The counting operator new lives in host_gob_test.cc.
class AllocationMeter {
 public:
  explicit AllocationMeter(size_t cap) : cap_(cap), outer_(current_) { current_ = this; }
  ~AllocationMeter() { current_ = outer_; }
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  bool exceeded() const { return exceeded_; }

  // For operator new: counts a block and returns the tag to keep with it (0: not
  // counted), or throws past the cap.
  static uint64_t Allocated(size_t size) {
    AllocationMeter* m = current_;
    if (m == nullptr || m->exceeded_) return 0;
    if (size > m->cap_ - m->live_) {
      m->exceeded_ = true;
      throw std::bad_alloc();
    }
    m->live_ += size;
    return m->id_;
  }
  // For operator delete: uncounts a block with the running meter's tag.
  static void Freed(size_t size, uint64_t tag) {
    AllocationMeter* m = current_;
    if (m != nullptr && tag == m->id_) m->live_ -= size;
  }

 private:
  static inline thread_local AllocationMeter* current_ = nullptr;
  static inline thread_local uint64_t last_id_ = 0;
  size_t cap_;
  AllocationMeter* outer_;
  uint64_t id_ = ++last_id_;
  size_t live_ = 0;
  bool exceeded_ = false;
};

// The value with only non-zero struct fields, as gob transmits it; comparing canonical
// forms makes "absent" and "zero" the same.
inline host::GobValue Canonical(const host::GobValue& v) {
  using host::GobKind;
  using host::GobValue;
  switch (v.kind()) {
    case GobKind::kSlice:
    case GobKind::kArray: {
      std::vector<GobValue> items;
      for (const GobValue& item : v.items())
        items.push_back(Canonical(item));
      return v.kind() == GobKind::kSlice ? GobValue::Slice(std::move(items))
                                         : GobValue::Array(std::move(items));
    }
    case GobKind::kMap: {
      std::vector<host::GobEntry> entries;
      for (const auto& e : v.entries())
        entries.push_back({Canonical(e.key), Canonical(e.value)});
      return GobValue::Map(std::move(entries));
    }
    case GobKind::kStruct: {
      std::vector<host::GobField> fields;
      for (const auto& f : v.fields()) {
        if (!f.value.IsZero()) fields.push_back({f.name, Canonical(f.value)});
      }
      return GobValue::Struct(std::move(fields));
    }
    default:
      return v;
  }
}

}  // namespace host_test

namespace host {
// Lets test failures show values readably.
inline void PrintTo(const GobValue& value, std::ostream* os) {
  *os << value.DebugString();
}
}  // namespace host
