/*
 * Takes URLs and routes apart as text and returns views, rewritten strings or errors with a
 * reason. CheckRequestUrl relies on HostOf to tell the plain-HTTP host from the others and also
 * reads the run's settings; the other functions depend on their arguments alone. ParseWebSocketUrl
 * turns its URL into the http form and leaves the splitting to ParseUrl. CheckRoute combines the
 * IPv4, IPv6 and name checks, while TunnelBaseUrl only splices text and validates nothing, so it
 * counts on a well-formed route.
 */
#include "net/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "net/settings.h"

namespace net {
namespace {

base::Error parseError(std::string_view url, std::string_view reason) {
  return base::Error(fmt::format("parse \"{}\": {}", url, reason));
}

}  // namespace

// The "://" must be present: without it, npos + 3 wraps round to 2 and the search would start at
// the third character. The result is a view into url and lives no longer than its text.
std::string_view HostOf(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // "[::1]:80" gives "[::1]". Without a closing bracket, npos + 1 is 0 and the host comes out
  // empty.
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
  if (HostOf(url) == kPlainHost || RunSettings().skipSsl) {
    // This branch returns before forceSecure is looked at, so the plain host stays on http even
    // when the caller forces TLS.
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
  // Checked over the whole URL before any splitting, so no line break can reach the Host header or
  // the request line built from the parts.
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
  // With neither "/" nor "?" the authority is all of rest, and min turns npos into a valid offset
  // for the substr that takes the target below.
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
    // "[::1]:" leaves the port empty, just as "[::1]" does, and the scheme's default applies.
    port = after.empty() ? after : after.substr(1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return parseError(url, "missing host");
  for (char c : host) {
    // strchr would also match a zero byte, but control bytes were refused above. A colon is legal
    // only within brackets: "a:b:80" splits at its last colon into the host "a:b", which fails
    // here.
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
    // A "%" is copied as it stands, so escapes already in the URL are not encoded twice.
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
  // An IPv6 host without a port ends in "]", so "[::80]" is not mistaken for one with port 80.
  if (ws.host.ends_with(defaultPort)) ws.host.resize(ws.host.size() - defaultPort.size());
  return ws;
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// The route as a trace line can show it: control bytes and bytes above ASCII as escapes.
std::string shown(std::string_view route) {
  std::string out;
  for (char c : route) {
    // Where char is signed, bytes from 0x80 up would otherwise compare as negative numbers.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Four decimal numbers of 0 to 255 without leading zeros ("010" is octal to some resolvers).
bool isIpv4(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t end = std::min(text.find('.'), text.size());
    std::string_view part = text.substr(0, end);
    // Limits a part to three digits before atoi sees it, so the number cannot overflow. A trailing
    // dot fails here too, as an empty part.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) {
      return false;
    }
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::atoi(std::string(part).c_str()) > 255) return false;
    ++parts;
    if (end == text.size()) break;
    text.remove_prefix(end + 1);
  }
  return parts == 4;
}

// Hex groups of 1 to 4 digits between colons, at most one "::", eight groups without it
// (an IPv4 address may stand for the last two).
bool isIpv6(std::string_view text) {
  // The longest form is six groups of four digits with their colons (30) and a dotted IPv4 address
  // (15).
  if (text.empty() || text.size() > 45) return false;
  int groups = 0;
  bool elided = false;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    elided = true;
    // For "::" alone the loop below has nothing to read, and zero groups with an elision are
    // valid.
    i = 2;
  } else if (text.starts_with(':')) {
    return false;
  }
  while (i < text.size()) {
    std::size_t end = std::min(text.find(':', i), text.size());
    std::string_view group = text.substr(i, end - i);
    if (group.find('.') != std::string_view::npos) {
      if (end != text.size() || !isIpv4(group)) return false;
      groups += 2;
    } else {
      if (group.empty() || group.size() > 4) return false;
      for (char c : group) {
        if (!isDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
      }
      ++groups;
    }
    if (end == text.size()) break;
    // In "1::2" the first group ends at index 1 and the next starts at 3. A third colon in a row
    // then shows up as an empty group.
    if (end + 1 < text.size() && text[end + 1] == ':') {
      if (elided) return false;
      elided = true;
      i = end + 2;
    } else if (end + 1 == text.size()) {
      return false;  // a lone ":" at the end
    } else {
      i = end + 1;
    }
  }
  // "::" has to stand for at least one group, so eight written groups beside it are too many.
  return elided ? groups < 8 : groups == 8;
}

// Why text is no host name, or "" when it is one.
std::string_view nameFault(std::string_view name) {
  if (name.empty()) return "the host is empty";
  // Only one trailing dot is dropped, and it does not count towards the length; "a.." still fails
  // for its empty label.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() > 253) return "the host name is longer than 253 characters";
  while (true) {
    std::size_t end = std::min(name.find('.'), name.size());
    std::string_view label = name.substr(0, end);
    if (label.empty()) return "the host name has an empty label";
    if (label.size() > 63) return "a label of the host name is longer than 63 characters";
    if (!std::all_of(label.begin(), label.end(), isNameChar)) {
      return "the host name holds a character other than letters, digits, \"-\", \"_\" and "
             "dots";
    }
    if (end == name.size()) break;
    name.remove_prefix(end + 1);
  }
  return "";
}

}  // namespace

base::Status CheckRoute(std::string_view route) {
  auto refuse = [&](std::string_view reason) {
    return base::Error(
        fmt::format("The application's route \"{}\" is not a host name with an optional port: {}",
                    shown(route), reason));
  };
  std::string_view host = route;
  std::string_view port;
  if (route.starts_with('[')) {
    std::size_t close = route.find(']');
    if (close == std::string_view::npos) return refuse("the IPv6 address has no closing \"]\"");
    if (!isIpv6(route.substr(1, close - 1))) return refuse("the bracketed host is no IPv6 address");
    host = route.substr(0, close + 1);
    std::string_view rest = route.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return refuse("only a port may follow the IPv6 address");
      port = rest.substr(1);
      if (port.empty()) return refuse("the port is empty");
    }
  } else {
    // Splits at the first colon, so whatever follows it must pass as a port: an unbracketed
    // "fe80::1" fails because ":1" is not a number.
    if (std::size_t colon = route.find(':'); colon != std::string_view::npos) {
      host = route.substr(0, colon);
      port = route.substr(colon + 1);
      if (port.empty()) return refuse("the port is empty");
    }
    if (std::string_view fault = nameFault(host); !fault.empty()) return refuse(fault);
    std::string_view name = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
    std::string_view last =
        name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
    if (std::all_of(last.begin(), last.end(), isDigit) && !isIpv4(name)) {
      return refuse("a host whose last label is a number must be an IPv4 address");
    }
  }
  if (!port.empty()) {
    // Five digits at most keep atoi within int; 99999 gets through here and fails the range check
    // below.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) {
      return refuse("the port is not a decimal number");
    }
    const int number = std::atoi(std::string(port).c_str());
    if (number < 1 || number > 65535) return refuse("the port is not between 1 and 65535");
  }
  return {};
}

std::string TunnelBaseUrl(std::string_view route) {
  // A route has no user information, query or fragment: its host ends at the port or path.
  std::size_t hostEnd = route.starts_with('[') ? route.find(']') : route.find_first_of(":/");
  if (hostEnd == std::string_view::npos) {
    hostEnd = route.size();
  } else if (route.starts_with('[')) {
    // Moves past the "]" so that the bracket stays with the host and rest starts at the port or
    // path.
    ++hostEnd;
  }
  std::string_view host = route.substr(0, hostEnd);
  std::string_view rest = route.substr(hostEnd);
  if (host == kPlainHost) return "ws://" + std::string(route);
  if (rest.starts_with(':')) return "wss://" + std::string(route);
  return fmt::format("wss://{}:443{}", host, rest);
}

}  // namespace net
