// The platform stand-in (`platform`: the Cloud Controller over plain HTTP and HTTPS, and
// a container agent per application) for the end-to-end tests, and the host's
// configuration file that points the plug-in at it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace e2e {

struct PlatformRoute {
  std::string host;
  std::string domain;
};

struct PlatformApp {
  std::string name;
  std::string guid;
  std::string space;  // the GUID of its space
  std::string state = "STARTED";
  std::string mode = "normal";  // "dev": the dev-mode marker file exists
  // None: the summary names the agent's route (Platform::AgentRoute) with an empty domain.
  std::vector<PlatformRoute> routes{};

  // The container agent, on a port of its own: plain HTTP on the route "127.0.0.1:<port>",
  // or with agentTls HTTPS on "localhost:<port>" with a certificate of caFile()'s CA.
  // While the app is stopped, the router answers its requests with a plain-text 404.
  bool agent = true;
  bool agentTls = false;
  std::string runtime = "running";      // or "stopped", as the health request reports it
  std::vector<std::string> handlers{};  // the handlers that can be invoked
  // Utility name -> status text. "uninstalled" marks one that is known but not installed.
  std::map<std::string, std::string> utilities{};
  std::map<std::string, std::string> env{};  // its environment variables
  // How long after a restart through the host the dev-mode marker answers 400 ("is
  // starting"); the platform's default, 300, when nullopt.
  std::optional<int> restartMillis{};
  int instances = 1;
  // How long after a start (through the host's restart or start) the instances take to
  // run; the host polls them meanwhile. 0: at once.
  int startMillis = 0;
  // Steps of the host's changes that fail as the Cloud Controller's would: objects with op
  // ("set-env", "unset-env", "stop", "start", "stuck-starting"), status (500 or 404) and
  // times (0: every time). A failed start leaves the app STOPPED.
  nlohmann::json faults = nlohmann::json::array();
  // The agent's stored file tree before the run: relative path -> content; a path ending
  // in "/" is a directory (content empty).
  std::map<std::string, std::string> files{};
  // Makes every tunnel to its agent fail the same way: "refuse", "bad-accept",
  // "close-after:<n>", "reset-after:<n>" or "close-frame-after:<n>[:<code>]" (n bytes sent
  // to the client first; code 1000, 1001 or 3000-4999, 1000 by default), or
  // "ping-flood:<n>" (n bytes of pings first, the client not read meanwhile). Empty: none.
  // Any other text makes the platform refuse its state.
  std::string tunnelFault{};
};

// Makes every request with this method (empty: any) and exact path answer as given,
// before the token check; times > 0 limits it to the next `times` requests. cutAfter
// announces the whole body but sends only its first cutAfter bytes, then hangs up (0: right
// after the headers). fault breaks the reply otherwise (not with cutAfter):
// "close-before-headers", "close-in-headers", "garbage" (no HTTP), "stall:<ms>" (then the
// reply as scripted), "body:<n>" and "chunked-body:<n>" (a body of n bytes, announced or
// chunked), "slow-reset:<ms>" (the request's body read slowly, then a reset).
struct ScriptedReply {
  std::string method = "GET";
  std::string path{};
  int status = 200;
  std::map<std::string, std::string> headers{};
  std::string body{};
  int times = 0;
  std::optional<int> cutAfter{};
  std::string fault{};
};

struct PlatformState {
  std::string token;  // an Authorization value the platform always accepts
  std::vector<PlatformApp> apps;
  std::vector<ScriptedReply> script;
  // The certificate of the HTTPS port and of agents with agentTls: "wrong-name",
  // "expired", "unknown-ca" (not issued by caFile()'s CA); empty: a good one.
  std::string tlsFault{};
  // Who can log in through the host's `cf auth` (name -> password), and how long the
  // tokens that the platform then issues and renews are accepted (0: the platform's own
  // default of ten minutes). refreshFault: "refused" or "server-error" for every renewal.
  std::map<std::string, std::string> users{};
  int tokenLifetimeMillis = 0;
  std::string refreshFault{};

  nlohmann::json ToJson() const;
};

// One request as the platform received it.
struct ReceivedRequest {
  std::string listener;  // "http", "https", or "agent"
  std::string app;       // for "agent": the GUID of the agent's application
  std::string method;
  std::string path;     // decoded
  std::string rawPath;  // as sent, percent-encoding kept
  std::string query;    // raw, as sent
  std::string host;
  std::string body;              // empty for a body over 1 MiB, which is recorded by digest:
  std::uint64_t bodyLength = 0;  // its length (0 for a body recorded whole)
  std::string bodySha256;        // its SHA-256 in hex
  nlohmann::json headers;        // canonical name -> list of values

  // The values of a header (canonical name, such as "Authorization").
  std::vector<std::string> Header(const std::string& name) const;
};

// A running `platform` process with its own state, record and statistics, stopped by the
// destructor. A failure to start fails the current test; the URLs are then empty.
class Platform {
 public:
  explicit Platform(const PlatformState& state);
  explicit Platform(const nlohmann::json& state);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const std::string& plainUrl() const { return plainUrl_; }  // http://127.0.0.1:<port>
  const std::string& httpsUrl() const { return httpsUrl_; }  // https://localhost:<port>
  const std::filesystem::path& caFile() const { return caFile_; }

  // Every request received so far but those of the control interface, in order: the
  // Cloud Controller's and the agents'.
  std::vector<ReceivedRequest> Requests() const;
  // The requests that the agents received, of the app with this GUID when given.
  std::vector<ReceivedRequest> AgentRequests(std::string_view guid = {}) const;
  // The TCP connections accepted so far: on the port "http" (connections whose first
  // request went to the control interface count as "control" instead), "https", or on
  // all agents' ports ("agent").
  int Connections(std::string_view listener) const;
  // The TCP connections accepted so far by the agent of the app with this GUID.
  int AgentConnections(std::string_view guid) const;

