#include "resource/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "util/path.h"

namespace resource {
namespace {

std::optional<util::Json> cfConfigObj;
// Borrowed, not owned: the connection must outlive the commands run through it.
host::CliConnection* cliConnection = nullptr;

// A configuration file is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxConfigSize = 16 << 20;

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
  // Opened once and without waiting: a FIFO at the path would otherwise block the run in
  // open() until a writer came, which may be never.
  base::Fd file(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    return base::Error(
        fmt::format("The cf configuration file cannot be found at path: {} .", path));
  }
  auto invalid = [&](std::string_view reason) {
    return base::Error(
        fmt::format("The cf configuration file at path: {} cannot be read: {}", path, reason));
  };
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return invalid("it is not a regular file");
  }
  if (info.st_size > kMaxConfigSize) return invalid("it is too large");
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid("it could not be read whole");
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > static_cast<std::size_t>(kMaxConfigSize))
      return invalid("it is too large");
  }

  base::Result<util::Json> decoded = util::GetJsonObjFromReader(content);
  if (!decoded.ok()) return invalid(decoded.error().message());
  if (!decoded->is_object()) return invalid("it does not hold a JSON object");
  cfConfigObj = std::move(decoded).value();
  return {};
}

// The pointer leads into the cache, so the next LoadCfConfigObj makes it invalid; fetch it again
// after a reload.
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
base::Result<std::string> RefreshToken() {
  return value("RefreshToken");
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

host::CliConnection* SetCliConnection(host::CliConnection* connection) {
  return std::exchange(cliConnection, connection);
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
