// Where the container agent answers: the application's route, from its summary.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "util/json.h"

namespace agent {

// The route (host name "." domain name, no scheme, port or path) of the application with
// GUID appGuid: the first route with a string host and, separately, the first with a
// string domain name; the host alone when there is no domain name. Errors: "The
// application's GUID must not be empty.", the transport's, "Cannot get the application URL:
// <body>" for a status other than 200, the decoder's, and "The host must not be empty.".
base::Result<std::string> GetAppUrlByGuid(std::string_view appGuid);

// The route named by a decoded application summary, as GetAppUrlByGuid builds it.
base::Result<std::string> RouteFromSummary(const util::Json& summary);

}  // namespace agent
