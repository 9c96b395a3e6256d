// The request functions through which every request to the Cloud Controller and to the
// container agent goes: URL rules (plain HTTP for the loopback address and SKIP_SSL, HTTPS
// otherwise when asked), the access token and default headers, TLS, proxies, connection
// reuse, and the request and reply dumps in the trace log. The caller judges the status.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/message.h"

namespace util {

// Header names and values that a caller adds to a request. Names are matched without
// regard to letter case and sent in their canonical form ("content-type" as Content-Type).
using Headers = std::map<std::string, std::string>;

// The request's body and the reply are the network's types (net/message.h).
using net::BodySource;
using net::MemoryBody;
using net::Response;

// The default Accept value of every request whose caller sets none.
inline constexpr std::string_view kDefaultAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8";

// The request functions. Each checks url by the rules of CheckRequestUrl (net/url.h:
// kBadUrlMessage; then a URL whose host is exactly 127.0.0.1, or any URL while SKIP_SSL is
// "true", goes out as "http://", and otherwise forceSecure turns "http://" into
// "https://"), sends token unchanged as Authorization (none when empty), then the caller's
// headers, and kDefaultAccept unless headers hold an Accept. Redirects are followed (at
// most 10; Authorization only to the URL's own scheme, host and port). The request and the
// reply are written to the trace log. Returns the reply whatever its status, or an error
// for a refused URL, a URL that cannot be parsed, a transport failure (with the detail:
// host, refused, timed out, certificate problem), a body that cannot be read, or a reply
// body larger than the client's limit (64 MiB).
// body may be null (sent as an empty body with Content-Length 0); it must outlive the call.
base::Result<Response> SendGetRequest(std::string_view url, std::string_view token,
                                      const Headers& headers, bool forceSecure);
base::Result<Response> SendDeleteRequest(std::string_view url, std::string_view token,
                                         const Headers& headers, bool forceSecure);
base::Result<Response> SendPostRequest(std::string_view url, std::string_view token,
                                       const Headers& headers, BodySource* body, bool forceSecure);
base::Result<Response> SendPutRequest(std::string_view url, std::string_view token,
                                      const Headers& headers, BodySource* body, bool forceSecure);

// Where a renewed token comes from when the platform answers 401 to the one sent (for the
// run, the host's "oauth-token"). With one set, a request refused with 401 is sent once more
// with the token it gives, when that is another one and the body can start again; the host
// is asked once per refused token, and a renewal that fails or gives nothing leaves the 401
// reply as it came. Unset (the default) and after SetTokenRenewal({}): no retries.
using TokenRenewal = std::function<base::Result<std::string>()>;
void SetTokenRenewal(TokenRenewal renewal);

// SendPutRequest for a JSON body: when headers hold no Accept, it sets kDefaultAccept and
// also Content-Type "application/json"; when they hold an Accept, it sets neither.
base::Result<Response> SendPutRequestWithJson(std::string_view url, std::string_view token,
                                              const Headers& headers, BodySource* body,
                                              bool forceSecure);

}  // namespace util
