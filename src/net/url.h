// The URL rules that the requests and the tunnel share: which host is reached without TLS,
// how an http, https, ws or wss URL splits into what a client needs, and the agent's
// tunnel endpoint for a route. Nothing here sends anything.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

// The one host that is reached without TLS, as a server on this machine: the address
// itself only, so "127.0.0.1.example.com" and "127.0.0.10" keep TLS.
inline constexpr std::string_view kPlainHost = "127.0.0.1";

// The host of the authority of url, which starts with a scheme and "://", as written:
// without user information and port, an IPv6 address with its brackets.
std::string_view HostOf(std::string_view url);

// The URL that a request goes to, and whether it goes out over TLS.
struct CheckedUrl {
  std::string url;
  bool secure = false;
};

// Refusal of a URL that is empty or does not start with "http://" or "https://" followed
// by something.
inline constexpr std::string_view kBadUrlMessage =
    "The url must not be empty and must match http://host or https://host.";

// The URL rules of the request functions (util/http.h): refuses what kBadUrlMessage
// describes; a URL whose host is exactly kPlainHost, or any URL while SKIP_SSL is "true",
// goes out as "http://"; otherwise forceSecure turns "http://" into "https://". Only the
// scheme changes.
base::Result<CheckedUrl> CheckRequestUrl(std::string_view url, bool forceSecure);

// The parts of an http or https URL that a client needs.
struct UrlParts {
  std::string scheme;    // "http" or "https", lower case
  std::string hostPort;  // as written, without user information: the Host header
  std::string host;      // lower case, IPv6 without brackets
  int port = 0;          // the scheme's default when none is written
  std::string target;    // path and query as sent on the request line ("/" at least)
};

// Splits url; fails with "parse \"<url>\": <reason>" for what no request can be made of.
// Spaces and non-ASCII bytes in path and query are percent-encoded; control bytes anywhere
// are refused.
base::Result<UrlParts> ParseUrl(std::string_view url);

// A WebSocket URL as a client connects to it.
struct WebSocketUrl {
  bool secure = false;  // wss
  UrlParts parts;       // those of the same URL with http for ws and https for wss
  std::string host;     // the Host header: parts.hostPort without the scheme's default port
};

// Splits a "ws://" or "wss://" URL. Errors: "parse \"<url>\": the scheme is not ws or
// wss", and "parse \"<url>\": " followed by ParseUrl's error for the http form.
base::Result<WebSocketUrl> ParseWebSocketUrl(std::string_view url);

// A route that the agent's URLs and the tunnel are made of: a host name (letters, digits,
// "-", "_" and dots, a trailing dot allowed, no empty label), an IPv4 address in dotted
// decimal, or an IPv6 address in brackets; then optionally ":" and a port of 1 to 65535 in
// decimal. Anything else (user information, a path, a query or fragment, percent-encoding,
// a wildcard, blanks or control bytes) could send the requests, and the token, somewhere
// else than the host the route seems to name: it fails with "The application's route
// \"<route>\" is not a host name with an optional port: <reason>", the route's control
// bytes shown as escapes. A name whose last label is all digits must be an IPv4 address.
base::Status CheckRoute(std::string_view route);

// The base URL of the agent's tunnel endpoint for route (host, optional port and path, no
// scheme): "ws://<route>" when its host is exactly kPlainHost, else "wss://<route>", with
// ":443" after the host unless the route names a port.
std::string TunnelBaseUrl(std::string_view route);

}  // namespace net