  // The app's state as the control interface shows it (GET /_sandbox/apps/<name>, within
  // the space with that GUID when given): name, guid, space, state, mode, instances, env,
  // restarts (through the host), starting (still starting after the last one), agent,
  // agentTls, agentRoute, runtime, handlers, utilities, and what the agent carried out:
  // runtimeActions ("start", "stop", "restart"), handlerCalls, incrementalChanges,
  // utilityActions ("<action> <name>"). A failure fails the current test and gives null.
  nlohmann::json AppState(const std::string& name, const std::string& space = "") const;
  // The route of the app's agent, "127.0.0.1:<port>" or "localhost:<port>".
  std::string AgentRoute(const std::string& name) const;
  // The changes that the host made through the control interface, in order: objects with
  // op ("set-env", "unset-env", "restart"), app, and where they apply space, name, value,
  // error (such as "App x not found").
  nlohmann::json ControlCalls() const;
  // The app's stored file tree (found by name, or by GUID): objects with path (relative,
  // "/"-separated, sorted), type ("file", "dir", "symlink"), mode, perm, size, modified,
  // sha256 (files) and target (links). A failure fails the current test and gives null.
  nlohmann::json Files(const std::string& app) const;
  // Every multipart upload the agents read, in order, as Go's mime/multipart and
  // archive/zip read them: app, remotePath, contentType, contentLength, boundary, parts
  // (name, filename, contentDisposition, contentType, length, sha256, value), expand, zip
  // (zip64, entryCount, entries: name, method, flags, modified, mode, externalAttrs,
  // creatorVersion, compressedSize, uncompressedSize, crc32, readOk, sha256) or zipError,
  // status, error.
  std::vector<nlohmann::json> Uploads() const;
  // Every request to an agent's tunnel endpoint (/nimbara-tunnel/<id>) that got past the
  // router, the token and the check of the id, in the order they ended; each is recorded
  // when its tunnel has ended, so a moment after the client sees the end (AwaitTunnels).
  // Members: app (GUID), id (the service: "echo", "sink", "source", or "duplex", which sends
  // without end while it reads), headers (canonical name -> list of values), query (raw),
  // sourceBytes (what the source was asked for; left out when 0), fault (the app's
  // tunnelFault), status (101, or the refusal's status), start, end (RFC 3339), toService
  // and toServiceSha256 (the bytes of the client's data messages written to the service,
  // and their SHA-256 in hex), toClient and toClientMessages (the bytes sent to the client,
  // in that many binary messages), serviceReceived and serviceSha256 (what the service
  // itself read; left out when it did not report in time), messages (the client's messages
  // by type: text, binary, ping, pong, close), pingFlood (the bytes of pings that the fault
  // sent; left out when 0), closeCode (of the client's close frame, 1005 for one without a
  // code; null when none came), closeText (left out when empty), ended (what ended it
  // first: "refused", "bad-accept", "handshake-failed", "service-unreachable",
  // "client-close", "client-gone", "service-closed", "fault:close", "fault:reset",
  // "fault:close-frame", "platform-closed") and error (left out when empty).
  std::vector<nlohmann::json> Tunnels() const;
  // Tunnels(), once it holds at least count records; after timeout what there is, and the
  // current test fails.
  std::vector<nlohmann::json> AwaitTunnels(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The agents' tunnel counts: tunnelsOpen (upgraded and not yet recorded), tunnelsMaxOpen
  // (the most open at once) and tunnelsTotal (all upgraded so far).
  nlohmann::json TunnelStats() const;
  // The token grants that the platform's UAA served, in order: grantType ("password",
  // "refresh_token"), user, status, generation and expiresAtMillis.
  nlohmann::json TokenGrants() const;
  // What the platform wrote to standard error (its complaints).
  std::string Log() const;

 private:
  void Start(const nlohmann::json& state);
  nlohmann::json Stats() const;
  nlohmann::json Control(const std::string& target) const;

  TempDir dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string plainUrl_, httpsUrl_;
  std::filesystem::path caFile_;
};

// The host's configuration file in the form cf 6.53 and 7 write it after `cf api`,
// `cf auth` and `cf target` (GUID in capitals, AllowSSH, SSLDisabled, ColorEnabled...). The
// members the plug-in reads can be left out (nullopt: not written at all); the others hold
// what a logged-in cf holds.
struct CfConfig {
  std::optional<std::string> target;
  std::optional<std::string> accessToken;
  std::optional<std::string> orgName;    // OrganizationFields.Name
  std::optional<std::string> spaceGuid;  // SpaceFields.GUID
  std::optional<std::string> spaceName;  // SpaceFields.Name
  // SpaceFields.Guid instead of GUID, as files written before cf 6.17.1 spell it.
  bool olderGuidSpelling = false;
  bool sslDisabled = false;    // SSLDisabled: `cf api --skip-ssl-validation`
  std::string colorEnabled{};  // ColorEnabled: "", or "true"/"false" from `cf config --color`
  std::string refreshToken = "bearer refresh-token-1";  // RefreshToken

  nlohmann::ordered_json ToJson() const;
};

// Writes <dir>/cfhome/.cf/config.json with config (or with content as it is) and returns
// <dir>/cfhome, the value for CF_HOME.
std::filesystem::path WriteCfHome(const TempDir& dir, const CfConfig& config);
std::filesystem::path WriteCfHome(const TempDir& dir, const std::string& content);

}  // namespace e2e
