// The seam under the request functions of util/http.h: what carries a request, once its
// URL is checked and its headers are set, to the server and brings the reply back. The
// process-wide libcurl client (proxies, TLS with the trusted roots, redirects, connection
// reuse) is that transport unless another one is set; the unit tests set a fake platform
// (tests/unit/fake_platform.h), so that what an action does with a reply can be checked
// without a server.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/version.h"
#include "net/message.h"
#include "net/tls_roots.h"

namespace net {

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Sends req and returns the reply, whatever its status, or why there is none. The
  // libcurl client follows redirects by the rules of the request functions and fails as
  // "<Method> \"<url>\": <detail>" ("Get", "Put", ...).
  virtual base::Result<Response> Perform(const Request& req) = 0;
};

// The transport that requests go through: the one SetHttpTransport set, else the
// process-wide libcurl client, which is made, and libcurl loaded, at the first call.
HttpTransport& Transport();

// Makes Transport() answer transport (not owned; it must outlive its use); nullptr goes
// back to the libcurl client. The run's scope sets it (resource/runscope.h). Not to be
// called while a request runs.
void SetHttpTransport(HttpTransport* transport);

// Starts loading libcurl, and OpenSSL under it, on a thread of its own, for a run that is
// about to make requests: the loading (some thirty shared libraries) then overlaps what the
// run does before its first request, which waits for what is left of it. Harmless when
// called again or when SetHttpTransport set another transport; without a call, the first
// request loads the libraries itself. A thread that cannot start leaves it to that request.
void PreloadTransport();

// The User-Agent of every request.
inline constexpr std::string_view kUserAgent = base::kUserAgentText;

// The bounds of connecting, as cf's own requests have them. A connection that stands has no
// bound: an upload or a restart may take long.
//  - the name lookup and the TCP connection together, unless CF_DIAL_TIMEOUT says otherwise;
inline constexpr long kDefaultDialTimeoutMs = 6000;
//  - a proxy's CONNECT, when there is one, and the TLS handshake together (Go's transport
//    gives the TLS handshake 10 s).
inline constexpr long kTlsHandshakeTimeoutMs = 10000;

// A duration as Go prints one: "30s", "1.5s", "200ms".
std::string DurationText(std::chrono::milliseconds duration);

// Settings of the process-wide libcurl client.
struct HttpClientOptions {
  // Proxy for http:// and for https:// URLs ("host:port" means "http://host:port"); empty:
  // direct. Loopback hosts and localhost never use a proxy.
  std::string httpProxy;
  std::string httpsProxy;
  // Hosts that are reached directly: a comma-separated list of "*", host names (with their
  // subdomains; ".name" or "*.name" for the subdomains only), IP addresses and CIDR blocks,
  // each optionally with ":port".
  std::string noProxy;
  // Limit of the name lookup and the TCP connection (to the proxy, when there is one)
  // together; 0: none of ours. The error: "dial tcp <host:port>: i/o timeout", after
  // "proxyconnect tcp: " for a proxy.
  long dialTimeoutMs = kDefaultDialTimeoutMs;
  // Limit of what comes after the TCP connection before the request can go: a proxy's
  // CONNECT and the TLS handshake; 0: none of ours. The error: "tls: the server did not
  // complete the TLS handshake within <duration>" (for a proxy, "(the proxy's CONNECT
  // included)" after it). Each bound is checked about once a second, so it may run up to a
  // second over.
  long tlsHandshakeTimeoutMs = kTlsHandshakeTimeoutMs;
  // PEM certificates trusted in addition to the system's roots: a file, and a
  // colon-separated list of directories. A directory with hash-named links (as
  // `openssl rehash` makes them) is searched by hash when needed; another is read whole.
  std::string extraRootsFile;
  std::string extraRootsDirs;
  // The system's roots; empty: SystemRoots::Find(). Tests name others.
  std::optional<SystemRoots> systemRoots;
  // Replies with a larger body fail instead of being read.
  std::size_t maxReplyBytes = std::size_t{64} << 20;
  // Whether the server's certificate and host name are checked (net/tls_roots.h's
  // PeerVerification). Unchecked, an https URL still goes over TLS.
  bool verifyPeer = true;

  // The settings of the environment as it is now (net/settings.h's Settings: the proxy
  // variables, CF_DIAL_TIMEOUT, SSL_CERT_FILE and SSL_CERT_DIR).
  static HttpClientOptions FromEnvironment();
};

// Replaces the process-wide libcurl client by a new one with these settings; the old one's
// connections are closed. Without a call, the first request creates the client from the
// run's settings (net/settings.h's RunSettings()), verifying peers as PeerVerification() then says.
// Not to be called while a request runs.
void ConfigureHttpClient(const HttpClientOptions& options);

}  // namespace net
