#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace e2e {
namespace {

// Sole owner of a descriptor, with -1 for none. It closes on every early return; Release() hands
// the descriptor on and leaves -1, so that it is not closed twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The child's environment: ours, changed by env.
std::vector<std::string> ChildEnvironment(const Env& env) {
  // A map keeps one entry per name, so a change replaces the inherited value instead of adding a
  // second entry. Splitting happens at the first equals sign: "A=b=c" gives the name A and the
  // value "b=c".
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : vars)
    result.push_back(name + "=" + value);
  return result;
}

// The result points into strings, which must therefore stay alive and unchanged while it is used.
// The closing null pointer marks the end of the array for exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings)
    result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
int DecodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Milliseconds until deadline, rounded up so that a wait does not end early; 0 once it
// has passed.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  // With 0.4 ms left this gives 1. Rounding down would give 0, which the callers take for an
  // expired deadline.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string Describe(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& word : argv)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

Outcome RunProcess(const std::vector<std::string>& argv, const Env& env,
                   std::chrono::seconds timeout) {
  if (argv.empty()) {
    ADD_FAILURE() << "RunProcess: empty argv";
    return {};
  }
  // The temporary lives until Wait() has returned its outcome; by then the child is reaped, so the
  // destructor has nothing to kill.
  return Spawned(argv, env).Wait(timeout);
}

Spawned::Spawned(const std::vector<std::string>& argv, const Env& env) : command_(Describe(argv)) {
  if (argv.empty()) {
    ADD_FAILURE() << "Spawned: empty argv";
    return;
  }
  std::array<int, 2> outPipe{-1, -1};
  std::array<int, 2> errPipe{-1, -1};
  // O_CLOEXEC keeps these descriptors out of every program started later, including this child,
  // which keeps only the copies made by dup2. A stray write end elsewhere would stop the pipe from
  // ever reaching its end.
  if (::pipe2(outPipe.data(), O_CLOEXEC) != 0 || ::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    // No Fd owns the first pair yet, so it is closed by hand when the second pipe fails.
    for (int fd : {outPipe[0], outPipe[1]})
      if (fd >= 0) ::close(fd);
    return;
  }
  // The write ends close when the constructor returns. If the parent kept them, reading would
  // never see the end of output, even after the child's exit.
  Fd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

  // posix_spawn instead of fork: the test process may run threads (and sanitizers), and
  // nothing may allocate between fork and exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group (setpgid(0, 0) in the child), so that a timeout or a signal
  // also reaches the plug-in that a host started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  // Copies, because exec wants pointers to non-const char. They have to outlive the spawn call, as
  // the pointer arrays refer to them.
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = ChildEnvironment(env);
  std::vector<char*> argvPointers = Pointers(args);
  std::vector<char*> envPointers = Pointers(environment);
  pid_t pid = -1;
  int spawnError = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argvPointers.data(),
                                  envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno. pid_ is assigned only after
  // success, so a failed start keeps -1 and the other methods can tell.
  if (spawnError != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawnError);
    return;
  }
  pid_ = pid;
  outFd_ = outRead.Release();
  errFd_ = errRead.Release();
}

