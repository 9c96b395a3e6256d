// The platform stand-in (`platform`, the Cloud Controller over plain HTTP and HTTPS) for
// the end-to-end tests, and the host's configuration file that points the plug-in at it.
#pragma once

#include <sys/types.h>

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
  std::vector<PlatformRoute> routes;
};

// Makes every request with this method (empty: any) and exact path answer as given,
// before the token check; times > 0 limits it to the next `times` requests. cutAfter
// announces the whole body but sends only its first cutAfter bytes, then hangs up.
struct ScriptedReply {
  std::string method = "GET";
  std::string path{};
  int status = 200;
  std::map<std::string, std::string> headers{};
  std::string body{};
  int times = 0;
  std::optional<int> cutAfter{};
};

struct PlatformState {
  std::string token;  // the exact Authorization value the platform accepts
  std::vector<PlatformApp> apps;
  std::vector<ScriptedReply> script;

  nlohmann::json ToJson() const;
};

// One request as the platform received it.
struct ReceivedRequest {
  std::string listener;  // "http" or "https"
  std::string method;
  std::string path;   // decoded
  std::string query;  // raw, as sent
  std::string body;
  nlohmann::json headers;  // canonical name -> list of values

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

  // Every request received so far but those of the control interface, in order.
  std::vector<ReceivedRequest> Requests() const;
  // The TCP connections accepted so far on the port "http" or "https".
  int Connections(std::string_view listener) const;
  // What the platform wrote to standard error (its complaints).
  std::string Log() const;

 private:
  void Start(const nlohmann::json& state);

  TempDir dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  std::string plainUrl_, httpsUrl_;
  std::filesystem::path caFile_;
};

// The members of the host's configuration file that the plug-in reads; a member left
// nullopt is not written at all.
struct CfConfig {
  std::optional<std::string> target;
  std::optional<std::string> accessToken;
  std::optional<std::string> orgName;    // OrganizationFields.Name
  std::optional<std::string> spaceGuid;  // SpaceFields.Guid
  std::optional<std::string> spaceName;  // SpaceFields.Name

  nlohmann::json ToJson() const;
};

// Writes <dir>/cfhome/.cf/config.json with config (or with content as it is) and returns
// <dir>/cfhome, the value for CF_HOME.
std::filesystem::path WriteCfHome(const TempDir& dir, const CfConfig& config);
std::filesystem::path WriteCfHome(const TempDir& dir, const std::string& content);

}  // namespace e2e
