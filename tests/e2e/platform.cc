/*
 * Runs the platform binary as a child process for a test and reads back what it recorded. The
 * state goes in as a JSON file named on the command line; results come back either from files in
 * the temporary directory, read afresh on each call, or from GET requests to control paths on the
 * plain URL. Start has to read the child's ready line first, because that line supplies the URL.
 * The child's standard input stays open for the life of the object, and closing it is the signal
 * to end. A failed start or control request is recorded as a gtest failure, and the test goes on
 * with empty or null values.
 */
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);

// Resets the caller's descriptor to -1, the same value the members start with, so closing twice or
// closing one that was never opened does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads from fd up to the first line end, within the time limit; nullopt on end of file,
// error or time-out.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds limit) {
  // Fixed once, so that bytes trickling in or repeated signals cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    // The cast cuts to whole milliseconds, so less than 1 ms left counts as timed out. The check
    // must come before poll, which takes a negative time as "wait for ever".
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    // One byte at a time, so that nothing after the line end is taken out of the pipe. When the
    // writer has closed its end, poll reports the descriptor ready and read gives 0; a line begun
    // but not ended is then dropped.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Percent-encodes everything but the unreserved characters, for one path segment or
// query value.
std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  for (char ch : text) {
    // A plain char may be negative, which isalnum does not accept and which would index before the
    // start of kHex. Byte 0xC3 becomes "%C3": 0xC3 >> 4 is 12, 'C', and 0xC3 & 15 is 3. A '/'
    // becomes "%2F", so a name stays one path segment.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      result += ch;
    } else {
      result += '%';
      result += kHex[c >> 4];
      result += kHex[c & 15];
    }
  }
  return result;
}

// A status of 0 also stands for a status line without a number, which Control rejects like any
// other status but 200.
struct HttpReply {
  int status = 0;
  std::string body;
};

// GET target from the plain URL "http://127.0.0.1:<port>" over HTTP/1.0 on a connection
// of its own, which the server closes after the body; nullopt with a description in
// error on failure.
std::optional<HttpReply> httpGet(const std::string& plainUrl, const std::string& target,
                                 std::string& error) {
  const std::string prefix = "http://127.0.0.1:";
  // The URL of a Platform that failed to start is empty, so it ends here with a message instead of
  // reaching stoi, which throws when it finds no digits.
  if (!plainUrl.starts_with(prefix)) {
    error = "not a plain URL of 127.0.0.1: " + plainUrl;
    return std::nullopt;
  }
  const int port = std::stoi(plainUrl.substr(prefix.size()));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Declared only after the descriptor is known to be valid; from here on, each return closes the
  // socket.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Ten seconds for a single send or recv, not for the whole exchange. A recv that runs out of
  // time returns -1 and is reported as an error below.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "connect to " + plainUrl + ": " + std::strerror(errno);
    return std::nullopt;
  }
  const std::string request =
      "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, so the loop goes on from the first unsent byte.
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("send: ") + std::strerror(errno);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  for (;;) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("recv: ") + std::strerror(errno);
      return std::nullopt;
    }
    // The server's close marks the end of the body; Content-Length is not looked at. This relies
    // on the HTTP/1.0 request, as a connection kept open would hold the loop until the receive
    // limit.
    if (n == 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  // In "HTTP/1.0 200 OK" the first space is at index 8, so atoi starts at index 9 and stops after
  // 200. The body starts 4 characters after headerEnd, past the blank line.
  const auto headerEnd = response.find("\r\n\r\n");
  const auto space = response.find(' ');
  if (!response.starts_with("HTTP/1.") || headerEnd == std::string::npos ||
      space == std::string::npos) {
    error = "not an HTTP reply: " + response;
    return std::nullopt;
  }
  return HttpReply{std::atoi(response.c_str() + space + 1), response.substr(headerEnd + 4)};
}

// The file's JSON lines. A last line without its line end is still being written by the
// platform, and is left for the next read.
std::vector<nlohmann::json> jsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> result;
  // No file yet means nothing recorded yet, which is not an error.
  if (!std::filesystem::exists(path)) return result;
  std::string content = ReadFile(path);
  // With the content {"a":1}, a line end and then {"b" the last line end is at index 7, so 8
  // characters stay and the unfinished line goes. Without a line end nothing stays. A complete
  // line that is not JSON makes parse throw.
  const auto complete = content.rfind('\n');
  content.resize(complete == std::string::npos ? 0 : complete + 1);
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) result.push_back(nlohmann::json::parse(line));
  }
  return result;
}

}  // namespace

