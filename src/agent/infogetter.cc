#include "agent/infogetter.h"

#include "action/probes.h"
#include "net/url.h"
#include "resource/config.h"
#include "trace/trace.h"
#include "util/http.h"
#include "util/json.h"

namespace agent {

base::Result<std::string> GetAppUrlByGuid(std::string_view appGuid) {
  if (appGuid.empty()) return base::Error("The application's GUID must not be empty.");
  TRY_ASSIGN(std::string token, resource::AccessToken());
  TRY_ASSIGN(std::string endpoint, resource::ApiEndpoint());

  TRY_ASSIGN(auto reply,
             util::SendGetRequest(action::AppSummaryUrl(endpoint, appGuid), token, {}, true));
  if (reply.statusCode != 200) {
    return util::GetErrorObjFromReaderWithDescription("Cannot get the application URL", reply.body);
  }
  TRY_ASSIGN(util::Json summary, util::GetJsonObjFromReader(reply.body));

  auto route = RouteFromSummary(summary);
  if (route.ok()) trace::Logger().Printf("Get the application URL {}.", *route);
  return route;
}

base::Result<std::string> RouteFromSummary(const util::Json& summary) {
  // Each part is looked up on its own: host and domain may come from different routes.
  auto host = util::GetStringValueFromRawJson("routes/host", &summary);
  auto domain = util::GetStringValueFromRawJson("routes/domain/name", &summary);
  if (!host.ok() || host->empty()) return base::Error("The host must not be empty.");
  std::string route = *host;
  if (domain.ok() && !domain->empty()) route += "." + *domain;
  // The route goes into every agent URL and the tunnel's: text that is no host name could
  // send the requests, and the token with them, elsewhere.
  TRY(net::CheckRoute(route));
  return route;
}

}  // namespace agent
