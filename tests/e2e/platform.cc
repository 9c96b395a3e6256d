#include "platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads from fd up to the first line end, within the time limit; nullopt on end of file,
// error or time-out.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::vector<nlohmann::json> jsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> result;
  if (!std::filesystem::exists(path)) return result;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) result.push_back(nlohmann::json::parse(line));
  }
  return result;
}

}  // namespace

nlohmann::json PlatformState::ToJson() const {
  nlohmann::json result = {
      {"token", token}, {"apps", nlohmann::json::array()}, {"script", nlohmann::json::array()}};
  for (const auto& app : apps) {
    nlohmann::json routes = nlohmann::json::array();
    for (const auto& route : app.routes)
      routes.push_back({{"host", route.host}, {"domain", route.domain}});
    result["apps"].push_back({{"name", app.name},
                              {"guid", app.guid},
                              {"space", app.space},
                              {"state", app.state},
                              {"mode", app.mode},
                              {"routes", routes}});
  }
  for (const auto& reply : script) {
    nlohmann::json entry = {{"method", reply.method}, {"path", reply.path},
                            {"status", reply.status}, {"headers", reply.headers},
                            {"body", reply.body},     {"times", reply.times}};
    if (reply.cutAfter) entry["cutAfter"] = *reply.cutAfter;
    result["script"].push_back(entry);
  }
  return result;
}

std::vector<std::string> ReceivedRequest::Header(const std::string& name) const {
  if (!headers.contains(name)) return {};
  return headers.at(name).get<std::vector<std::string>>();
}

Platform::Platform(const PlatformState& state) {
  Start(state.ToJson());
}

Platform::Platform(const nlohmann::json& state) {
  Start(state);
}

void Platform::Start(const nlohmann::json& state) {
  const std::filesystem::path statePath = dir_.Write("state.json", state.dump());
  const std::filesystem::path stderrPath = dir_.path() / "platform.log";
  std::array<int, 2> in{-1, -1};
  std::array<int, 2> out{-1, -1};
  // Close-on-exec: only the platform may hold our pipes, or it would not see its standard
  // input close while a plug-in that we started later still runs.
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args{PLATFORM_BINARY,
                                "-state",
                                statePath.string(),
                                "-record",
                                (dir_.path() / "record.jsonl").string(),
                                "-stats",
                                (dir_.path() / "stats.json").string(),
                                "-ca",
                                (dir_.path() / "ca.pem").string()};
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  int error = ::posix_spawn(&pid_, PLATFORM_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  if (error != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << PLATFORM_BINARY << ": " << std::strerror(error);
    return;
  }

  auto line = readLine(stdoutFd_, kReadyTimeout);
  if (!line) {
    ADD_FAILURE() << "the platform did not report ready; its log:\n" << Log();
    return;
  }
  auto ready = nlohmann::json::parse(*line, nullptr, false);
  if (!ready.is_object() || !ready.contains("plainUrl") || !ready.contains("httpsUrl") ||
      !ready.contains("caFile")) {
    ADD_FAILURE() << "unexpected ready line: " << *line;
    return;
  }
  plainUrl_ = ready["plainUrl"].get<std::string>();
  httpsUrl_ = ready["httpsUrl"].get<std::string>();
  caFile_ = ready["caFile"].get<std::string>();
}

Platform::~Platform() {
  // A closed standard input ends the platform; a platform that does not end is killed.
  closeFd(stdinFd_);
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int wstatus = 0;
    for (;;) {
      pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the platform did not end when its standard input closed";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wstatus, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  closeFd(stdoutFd_);
}

std::vector<ReceivedRequest> Platform::Requests() const {
  std::vector<ReceivedRequest> result;
  for (const auto& line : jsonLines(dir_.path() / "record.jsonl")) {
    ReceivedRequest request;
    request.listener = line.value("listener", "");
    request.method = line.value("method", "");
    request.path = line.value("path", "");
    request.query = line.value("query", "");
    request.body = line.value("body", "");
    request.headers = line.value("headers", nlohmann::json::object());
    result.push_back(std::move(request));
  }
  return result;
}

int Platform::Connections(std::string_view listener) const {
  const std::filesystem::path path = dir_.path() / "stats.json";
  if (!std::filesystem::exists(path)) return 0;
  auto stats = nlohmann::json::parse(ReadFile(path));
  return stats["connections"].value(std::string(listener), 0);
}

std::string Platform::Log() const {
  const std::filesystem::path path = dir_.path() / "platform.log";
  return std::filesystem::exists(path) ? ReadFile(path) : std::string();
}

nlohmann::json CfConfig::ToJson() const {
  nlohmann::json config = nlohmann::json::object();
  if (target) config["Target"] = *target;
  if (accessToken) config["AccessToken"] = *accessToken;
  if (orgName) config["OrganizationFields"] = {{"Name", *orgName}};
  if (spaceGuid || spaceName) {
    config["SpaceFields"] = nlohmann::json::object();
    if (spaceGuid) config["SpaceFields"]["Guid"] = *spaceGuid;
    if (spaceName) config["SpaceFields"]["Name"] = *spaceName;
  }
  return config;
}

std::filesystem::path WriteCfHome(const TempDir& dir, const CfConfig& config) {
  return WriteCfHome(dir, config.ToJson().dump(2));
}

std::filesystem::path WriteCfHome(const TempDir& dir, const std::string& content) {
  const std::filesystem::path home = dir.path() / "cfhome";
  std::filesystem::create_directories(home / ".cf");
  dir.Write("cfhome/.cf/config.json", content);
  return home;
}

}  // namespace e2e
