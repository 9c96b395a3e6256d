#include "net/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace net {
namespace {

bool skipSsl() {
  const char* value = std::getenv("SKIP_SSL");
  return value != nullptr && std::string_view(value) == "true";
}

base::Error parseError(std::string_view url, std::string_view reason) {
  return base::Error(fmt::format("parse \"{}\": {}", url, reason));
}

}  // namespace

std::string_view HostOf(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

base::Result<CheckedUrl> CheckRequestUrl(std::string_view url, bool forceSecure) {
  std::size_t schemeEnd = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  // "^(http|https)://.+": at least one character after the scheme, and not a line break.
  if (schemeEnd == 0 || url.size() == schemeEnd || url[schemeEnd] == '\n') {
    return base::Error(std::string(kBadUrlMessage));
  }
  // Plain HTTP for a server on this machine, or when the user turned TLS off. Only the
  // scheme changes: "https" elsewhere in the URL is data.
  if (HostOf(url) == kPlainHost || skipSsl()) {
    if (url.starts_with("https://")) {
      return CheckedUrl{"http://" + std::string(url.substr(8)), false};
    }
    return CheckedUrl{std::string(url), false};
  }
  if (forceSecure && url.starts_with("http://")) {
    return CheckedUrl{"https://" + std::string(url.substr(7)), true};
  }
  return CheckedUrl{std::string(url), url.starts_with("https://")};
}

base::Result<UrlParts> ParseUrl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(url, "invalid control character in URL");
    }
  }
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return parseError(url, "missing scheme");
  UrlParts parts;
  for (char c : url.substr(0, schemeEnd))
    parts.scheme += base::AsciiLower(c);
  if (parts.scheme != "http" && parts.scheme != "https") {
    return parseError(url, fmt::format("unsupported protocol scheme \"{}\"", parts.scheme));
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find('#'));
  std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  parts.hostPort = std::string(authority);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return parseError(url, "missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return parseError(url, fmt::format("invalid port \"{}\" after host", after));
    }
    port = after.empty() ? after : after.substr(1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return parseError(url, "missing host");
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80 || std::strchr(" \"<>\\^`{|}", c) != nullptr ||
        (c == ':' && !authority.starts_with('['))) {
      return parseError(url, fmt::format("invalid character \"{}\" in host name", c));
    }
    parts.host += base::AsciiLower(c);
  }
  parts.port = parts.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    std::optional<std::uint16_t> value = base::ParsePort(port);
    if (!value) return parseError(url, fmt::format("invalid port \":{}\" after host", port));
    parts.port = *value;
  }

  std::string_view target = rest.substr(authorityEnd);
  if (!target.starts_with('/')) parts.target = "/";
  for (char c : target) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
      base::AppendPercentEncoded(parts.target, c);
    } else {
      parts.target += c;
    }
  }
  return parts;
}

base::Result<WebSocketUrl> ParseWebSocketUrl(std::string_view url) {
  WebSocketUrl ws;
  ws.secure = url.starts_with("wss://");
  if (!ws.secure && !url.starts_with("ws://")) {
    return parseError(url, "the scheme is not ws or wss");
  }
  base::Result<UrlParts> parsed =
      ParseUrl((ws.secure ? "https" : "http") + std::string(url.substr(ws.secure ? 3 : 2)));
  if (!parsed.ok()) return parseError(url, parsed.error().message());
  ws.parts = std::move(parsed).value();
  // The default port is left out of Host, as browsers and Go's clients do.
  ws.host = ws.parts.hostPort;
  std::string_view defaultPort = ws.secure ? ":443" : ":80";
  if (ws.host.ends_with(defaultPort)) ws.host.resize(ws.host.size() - defaultPort.size());
  return ws;
}

std::string TunnelBaseUrl(std::string_view route) {
  // A route has no user information, query or fragment: its host ends at the port or path.
  std::size_t hostEnd = route.starts_with('[') ? route.find(']') : route.find_first_of(":/");
  if (hostEnd == std::string_view::npos) {
    hostEnd = route.size();
  } else if (route.starts_with('[')) {
    ++hostEnd;
  }
  std::string_view host = route.substr(0, hostEnd);
  std::string_view rest = route.substr(hostEnd);
  if (host == kPlainHost) return "ws://" + std::string(route);
  if (rest.starts_with(':')) return "wss://" + std::string(route);
  return fmt::format("wss://{}:443{}", host, rest);
}

}  // namespace net
