// The HTTP client's inner steps, visible to its own sources and its tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "util/http.h"
#include "util/http_transport.h"
#include "util/url.h"

namespace util {

// The proxy for a request to url under options ("http://..." etc.), or "" for a direct
// connection.
std::string proxyFor(const HttpClientOptions& options, const UrlParts& url);

// The User-Agent of every request.
extern const std::string_view kUserAgent;

// Writes the request in its HTTP/1.1 wire form to the trace log; a multipart body is left
// out and "[MULTIPART/FORM-DATA CONTENT HIDDEN]" follows. A body that cannot be read gives
// "Error dumping request\n<reason>\n" instead. The body is rewound afterwards.
void dumpRequest(Request& req);

// Writes the reply in its wire form (status line, headers, empty line, body) to the trace.
void dumpResponse(const Response& res);

// The process-wide libcurl client: made from HttpClientOptions::FromEnvironment() at the
// first call, unless ConfigureHttpClient made it.
HttpTransport& CurlTransport();

// The whole road of one request: CheckRequestUrl, building the request (Authorization, headers,
// Accept, and with jsonPut the Content-Type rule of SendPutRequestWithJson), the dumps and
// the transport set by SetHttpTransport, else CurlTransport().
base::Result<Response> sendHttpRequest(std::string_view method, std::string_view url,
                                       std::string_view token, const Headers& headers,
                                       BodySource* body, bool forceSecure, bool jsonPut = false);

}  // namespace util
