// URLs made of what the Cloud Controller and the configuration hold (the API endpoint, a
// route, also as the tunnel's WebSocket URL), and the proxy and time-out settings of the
// environment. Input: lines NO_PROXY, URL (also taken as a route), proxy, CF_DIAL_TIMEOUT.
#include <stdlib.h>

#include <string>

#include "fuzz.h"
#include "net/http_transport.h"
#include "net/proxy.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Split(fuzz::Text(data, size), '\n', 4);
  net::HttpClientOptions options;
  options.noProxy = std::string(parts[0]);
  const std::string_view url = parts.size() > 1 ? parts[1] : std::string_view();
  options.httpProxy = options.httpsProxy = parts.size() > 2 ? std::string(parts[2]) : "p:3128";

  if (parts.size() > 3) {
    const std::string timeout(parts[3]);
    if (timeout.find('\0') == std::string::npos) {
      ::setenv("CF_DIAL_TIMEOUT", timeout.c_str(), 1);
      const long ms = net::HttpClientOptions::FromEnvironment().dialTimeoutMs;
      const bool digits = !timeout.empty() && timeout.size() <= 9 &&
                          timeout.find_first_not_of("0123456789") == std::string::npos;
      FUZZ_CHECK(ms == (digits ? std::stol(timeout) * 1000 : 0), "CF_DIAL_TIMEOUT " + timeout);
    }
  }

  // The same text as a route: one that is accepted names exactly one host, which every URL
  // made of it reaches, and only the loopback address itself goes in clear.
  if (net::CheckRoute(url).ok()) {
    FUZZ_CHECK(url.find_first_of("@/?#%\\ *") == std::string_view::npos,
               "route " + std::string(url));
    auto agent = net::ParseUrl("https://" + std::string(url) + "/VKOAGENT/v1/x");
    FUZZ_CHECK(agent.ok(), "route " + std::string(url));
    std::string_view host =
        url.starts_with('[') ? url.substr(1, url.find(']') - 1) : url.substr(0, url.find(':'));
    std::string lower;
    for (char c : host)
      lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    FUZZ_CHECK(agent->host == lower, "route " + std::string(url) + " reaches " + agent->host);
    FUZZ_CHECK(net::TunnelBaseUrl(url).starts_with("ws://") == (host == net::kPlainHost),
               "route " + std::string(url));
  }

  (void)net::CheckRequestUrl(url, true);
  auto parsed = net::ParseUrl(url);
  if (!parsed.ok()) {
    FUZZ_CHECK(parsed.error().message().starts_with("parse \""), parsed.error().message());
    return 0;
  }
  const net::UrlParts& p = *parsed;
  FUZZ_CHECK(p.scheme == "http" || p.scheme == "https", p.scheme);
  FUZZ_CHECK(p.port >= 0 && p.port <= 65535, std::to_string(p.port));
  FUZZ_CHECK(!p.host.empty(), "no host");
  for (char c : p.host)
    FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "host not in lower case: " + p.host);
  FUZZ_CHECK(p.target.starts_with('/'), "target " + p.target);
  for (char c : p.target) {
    auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte > 0x20 && byte < 0x7f, "a raw byte on the request line: " + p.target);
  }

  // The same URL as a WebSocket's ("http" as "ws", "https" as "wss") splits alike, and its
  // Host header leaves out only the scheme's default port.
  if (url.starts_with("http://") || url.starts_with("https://")) {
    const std::string wsUrl = "ws" + std::string(url.substr(4));
    auto ws = net::ParseWebSocketUrl(wsUrl);
    FUZZ_CHECK(ws.ok(), wsUrl);
    FUZZ_CHECK(ws->parts.host == p.host && ws->parts.port == p.port && ws->parts.target == p.target,
               wsUrl);
    const std::string defaultPort = p.scheme == "https" ? ":443" : ":80";
    FUZZ_CHECK(ws->host == p.hostPort || ws->host + defaultPort == p.hostPort, ws->host);
  }

  const std::string proxy = net::proxyFor(options, p);
  if (p.host == "localhost" || p.host == "::1" || p.host == "127.0.0.1") {
    FUZZ_CHECK(proxy.empty(), "loopback through the proxy " + proxy);
  }
  FUZZ_CHECK(proxy.empty() || proxy.find("://") != std::string::npos, proxy);

  // An entry naming the host excludes it, whatever white space a file or a shell left
  // around the entry (Windows line ends included).
  bool plainName = !p.host.starts_with('.');
  for (char c : p.host) {
    plainName = plainName && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                              c == '-' || c == '_');
  }
  if (plainName) {
    options.noProxy = " \t" + p.host + "\r\n,other.test";
    FUZZ_CHECK(net::proxyFor(options, p).empty(), "NO_PROXY " + options.noProxy);
  }
  options.noProxy = std::string(1, '*');  // assigning the literal trips a gcc 12 false -Wrestrict
  FUZZ_CHECK(net::proxyFor(options, p).empty(), "\"*\" must exclude every host");
  return 0;
}
