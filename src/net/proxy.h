// The proxy rules of the libcurl client, apart so that its tests and the URL fuzz target
// can check them without a client.
#pragma once

#include <string>

#include "net/http_transport.h"
#include "net/url.h"

namespace net {

// The proxy for a request to url under options ("http://..." etc.), or "" for a direct
// connection.
std::string proxyFor(const HttpClientOptions& options, const UrlParts& url);

}  // namespace net
