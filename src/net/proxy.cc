// Proxy choice. The proxy rules are those
// of the host tool's own ecosystem, so that a user's proxy set-up works for the plug-in
// exactly as it does for `cf` itself.
#include "net/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace net {
namespace {

// IPv4 addresses are kept in their IPv6-mapped form so that both families compare alike.
using Ip = std::array<unsigned char, 16>;

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  Ip ip{};
  if (unsigned char v4[4]; inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isV4(const Ip& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool isLoopback(const Ip& ip) {
  if (isV4(ip)) return ip[12] == 127;
  Ip one{};
  one[15] = 1;
  return ip == one;
}

bool inBlock(const Ip& ip, const Ip& base, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    auto mask = static_cast<unsigned char>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((ip[static_cast<std::size_t>(i)] & mask) != (base[static_cast<std::size_t>(i)] & mask)) {
      return false;
    }
  }
  return true;
}

// One NO_PROXY entry against the request's host (lower case, no brackets) and port.
bool entryMatches(std::string entry, const std::string& host, std::optional<Ip> hostIp, int port) {
  entry = base::AsciiLower(entry);
  if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
    std::optional<Ip> base = parseIp(std::string_view(entry).substr(0, slash));
    std::optional<std::uint32_t> bits =
        base::ParseDecimal(std::string_view(entry).substr(slash + 1), 128);
    if (!base || !bits) return false;
    int total = static_cast<int>(isV4(*base) ? *bits + 96 : *bits);
    if (total > 128 || (isV4(*base) && *bits > 32)) return false;
    return hostIp && inBlock(*hostIp, *base, total);
  }
  // host, host:port, [v6]:port, or a bare v6 address.
  std::string_view name = entry;
  std::string_view portText;
  if (entry.starts_with('[')) {
    std::size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    name = std::string_view(entry).substr(1, close - 1);
    std::string_view after = std::string_view(entry).substr(close + 1);
    if (after.starts_with(':')) portText = after.substr(1);
  } else if (std::size_t colon = entry.rfind(':');
             colon != std::string::npos && entry.find(':') == colon) {
    name = std::string_view(entry).substr(0, colon);
    portText = std::string_view(entry).substr(colon + 1);
  }
  std::optional<std::uint16_t> wantPort;
  if (!portText.empty()) {
    wantPort = base::ParsePort(portText);
    if (!wantPort) return false;  // a port that no request can have
  }
  if (name.empty()) return false;
  if (wantPort && *wantPort != port) return false;
  if (std::optional<Ip> ip = parseIp(name)) return hostIp && *hostIp == *ip;
  // "name" covers the name and its subdomains; ".name" and "*.name" only the subdomains.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with('.')) return host.size() > name.size() && host.ends_with(name);
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

bool bypassProxy(std::string_view noProxy, const UrlParts& url) {
  if (url.host == "localhost") return true;
  std::optional<Ip> ip = parseIp(url.host);
  if (ip && isLoopback(*ip)) return true;
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    // Trimmed as the host trims: a list written in a file with CRLF line ends still matches.
    std::string_view entry = base::TrimSpace(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entryMatches(std::string(entry), url.host, ip, url.port)) return true;
  }
  return false;
}

}  // namespace

std::string proxyFor(const HttpClientOptions& options, const UrlParts& url) {
  const std::string& proxy = url.scheme == "https" ? options.httpsProxy : options.httpProxy;
  if (proxy.empty() || bypassProxy(options.noProxy, url)) return std::string();
  return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

}  // namespace net