// The token, apps and script are written even when empty. Most optional settings are left out at
// their default value, so that the platform applies its own default.
nlohmann::json PlatformState::ToJson() const {
  nlohmann::json result = {
      {"token", token}, {"apps", nlohmann::json::array()}, {"script", nlohmann::json::array()}};
  for (const auto& app : apps) {
    // An explicit array, because a default json is null and an app without routes would be written
    // with null instead of [].
    nlohmann::json routes = nlohmann::json::array();
    for (const auto& route : app.routes)
      routes.push_back({{"host", route.host}, {"domain", route.domain}});
    nlohmann::json entry = {
        {"name", app.name},           {"guid", app.guid},       {"space", app.space},
        {"state", app.state},         {"mode", app.mode},       {"routes", routes},
        {"instances", app.instances}, {"env", app.env},         {"agent", app.agent},
        {"agentTls", app.agentTls},   {"runtime", app.runtime}, {"handlers", app.handlers},
        {"utilities", app.utilities}};
    // An optional, so a restart time of 0 is written and differs from none given; a startMillis of
    // 0 is left out.
    if (app.restartMillis) entry["restartMillis"] = *app.restartMillis;
    if (app.startMillis != 0) entry["startMillis"] = app.startMillis;
    if (!app.faults.empty()) entry["faults"] = app.faults;
    if (!app.files.empty()) entry["files"] = app.files;
    if (!app.tunnelFault.empty()) entry["tunnelFault"] = app.tunnelFault;
    result["apps"].push_back(entry);
  }
  for (const auto& reply : script) {
    nlohmann::json entry = {{"method", reply.method}, {"path", reply.path},
                            {"status", reply.status}, {"headers", reply.headers},
                            {"body", reply.body},     {"times", reply.times}};
    // Tested for presence, not for value: 0 is a valid cut, right after the headers.
    if (reply.cutAfter) entry["cutAfter"] = *reply.cutAfter;
    if (!reply.fault.empty()) entry["fault"] = reply.fault;
    result["script"].push_back(entry);
  }
  if (!tlsFault.empty()) result["tlsFault"] = tlsFault;
  if (!users.empty()) result["users"] = users;
  if (tokenLifetimeMillis != 0) result["tokenLifetimeMillis"] = tokenLifetimeMillis;
  if (!refreshFault.empty()) result["refreshFault"] = refreshFault;
  return result;
}

// The lookup is exact, including case. A missing header gives an empty list, while a header sent
// with an empty value gives a list with one empty string.
std::vector<std::string> ReceivedRequest::Header(const std::string& name) const {
  if (!headers.contains(name)) return {};
  return headers.at(name).get<std::vector<std::string>>();
}

Platform::Platform(const PlatformState& state) {
  Start(state.ToJson());
}

// Passes the JSON on unchanged, so it can hold members or values that PlatformState has no way to
// express.
Platform::Platform(const nlohmann::json& state) {
  Start(state);
}

