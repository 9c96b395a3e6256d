/*
 * Lets a command go on only once its login, target and application have been checked. CanAccessApp
 * reads endpoint, space and token from the loaded configuration, stops at the first one missing,
 * then renews the token and looks the application up by name over HTTP. The renewal is
 * RefreshToken, which RenewTokensOnRefusal also hands to the request functions.
 */
#include "security/securitymanager.h"

#include <fmt/format.h>

#include "base/text.h"
#include "resource/config.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/http.h"
#include "util/json.h"

namespace security {
namespace {

// An accessor's error counts as "not set": the user is then told what to do about it.
std::string valueOrEmpty(base::Result<std::string> value) {
  return value.ok() ? std::move(value).value() : std::string();
}

}  // namespace

base::Result<std::string> RefreshToken() {
  TRY(resource::RunHostCommand({"oauth-token"}));

  // The host has written the refreshed token into its configuration file.
  if (base::Status reloaded = resource::LoadCfConfigObj(); !reloaded.ok()) {
    // A failed reload is only traced; the accessors below then answer from whatever configuration
    // is still loaded.
    trace::Logger().Printf("Cannot reload the cf configuration after the token refresh: {}",
                           reloaded.error().message());
  }
  auto refreshedToken = resource::AccessToken();
  // Whatever text repeats them, the tokens cf holds now never reach the trace.
  if (refreshedToken.ok()) trace::AddSecret(*refreshedToken);
  // This token is read only to be hidden, so failing to read it changes nothing for the caller.
  if (auto refresh = resource::RefreshToken(); refresh.ok()) trace::AddSecret(*refresh);
  if (!refreshedToken.ok()) {
    trace::Logger().Printf("Cannot read the refreshed token: {}", refreshedToken.error().message());
  }
  // A read error has become a successful result holding "", so callers must test for an empty
  // token as well as for a failure.
  return valueOrEmpty(std::move(refreshedToken));
}

void RenewTokensOnRefusal() {
  util::SetTokenRenewal([]() -> base::Result<std::string> { return RefreshToken(); });
}

base::Result<std::string> CanAccessApp(std::string_view appName, std::ostream& out) {
  if (appName.empty()) return base::Error::Told(out, "The application name is missing\n");

  const std::string endpoint = valueOrEmpty(resource::ApiEndpoint());
  const std::string spaceGuid = valueOrEmpty(resource::SpaceGuid());
  std::string token = valueOrEmpty(resource::AccessToken());
  // The refresh below may replace this token, and RefreshToken registers only what it reads
  // afterwards.
  trace::AddSecret(token);
  if (endpoint.empty()) {
    return base::Error::Told(out, "No API endpoint set, use '" + terminal::CommandColor("cf api") +
                                      "' to target an endpoint\n");
  }
  // Login is tested before the space, so a user who lacks both is sent to log in first.
  if (token.empty()) {
    return base::Error::Told(
        out, "Not logged in, use '" + terminal::CommandColor("cf login") + "' to log in\n");
  }
  if (spaceGuid.empty()) {
    return base::Error::Told(out, "No org/space targeted, use '" +
                                      terminal::CommandColor("cf target -o ORG -s SPACE") +
                                      "' to target an org and space\n");
  }

  // The configuration is reloaded in here, but endpoint and spaceGuid are copies taken before it
  // and stay as checked.
  TRY_ASSIGN(token, RefreshToken());
  if (token.empty()) return base::Error::Told(out, "Not able to load oAuth token\n");

  // The whole "name:..." term is escaped, so that a "&" in the name cannot start another query
  // parameter.
  const std::string url =
      fmt::format("{}/v2/spaces/{}/apps?q={}&inline-relations-depth=1", endpoint, spaceGuid,
                  base::QueryEscape("name:" + std::string(appName)));
  TRY_ASSIGN(util::Response reply, util::SendGetRequest(url, token, {}, true));

  if (reply.statusCode == 200) {
    trace::Logger().Printf("Successfully get the response from {}", url);
    // Status 200 alone is not success: without a readable GUID, control falls through to the
    // failure text below.
    auto guid = util::GetStringValueFromJsonReader("resources/metadata/guid", reply.body);
    if (guid.ok()) return guid;
    trace::Logger().Printf("Can not retrieve application information: {}", guid.error().message());
  } else {
    trace::Logger().Printf("Get {} error response when retrieving application information: {}",
                           reply.statusCode, util::GetErrorObjFromReader(reply.body).message());
  }
  out << terminal::FailureColor("Failed") << '\n';
  out << "Can not retrieve the information of application " << terminal::EntityNameColor(appName)
      << '\n';
  // Platforms can switch v2 off; the lookup then fails for every application alike.
  if (reply.statusCode == 404 && base::TrimSpace(reply.body) == "V2 endpoints disabled") {
    out << "The platform has turned off version 2 of the Cloud Controller API, which this "
           "plug-in needs; the platform's operator can turn it on again.\n";
  }
  return base::Error::Told();
}

}  // namespace security
