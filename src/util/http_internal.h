// The HTTP client's inner steps, visible to its own sources and its tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/http.h"
#include "util/result.h"
#include "util/url.h"

struct ssl_ctx_st;

namespace util {

// The proxy for a request to url under options ("http://..." etc.), or "" for a direct
// connection.
std::string proxyFor(const HttpClientOptions& options, const UrlParts& url);

// A request ready to be dumped and sent. headers holds everything but Host, User-Agent and
// Content-Length, which the rendering and the transport add.
struct Request {
  std::string method;
  std::string url;
  UrlParts parts;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, sorted
  BodySource* body = nullptr;                                // null: no body at all
};

// The User-Agent of every request.
extern const std::string_view kUserAgent;

// Writes the request in its HTTP/1.1 wire form to the trace log; a multipart body is left
// out and "[MULTIPART/FORM-DATA CONTENT HIDDEN]" follows. A body that cannot be read gives
// "Error dumping request\n<reason>\n" instead. The body is rewound afterwards.
void dumpRequest(Request& req);

// Writes the reply in its wire form (status line, headers, empty line, body) to the trace.
void dumpResponse(const Response& res);

// Makes context trust what the requests trust: the system's roots as libcurl finds them,
// and those of SSL_CERT_FILE and SSL_CERT_DIR. Loads the libraries when needed.
Status TrustRequestRoots(ssl_ctx_st* context);

// Sends req through the process-wide client, following redirects; every status is a reply.
Result<Response> performRequest(const Request& req);

// The whole road of one request: CheckRequestUrl, building the request (Authorization, headers,
// Accept, and with jsonPut the Content-Type rule of SendPutRequestWithJson), the dumps and
// the transport.
Result<Response> sendHttpRequest(std::string_view method, std::string_view url,
                                 std::string_view token, const Headers& headers, BodySource* body,
                                 bool forceSecure, bool jsonPut = false);

}  // namespace util
