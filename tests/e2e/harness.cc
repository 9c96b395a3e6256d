#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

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

 private:
  int fd_;
};

// The child's environment: ours, changed by env.
std::vector<std::string> ChildEnvironment(const Env& env) {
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

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings)
    result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

int DecodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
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
  Outcome outcome;
  if (argv.empty()) {
    ADD_FAILURE() << "RunProcess: empty argv";
    return outcome;
  }
  std::array<int, 2> outPipe{};
  std::array<int, 2> errPipe{};
  if (::pipe2(outPipe.data(), O_CLOEXEC) != 0 || ::pipe2(errPipe.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return outcome;
  }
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
  // Its own process group, so that a timeout also ends the plug-in that a host started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> args = argv;
  std::vector<std::string> environment = ChildEnvironment(env);
  std::vector<char*> argvPointers = Pointers(args);
  std::vector<char*> envPointers = Pointers(environment);
  pid_t pid = -1;
  int spawnError = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argvPointers.data(),
                                  envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawnError != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawnError);
    return outcome;
  }
  outWrite.Close();
  errWrite.Close();

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  auto remainingMs = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };

  // Both pipes in one poll loop: a child that fills one while we block on the other
  // would otherwise never finish.
  std::array<Fd*, 2> sources{&outRead, &errRead};
  std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
  while (!timedOut && (outRead.get() >= 0 || errRead.get() >= 0)) {
    std::array<pollfd, 2> fds{};
    for (size_t i = 0; i < fds.size(); ++i)
      fds[i] = {sources[i]->get(), POLLIN, 0};
    int ready = ::poll(fds.data(), fds.size(), remainingMs());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    if (ready == 0) {
      timedOut = true;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sources[i]->Close();
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      }
    }
  }

  // The pipes may close before the child ends (or the child may pass them on to a process
  // that outlives it), so the exit is awaited against the same deadline.
  if (timedOut) ::kill(-pid, SIGKILL);
  int wstatus = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return outcome;
    }
    if (!timedOut && remainingMs() == 0) {
      timedOut = true;
      ::kill(-pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timedOut) {
    ADD_FAILURE() << "timed out after " << timeout.count() << " s, killed: " << Describe(argv)
                  << "\nstdout so far:\n"
                  << outcome.out << "\nstderr so far:\n"
                  << outcome.err;
  }
  outcome.status = DecodeStatus(wstatus);
  return outcome;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path file = path_ / name;
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << content;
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

Outcome RunHost(const HostOptions& options, const std::string& mode,
                const std::vector<std::string>& args) {
  std::vector<std::string> argv{CFHOST_BINARY, "-plugin", options.plugin};
  if (options.script) argv.insert(argv.end(), {"-script", options.script->string()});
  if (options.record) argv.insert(argv.end(), {"-record", options.record->string()});
  if (options.metadataOut) {
    argv.insert(argv.end(), {"-metadata-out", options.metadataOut->string()});
  }
  if (options.refuse) argv.push_back("-refuse");
  if (options.platform) argv.insert(argv.end(), {"-platform", *options.platform});
  argv.push_back(mode);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, options.env);
}

std::vector<std::string> RecordedCalls(const std::filesystem::path& record) {
  std::vector<std::string> calls;
  if (!std::filesystem::exists(record)) return calls;
  std::istringstream lines(ReadFile(record));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) calls.push_back(line);
  }
  return calls;
}

}  // namespace e2e
