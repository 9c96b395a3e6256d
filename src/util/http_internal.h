// The HTTP client's inner steps, visible to its own sources and its tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/http.h"
#include "util/result.h"

struct ssl_ctx_st;

namespace util {

// The URL that a request goes to, and whether it goes out over TLS.
struct CheckedUrl {
  std::string url;
  bool secure = false;
};

// Applies the URL rules of the request functions (see SendGetRequest); reads SKIP_SSL.
Result<CheckedUrl> checkUrl(std::string_view url, bool forceSecure);

// The parts of an http or https URL that the client needs.
struct UrlParts {
  std::string scheme;    // "http" or "https", lower case
  std::string hostPort;  // as written, without user information: the Host header
  std::string host;      // lower case, IPv6 without brackets
  int port = 0;          // the scheme's default when none is written
  std::string target;    // path and query as sent on the request line ("/" at least)
};

// Splits url; fails with "parse \"<url>\": <reason>" for what no request can be made of.
// Spaces, control bytes and non-ASCII bytes in path and query are percent-encoded.
Result<UrlParts> parseUrl(std::string_view url);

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

// The whole road of one request: checkUrl, building the request (Authorization, headers,
// Accept, and with jsonPut the Content-Type rule of SendPutRequestWithJson), the dumps and
// the transport.
Result<Response> sendHttpRequest(std::string_view method, std::string_view url,
                                 std::string_view token, const Headers& headers, BodySource* body,
                                 bool forceSecure, bool jsonPut = false);

}  // namespace util
