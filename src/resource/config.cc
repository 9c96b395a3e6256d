#include "resource/config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

namespace resource {
namespace {

std::optional<util::Json> cfConfigObj;
host::CliConnection* cliConnection = nullptr;

// A configuration file is a few kilobytes; anything far larger is not one.
constexpr std::streamoff kMaxConfigSize = 16 << 20;

base::Result<std::string> value(std::string_view keyPath) {
  TRY_ASSIGN(const util::Json* config, GetCfConfigObj());
  return util::GetStringValueFromRawJson(keyPath, config);
}

}  // namespace

std::string ConstructCfConfigPath() {
  const char* cfHome = std::getenv("CF_HOME");
  const char* home = std::getenv("HOME");
  std::string dir = cfHome && *cfHome ? cfHome : (home ? home : "");
  if (dir.empty()) return ".cf/config.json";
  return util::NormalizePath(dir + "/.cf/config.json");
}

base::Status LoadCfConfigObj() {
  const std::string path = ConstructCfConfigPath();
  cfConfigObj.reset();
  if (!util::CheckFileExist(path)) {
    return base::Error(
        fmt::format("The cf configuration file cannot be found at path: {} .", path));
  }
  auto invalid = [&](std::string_view reason) {
    return base::Error(
        fmt::format("The cf configuration file at path: {} cannot be read: {}", path, reason));
  };
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (!in || size < 0) return invalid("it is not a readable file");
  if (size > kMaxConfigSize) return invalid("it is too large");
  in.seekg(0);
  std::string content(static_cast<std::size_t>(size), '\0');
  if (!in.read(content.data(), size)) return invalid("it could not be read whole");

  base::Result<util::Json> decoded = util::GetJsonObjFromReader(content);
  if (!decoded.ok()) return invalid(decoded.error().message());
  if (!decoded->is_object()) return invalid("it does not hold a JSON object");
  cfConfigObj = std::move(decoded).value();
  return {};
}

base::Result<const util::Json*> GetCfConfigObj() {
  if (!cfConfigObj) TRY(LoadCfConfigObj());
  return &*cfConfigObj;
}

base::Result<std::string> ApiEndpoint() {
  return value("Target");
}
base::Result<std::string> OrgName() {
  return value("OrganizationFields/Name");
}
base::Result<std::string> SpaceName() {
  return value("SpaceFields/Name");
}
base::Result<std::string> SpaceGuid() {
  base::Result<std::string> guid = value("SpaceFields/GUID");
  if (guid.ok()) return guid;
  // Files written before cf spelled the key in capitals.
  base::Result<std::string> older = value("SpaceFields/Guid");
  return older.ok() ? older : guid;
}
base::Result<std::string> AccessToken() {
  return value("AccessToken");
}

bool SSLDisabled() {
  auto config = GetCfConfigObj();
  if (!config.ok()) return false;
  const util::Json& object = **config;
  auto member = object.find("SSLDisabled");
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

std::optional<bool> ColorEnabled() {
  auto config = GetCfConfigObj();
  if (!config.ok()) return std::nullopt;
  auto setting = util::GetStringValueFromRawJson("ColorEnabled", *config);
  if (!setting.ok()) return std::nullopt;
  if (*setting == "true") return true;
  if (*setting == "false") return false;
  return std::nullopt;
}

void SetCliConnection(host::CliConnection* connection) {
  cliConnection = connection;
}
base::Status RunHostCommand(const std::vector<std::string>& args) {
  if (cliConnection == nullptr) {
    return base::Error("There is no connection to the cf command line.");
  }
  // A core command may take minutes (a restart): what the user was told so far must be on
  // the screen while it runs, not after it.
  std::cout.flush();
  std::cerr.flush();
  TRY(cliConnection->CliCommandWithoutTerminalOutput(args));
  return {};
}

}  // namespace resource