// The source is left with -1 for the process and both pipes, so its destructor neither kills the
// group nor closes descriptors that now belong here.
Spawned::Spawned(Spawned&& other) noexcept
    : command_(std::move(other.command_)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      outFd_(std::exchange(other.outFd_, -1)),
      errFd_(std::exchange(other.errFd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Spawned::~Spawned() {
  // Once the child is reaped its number may be given to another process, so no signal is sent
  // then. Reaping after the kill avoids leaving a zombie, and an interrupted waitpid is repeated.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  CloseOutputs();
}

void Spawned::CloseOutputs() const {
  for (int* fd : {&outFd_, &errFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool Spawned::Pump(int timeoutMs) const {
  if (outFd_ < 0 && errFd_ < 0) return false;
  // Both pipes in one poll: a child that fills one while we block on the other would
  // otherwise never finish. A closed one (-1) is left out by poll.
  std::array<int*, 2> sources{&outFd_, &errFd_};
  std::array<std::string*, 2> sinks{&out_, &err_};
  std::array<pollfd, 2> fds{};
  for (size_t i = 0; i < fds.size(); ++i)
    fds[i] = {*sources[i], POLLIN, 0};
  int ready = ::poll(fds.data(), fds.size(), timeoutMs);
  // Counts as progress, so that a signal does not make Drain() stop early.
  if (ready < 0 && errno == EINTR) return true;
  if (ready < 0) {
    ADD_FAILURE() << "poll: " << std::strerror(errno);
    CloseOutputs();
    return false;
  }
  bool progress = false;
  for (size_t i = 0; i < fds.size(); ++i) {
    // Tests for any event, not just POLLIN: poll also reports a hang-up, and the read that follows
    // returns 0, which is how the end of a pipe is noticed.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    progress = true;
    if (n <= 0) {
      ::close(*sources[i]);
      *sources[i] = -1;
    } else {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    }
  }
  return progress;
}

void Spawned::Drain() const {
  // Bounded, so that a child that writes without pause cannot hold us here.
  for (int round = 0; round < 1024 && Pump(0); ++round) {
  }
}

std::string Spawned::Out() const {
  Drain();
  return out_;
}

std::string Spawned::Err() const {
  Drain();
  return err_;
}

bool Spawned::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Searched before the end of output is checked, so text that came with the last bytes still
    // counts. The whole buffer is searched, which finds text split over two reads.
    if (out_.find(text) != std::string::npos) return true;
    if (outFd_ < 0) return false;
    const int left = RemainingMs(deadline);
    // A last look without waiting: even a timeout of zero finds text that is already in the pipe.
    if (left == 0) {
      Drain();
      return out_.find(text) != std::string::npos;
    }
    Pump(left);
  }
}

void Spawned::SignalGroup(int sig) const {
  // The check on pid_ matters: with -1 the negated value would be 1, and the signal would go to
  // process 1 instead of a group. ESRCH only means that the group is already gone.
  if (pid_ > 0 && ::kill(-pid_, sig) != 0 && errno != ESRCH) {
    ADD_FAILURE() << "kill(-" << pid_ << ", " << sig << "): " << std::strerror(errno);
  }
}

Outcome Spawned::Wait(std::chrono::seconds timeout) {
  // Covers a child that never started, with status -1, and repeated calls, which get the stored
  // outcome.
  if (pid_ <= 0 || reaped_) return Outcome{status_, out_, err_};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  // Output is read before the exit is awaited, since a child blocked on a full pipe would never
  // exit.
  while (outFd_ >= 0 || errFd_ >= 0) {
    const int left = RemainingMs(deadline);
    if (left == 0) {
      timedOut = true;
      break;
    }
    Pump(left);
  }

  // The pipes may close before the child ends (or the child may pass them on to a process
  // that outlives it), so the exit is awaited against the same deadline.
  if (timedOut) ::kill(-pid_, SIGKILL);
  int wstatus = 0;
  for (;;) {
    // waitpid has no timeout of its own, so it is polled with WNOHANG and a short sleep. After a
    // kill the loop goes on until the child is reaped.
    pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      reaped_ = true;  // nothing left to wait for
      CloseOutputs();
      return Outcome{status_, out_, err_};
    }
    if (!timedOut && RemainingMs(deadline) == 0) {
      timedOut = true;
      ::kill(-pid_, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  status_ = DecodeStatus(wstatus);
  if (timedOut) {
    Drain();  // what the killed group had written last
    ADD_FAILURE() << "timed out after " << timeout.count() << " s, killed: " << command_
                  << "\nstdout so far:\n"
                  << out_ << "\nstderr so far:\n"
                  << err_;
  }
  CloseOutputs();
  return Outcome{status_, out_, err_};
}

std::vector<pid_t> ChildPids(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  // A process or thread may vanish during the walk. The error_code overloads then end the loop
  // instead of throwing, and a list that cannot be opened adds nothing.
  for (std::filesystem::directory_iterator task(tasks, error), end; !error && task != end;
       task.increment(error)) {
    std::ifstream stream(task->path() / "children");
    for (pid_t child = 0; stream >> child;)
      children.push_back(child);
  }
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  return children;
}

int OpenDescriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
  int count = 0;
  for (; !error && entry != end; entry.increment(error))
    ++count;
  // An increment that fails also ends the loop, so the error decides between a complete count and
  // -1.
  return error ? -1 : count;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload is used because an exception leaving a destructor would end the test
  // program.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path file = path_ / name;
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << content;
  // Flushing here brings out write errors, which the stream's destructor would swallow.
  if (!stream.flush()) ADD_FAILURE() << "cannot write " << file;
  return file;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream content;
  content << stream.rdbuf();
  return content.str();
}

// `cfhost [flags] <mode> [args...]` for options.
std::vector<std::string> HostCommand(const HostOptions& options, const std::string& mode,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{CFHOST_BINARY, "-plugin", options.plugin};
  if (options.script) argv.insert(argv.end(), {"-script", options.script->string()});
  if (options.record) argv.insert(argv.end(), {"-record", options.record->string()});
  if (options.metadataOut) {
    argv.insert(argv.end(), {"-metadata-out", options.metadataOut->string()});
  }
  if (options.refuse) argv.push_back("-refuse");
  if (options.platform) argv.insert(argv.end(), {"-platform", *options.platform});
  if (options.dropCall) argv.insert(argv.end(), {"-drop-call", *options.dropCall});
  if (options.usageOut) argv.insert(argv.end(), {"-usage-out", options.usageOut->string()});
  argv.insert(argv.end(), options.flags.begin(), options.flags.end());
  argv.push_back(mode);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string TerminalRun::Shown() const {
  std::string shown;
  for (const Piece& piece : pieces)
    shown += piece.bytes;
  return shown;
}

double TerminalRun::ShownAt(std::string_view text) const {
  std::string shown;
  for (const Piece& piece : pieces) {
    shown += piece.bytes;
    if (shown.find(text) != std::string::npos) return piece.seconds;
  }
  return -1;
}

TerminalRun RunOnTerminal(const std::vector<std::string>& argv, const Env& env,
                          const std::vector<Keystroke>& keys, std::chrono::seconds timeout) {
  TerminalRun run;
  Fd controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (controller.get() < 0 || ::grantpt(controller.get()) != 0 ||
      ::unlockpt(controller.get()) != 0 || ::ptsname(controller.get()) == nullptr) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return run;
  }
  const std::string terminalPath = ::ptsname(controller.get());
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  ::ioctl(controller.get(), TIOCSWINSZ, &size);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened after setsid, without O_NOCTTY: it becomes the session's controlling terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, terminalPath.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = ChildEnvironment(env);
  std::vector<char*> argvPointers = Pointers(args);
  std::vector<char*> envPointers = Pointers(environment);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  int spawnError = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argvPointers.data(),
                                  envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawnError != 0) {
    ADD_FAILURE() << "posix_spawnp " << Describe(argv) << ": " << std::strerror(spawnError);
    return run;
  }

  const auto deadline = start + timeout;
  std::size_t nextKey = 0;
  std::string shown;
  auto typeDue = [&] {
    while (nextKey < keys.size() &&
           (keys[nextKey].after.empty() || shown.find(keys[nextKey].after) != std::string::npos)) {
      const std::string& bytes = keys[nextKey++].type;
      if (::write(controller.get(), bytes.data(), bytes.size()) < 0) {
        ADD_FAILURE() << "cannot type at the terminal: " << std::strerror(errno);
      }
    }
  };
  typeDue();
  // Read until the terminal hangs up (every holder of it has gone: EIO) or time runs out.
  for (;;) {
    pollfd ready{controller.get(), POLLIN, 0};
    const int waitMs = RemainingMs(deadline);
    if (waitMs == 0) {
      ADD_FAILURE() << Describe(argv) << " did not end within " << timeout.count() << " s";
      ::kill(-pid, SIGKILL);
      break;
    }
    if (::poll(&ready, 1, waitMs) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(controller.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.pieces.push_back({seconds, std::string(buffer, static_cast<std::size_t>(n))});
    shown += run.pieces.back().bytes;
    typeDue();
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = DecodeStatus(wstatus);
  return run;
}

Outcome RunHost(const HostOptions& options, const std::string& mode,
                const std::vector<std::string>& args) {
  return RunProcess(HostCommand(options, mode, args), options.env);
}

Spawned StartHost(const HostOptions& options, const std::string& mode,
                  const std::vector<std::string>& args) {
  // No timeout applies until the caller uses Wait(); dropping the result kills the host and its
  // group.
  return Spawned(HostCommand(options, mode, args), options.env);
}

std::vector<std::string> RecordedCalls(const std::filesystem::path& record) {
  std::vector<std::string> calls;
  // A file that does not exist means no calls; ReadFile() would fail the test instead.
  if (!std::filesystem::exists(record)) return calls;
  std::istringstream lines(ReadFile(record));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) calls.push_back(line);
  }
  return calls;
}

}  // namespace e2e
