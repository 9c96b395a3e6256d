#include "agent/infogetter.h"

#include <fmt/format.h>

#include "resource/config.h"
#include "trace/trace.h"
#include "util/http.h"
#include "util/json.h"

namespace agent {

util::Result<std::string> GetAppUrlByGuid(std::string_view appGuid) {
  if (appGuid.empty()) return util::Error("The application's GUID must not be empty.");
  auto token = resource::AccessToken();
  if (!token.ok()) return std::move(token).error();
  auto endpoint = resource::ApiEndpoint();
  if (!endpoint.ok()) return std::move(endpoint).error();

  auto reply = util::SendGetRequest(fmt::format("{}/v2/apps/{}/summary", *endpoint, appGuid),
                                    *token, {}, true);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->statusCode != 200) {
    return util::GetErrorObjFromReaderWithDescription("Cannot get the application URL",
                                                      reply->body);
  }
  auto summary = util::GetJsonObjFromReader(reply->body);
  if (!summary.ok()) return std::move(summary).error();

  auto route = RouteFromSummary(*summary);
  if (route.ok()) trace::Logger().Printf("Get the application URL {}.", *route);
  return route;
}

util::Result<std::string> RouteFromSummary(const util::Json& summary) {
  // Each part is looked up on its own: host and domain may come from different routes.
  auto host = util::GetStringValueFromRawJson("routes/host", &summary);
  auto domain = util::GetStringValueFromRawJson("routes/domain/name", &summary);
  if (!host.ok() || host->empty()) return util::Error("The host must not be empty.");
  std::string route = *host;
  if (domain.ok() && !domain->empty()) route += "." + *domain;
  return route;
}

}  // namespace agent
