// The request functions' inner steps, visible to their own source and its tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/message.h"
#include "util/http.h"

namespace util {

// Writes the request in its HTTP/1.1 wire form to the trace log; a multipart body is left
// out and "[MULTIPART/FORM-DATA CONTENT HIDDEN]" follows. A body that cannot be read gives
// "Error dumping request\n<reason>\n" instead. The body is rewound afterwards.
void dumpRequest(net::Request& req);

// Writes the reply in its wire form (status line, headers, empty line, body) to the trace.
void dumpResponse(const Response& res);

// The whole road of one request: CheckRequestUrl, building the request (Authorization, headers,
// Accept, and with jsonPut the Content-Type rule of SendPutRequestWithJson), the dumps,
// net::Transport(), and the one retry of SetTokenRenewal after a 401.
base::Result<Response> sendHttpRequest(std::string_view method, std::string_view url,
                                       std::string_view token, const Headers& headers,
                                       BodySource* body, bool forceSecure, bool jsonPut = false);

}  // namespace util
