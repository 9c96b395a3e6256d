// The request functions through which every request to the Cloud Controller and to the
// container agent goes: URL rules (plain HTTP for the loopback address and SKIP_SSL, HTTPS
// otherwise when asked), the access token and default headers, TLS, proxies, connection
// reuse, and the request and reply dumps in the trace log. The caller judges the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "util/url.h"

namespace util {

// Header names and values that a caller adds to a request. Names are matched without
// regard to letter case and sent in their canonical form ("content-type" as Content-Type).
using Headers = std::map<std::string, std::string>;

// A request body: its length is known before sending, it is read front to back in chunks,
// and it can start again from its first byte when a request has to be sent once more (a
// redirect that keeps the body, a connection that broke before the reply).
class BodySource {
 public:
  virtual ~BodySource() = default;

  // The number of bytes that Read yields in all, from the start.
  virtual std::uint64_t Size() const = 0;

  // Copies the next bytes into buffer and returns how many; 0 at the end.
  virtual base::Result<std::size_t> Read(std::span<char> buffer) = 0;

  // Makes the next Read start at the first byte again.
  virtual base::Status Rewind() = 0;

  // Called about once a second while the whole body has gone out and the reply has not
  // come yet (the peer is storing or extracting what it got).
  virtual void Waiting() {}
};

// A body held in memory.
class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}

  std::uint64_t Size() const override { return data_.size(); }
  base::Result<std::size_t> Read(std::span<char> buffer) override;
  base::Status Rewind() override {
    offset_ = 0;
    return {};
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// A reply, whatever its status. After redirects it is the reply of the last request.
struct Response {
  int statusCode = 0;
  std::string statusLine;  // as received, without the line end: "HTTP/1.1 200 OK"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first value of the header `name` (any letter case); empty when there is none.
  std::string_view Header(std::string_view name) const;
};

// The default Accept value of every request whose caller sets none.
inline constexpr std::string_view kDefaultAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8";

// The request functions. Each checks url by the rules of CheckRequestUrl (util/url.h:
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

// SendPutRequest for a JSON body: when headers hold no Accept, it sets kDefaultAccept and
// also Content-Type "application/json"; when they hold an Accept, it sets neither.
base::Result<Response> SendPutRequestWithJson(std::string_view url, std::string_view token,
                                              const Headers& headers, BodySource* body,
                                              bool forceSecure);

// Settings of the process-wide HTTP client.
struct HttpClientOptions {
  // Proxy for http:// and for https:// URLs ("host:port" means "http://host:port"); empty:
  // direct. Loopback hosts and localhost never use a proxy.
  std::string httpProxy;
  std::string httpsProxy;
  // Hosts that are reached directly: a comma-separated list of "*", host names (with their
  // subdomains; ".name" or "*.name" for the subdomains only), IP addresses and CIDR blocks,
  // each optionally with ":port".
  std::string noProxy;
  // Limit of each connection attempt, name resolution included; 0: the system's own.
  long dialTimeoutMs = 0;
  // PEM certificates trusted in addition to the system's roots: a file, and a
  // colon-separated list of directories. A directory with hash-named links (as
  // `openssl rehash` makes them) is searched by hash when needed; another is read whole.
  std::string extraRootsFile;
  std::string extraRootsDirs;
  // Replies with a larger body fail instead of being read.
  std::size_t maxReplyBytes = std::size_t{64} << 20;

  // The settings of the environment: HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy,
  // NO_PROXY/no_proxy (upper case first, the first non-empty wins), CF_DIAL_TIMEOUT
  // (whole seconds; anything else means no limit), SSL_CERT_FILE and SSL_CERT_DIR.
  static HttpClientOptions FromEnvironment();
};

// Replaces the process-wide client by a new one with these settings; the old one's
// connections are closed. Without a call, the first request creates the client from
// HttpClientOptions::FromEnvironment(). Not to be called while a request runs.
void ConfigureHttpClient(const HttpClientOptions& options);

}  // namespace util
