// The user's login and target as the host keeps them in <CF_HOME or HOME>/.cf/config.json:
// read, never written, cached for the run. The module also holds the host connection of
// the run, through which the access check and the mode switch run core commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/plugin.h"
#include "util/json.h"

namespace resource {

// <dir>/.cf/config.json, where dir is CF_HOME when set and not empty, otherwise HOME;
// cleaned as a path join cleans it (an empty dir gives the relative .cf/config.json).
std::string ConstructCfConfigPath();

// Reads the file again and replaces the cache. A file that cannot be opened clears the
// cache and gives "The cf configuration file cannot be found at path: <path> ."; one that
// does not hold a JSON object also clears it, with an error naming the path and the reason.
base::Status LoadCfConfigObj();

// The cached document, loading it first when nothing is cached.
base::Result<const util::Json*> GetCfConfigObj();

// One value each, by its key path in the file. A missing member gives the lookup error
// naming the path's first key; a member holding "" gives "" without error.
base::Result<std::string> ApiEndpoint();  // "Target"
base::Result<std::string> OrgName();      // "OrganizationFields/Name"
base::Result<std::string> SpaceName();    // "SpaceFields/Name"
// "SpaceFields/GUID" as cf writes it; a file without that member, from an older cf,
// is read at "SpaceFields/Guid". The lookup error names "SpaceFields" either way.
base::Result<std::string> SpaceGuid();
base::Result<std::string> AccessToken();   // "AccessToken"
base::Result<std::string> RefreshToken();  // "RefreshToken"

// What the user told cf about the platform's certificates and the colours: true when the
// file says "SSLDisabled": true (`cf api --skip-ssl-validation`); false for false, a missing
// member, another kind of value, or a file that cannot be read.
bool SSLDisabled();
// "ColorEnabled" as `cf config --color` writes it: "true" or "false"; nullopt for "" (cf's
// own default), any other value, a missing member, or a file that cannot be read.
std::optional<bool> ColorEnabled();

// The host connection of the run; the run's scope (resource/runscope.h) sets it before
// anything else runs. Returns the one it replaces.
host::CliConnection* SetCliConnection(host::CliConnection* connection);

// Runs a core command of the host (args such as {"oauth-token"} or {"restart", app}) on the
// run's connection, its terminal output off; the output is of no interest, only whether
// it worked. Errors: no connection was set ("There is no connection to the cf command
// line."), and the host's or its channel's.
base::Status RunHostCommand(const std::vector<std::string>& args);

}  // namespace resource
