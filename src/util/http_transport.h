// The seam under the request functions of util/http.h: what carries a request, once its
// URL is checked and its headers are set, to the server and brings the reply back. The
// process-wide libcurl client is that transport unless another one is set; the unit tests
// set a scripted one (tests/unit/scripted_http.h), so that what an action does with a
// reply can be checked without a server.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "util/http.h"
#include "util/url.h"

namespace util {

// A request ready to be dumped and sent. headers holds everything but Host, User-Agent and
// Content-Length, which the rendering and the transport add.
struct Request {
  std::string method;
  std::string url;
  UrlParts parts;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, sorted
  BodySource* body = nullptr;                                // null: no body at all
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Sends req and returns the reply, whatever its status, or why there is none. The
  // libcurl client follows redirects by the rules of the request functions and fails as
  // "<Method> \"<url>\": <detail>" ("Get", "Put", ...).
  virtual base::Result<Response> Perform(const Request& req) = 0;
};

// Makes the request functions send through transport (not owned; it must outlive its
// use); nullptr goes back to the process-wide libcurl client, which is made, and libcurl
// loaded, only when a request first needs it. Not to be called while a request runs.
void SetHttpTransport(HttpTransport* transport);

}  // namespace util