// Writes the state, spawns the platform and waits for its ready line. An early return leaves the
// URLs empty and pid_ either -1 or a child that the destructor still has to end.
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
  // dup2 clears close-on-exec on the copy, so the child keeps descriptors 0 and 1 while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args{PLATFORM_BINARY,
                                "-state",
                                statePath.string(),
                                "-record",
                                (dir_.path() / "record.jsonl").string(),
                                "-uploads",
                                (dir_.path() / "uploads.jsonl").string(),
                                "-tunnels",
                                (dir_.path() / "tunnels.jsonl").string(),
                                "-stats",
                                (dir_.path() / "stats.json").string(),
                                "-ca",
                                (dir_.path() / "ca.pem").string()};
  // The pointers lead into the strings of args, which must therefore stay alive and unchanged
  // until posix_spawn returns. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawn returns the error number instead of setting errno, hence strerror(error) below.
  int error = ::posix_spawn(&pid_, PLATFORM_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // We keep the writing end of its input and the reading end of its output. As our copy of out[1]
  // is closed, a platform that dies early gives readLine an end of file at once instead of a wait
  // of 30 seconds.
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  if (error != 0) {
    // pid_ is not specified after a failed spawn; -1 keeps the destructor from waiting for or
    // killing some other process.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << PLATFORM_BINARY << ": " << std::strerror(error);
    return;
  }

  auto line = readLine(stdoutFd_, kReadyTimeout);
  if (!line) {
    ADD_FAILURE() << "the platform did not report ready; its log:\n" << Log();
    return;
  }
  // Parsing without exceptions gives a discarded value for bad JSON, which is_object also turns
  // down.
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

// The input must be closed before the wait, as the platform would otherwise have no reason to end.
// Its output stays open until it has ended, so that a late write does not hit a closed pipe.
Platform::~Platform() {
  // A closed standard input ends the platform; a platform that does not end is killed.
  closeFd(stdinFd_);
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int wstatus = 0;
    for (;;) {
      // With WNOHANG, waitpid gives 0 while the child runs, so this polls every 5 ms for up to 10
      // seconds. An error other than EINTR means there is no child left to wait for.
      pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        // After SIGKILL the blocking waitpid collects the child, so no zombie remains.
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

// Reads the whole record again on each call, so a later call also sees requests that came in
// meanwhile. A member missing from a line gets the default given here.
std::vector<ReceivedRequest> Platform::Requests() const {
  std::vector<ReceivedRequest> result;
  for (const auto& line : jsonLines(dir_.path() / "record.jsonl")) {
    ReceivedRequest request;
    request.listener = line.value("listener", "");
    request.app = line.value("app", "");
    request.method = line.value("method", "");
    request.path = line.value("path", "");
    request.rawPath = line.value("rawPath", "");
    request.query = line.value("query", "");
    request.host = line.value("host", "");
    request.body = line.value("body", "");
    // value() returns the type of its default; a plain 0 would read the length as an int, too
    // narrow for bodies of 2 GiB and more.
    request.bodyLength = line.value("bodyLength", std::uint64_t{0});
    request.bodySha256 = line.value("bodySha256", "");
    request.headers = line.value("headers", nlohmann::json::object());
    result.push_back(std::move(request));
  }
  return result;
}

std::vector<ReceivedRequest> Platform::AgentRequests(std::string_view guid) const {
  std::vector<ReceivedRequest> result;
  for (auto& request : Requests()) {
    if (request.listener == "agent" && (guid.empty() || request.app == guid)) {
      result.push_back(std::move(request));
    }
  }
  return result;
}

nlohmann::json Platform::Stats() const {
  const std::filesystem::path path = dir_.path() / "stats.json";
  if (!std::filesystem::exists(path)) return nlohmann::json::object();
  return nlohmann::json::parse(ReadFile(path));
}

// A missing file, a missing "connections" member and an unknown listener name all read as 0, so a
// misspelt name looks like no connections.
int Platform::Connections(std::string_view listener) const {
  return Stats().value("connections", nlohmann::json::object()).value(std::string(listener), 0);
}

int Platform::AgentConnections(std::string_view guid) const {
  return Stats().value("agentConnections", nlohmann::json::object()).value(std::string(guid), 0);
}

nlohmann::json Platform::TokenGrants() const {
  return Control("/_sandbox/tokens");
}

// Needs a 200 status and a body that parses; otherwise it records a failure and returns JSON null,
// which callers must check before they use it as an object.
nlohmann::json Platform::Control(const std::string& target) const {
  std::string error;
  auto reply = httpGet(plainUrl_, target, error);
  if (!reply) {
    ADD_FAILURE() << "GET " << target << " from the platform: " << error;
    return nullptr;
  }
  auto body = nlohmann::json::parse(reply->body, nullptr, false);
  if (reply->status != 200 || body.is_discarded()) {
    ADD_FAILURE() << "GET " << target << " from the platform: " << reply->status << " "
                  << reply->body;
    return nullptr;
  }
  return body;
}

// The name "my app" in space "s1" gives /_sandbox/apps/my%20app?space=s1.
nlohmann::json Platform::AppState(const std::string& name, const std::string& space) const {
  std::string target = "/_sandbox/apps/" + escape(name);
  if (!space.empty()) target += "?space=" + escape(space);
  return Control(target);
}

std::string Platform::AgentRoute(const std::string& name) const {
  auto state = AppState(name);
  // value() throws on null, which is what AppState gives after a failure, so the route is then an
  // empty string.
  return state.is_object() ? state.value("agentRoute", "") : std::string();
}

nlohmann::json Platform::ControlCalls() const {
  return Control("/_sandbox/calls");
}

nlohmann::json Platform::Files(const std::string& app) const {
  return Control("/_sandbox/apps/" + escape(app) + "/files");
}

std::vector<nlohmann::json> Platform::Uploads() const {
  return jsonLines(dir_.path() / "uploads.jsonl");
}

std::vector<nlohmann::json> Platform::Tunnels() const {
  return jsonLines(dir_.path() / "tunnels.jsonl");
}

// Reads the records before it looks at the clock, so even a timeout of 0 checks once. The result
// may hold more than count records, and a count of 0 returns at once.
std::vector<nlohmann::json> Platform::AwaitTunnels(std::size_t count,
                                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto tunnels = Tunnels();
    if (tunnels.size() >= count) return tunnels;
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "waited " << timeout.count() << " ms for " << count
                    << " tunnel records, have " << tunnels.size() << "; the platform's log:\n"
                    << Log();
      return tunnels;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

nlohmann::json Platform::TunnelStats() const {
  // Read once, so that the three counts come from the same state of the file. Those missing become
  // 0, and the result has all three members.
  const nlohmann::json stats = Stats();
  nlohmann::json result = nlohmann::json::object();
  for (const char* name : {"tunnelsOpen", "tunnelsMaxOpen", "tunnelsTotal"})
    result[name] = stats.value(name, 0);
  return result;
}

std::string Platform::Log() const {
  const std::filesystem::path path = dir_.path() / "platform.log";
  return std::filesystem::exists(path) ? ReadFile(path) : std::string();
}

// An optional that is not set leaves its member out, while one set to an empty string is written
// as "".
nlohmann::ordered_json CfConfig::ToJson() const {
  // nlohmann's json sorts its members; ordered_json keeps them in cf's order.
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["ConfigVersion"] = 3;
  if (target) config["Target"] = *target;
  config["APIVersion"] = "2.150.0";
  // Names under .invalid are reserved and never resolve, so a request to this address cannot reach
  // a real server.
  config["AuthorizationEndpoint"] = "https://login.sandbox.invalid";
  if (accessToken) config["AccessToken"] = *accessToken;
  config["RefreshToken"] = refreshToken;
  if (orgName) config["OrganizationFields"] = {{"GUID", "org-guid-1"}, {"Name", *orgName}};
  // Either value is enough to create the object. With only the GUID "g1" and olderGuidSpelling it
  // becomes {"Guid":"g1","AllowSSH":false}; with neither, SpaceFields is absent.
  if (spaceGuid || spaceName) {
    config["SpaceFields"] = nlohmann::ordered_json::object();
    if (spaceGuid) config["SpaceFields"][olderGuidSpelling ? "Guid" : "GUID"] = *spaceGuid;
    if (spaceName) config["SpaceFields"]["Name"] = *spaceName;
    config["SpaceFields"]["AllowSSH"] = false;
  }
  config["UaaEndpoint"] = "https://uaa.sandbox.invalid";
  config["SSLDisabled"] = sslDisabled;
  config["ColorEnabled"] = colorEnabled;
  config["Trace"] = "";
  return config;
}

std::filesystem::path WriteCfHome(const TempDir& dir, const CfConfig& config) {
  // dump returns a string, so this calls the overload below, not itself.
  return WriteCfHome(dir, config.ToJson().dump(2));
}

// The content is not checked, so it need not be valid JSON. A second call with the same directory
// uses the same path.
std::filesystem::path WriteCfHome(const TempDir& dir, const std::string& content) {
  const std::filesystem::path home = dir.path() / "cfhome";
  std::filesystem::create_directories(home / ".cf");
  // This relative path has to match home and the .cf directory created above.
  dir.Write("cfhome/.cf/config.json", content);
  return home;
}

}  // namespace e2e
