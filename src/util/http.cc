#include "util/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "terminal/color.h"
#include "trace/trace.h"
#include "util/http_internal.h"
#include "util/text.h"
#include "util/version.h"

namespace util {

const std::string_view kUserAgent = kUserAgentText;

namespace {

// The host part of the authority of a URL that starts with a scheme and "://", as written.
std::string_view hostOf(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

bool skipSsl() {
  const char* value = std::getenv("SKIP_SSL");
  return value != nullptr && std::string_view(value) == "true";
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Header names as the platform's own clients write them, so that "accept" and "Accept" are
// one header; a name that is no valid token stays as given.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (out.empty() || !std::all_of(out.begin(), out.end(), isTokenChar)) return out;
  bool startOfWord = true;
  for (char& c : out) {
    c = startOfWord ? AsciiUpper(c) : AsciiLower(c);
    startOfWord = c == '-';
  }
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void setHeader(HeaderList& headers, std::string_view name, std::string_view value) {
  std::string canonical = canonicalHeaderName(name);
  for (auto& [n, v] : headers) {
    if (EqualFold(n, canonical)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(std::move(canonical), value);
}

const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return &v;
  }
  return nullptr;
}

// RFC 3339 to the second in local time: 2024-05-01T13:45:09+02:00, or ...Z in UTC.
std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff / 60;
  if (offset == 0) return fmt::format("{}Z", text);
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", text, sign, offset / 60, offset % 60);
}

Error parseError(std::string_view url, std::string_view reason) {
  return Error(fmt::format("parse \"{}\": {}", url, reason));
}

}  // namespace

Result<std::size_t> MemoryBody::Read(std::span<char> buffer) {
  std::size_t n = std::min(buffer.size(), data_.size() - offset_);
  std::memcpy(buffer.data(), data_.data() + offset_, n);
  offset_ += n;
  return n;
}

std::string_view Response::Header(std::string_view name) const {
  const std::string* value = findHeader(headers, name);
  return value ? std::string_view(*value) : std::string_view();
}

Result<CheckedUrl> checkUrl(std::string_view url, bool forceSecure) {
  std::size_t schemeEnd = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  // "^(http|https)://.+": at least one character after the scheme, and not a line break.
  if (schemeEnd == 0 || url.size() == schemeEnd || url[schemeEnd] == '\n') {
    return Error(std::string(kBadUrlMessage));
  }
  // Plain HTTP for a server on this machine, or when the user turned TLS off. Only the
  // scheme changes: "https" elsewhere in the URL is data.
  if (hostOf(url) == "127.0.0.1" || skipSsl()) {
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

Result<UrlParts> parseUrl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return parseError(url, "invalid control character in URL");
    }
  }
  std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return parseError(url, "missing scheme");
  UrlParts parts;
  for (char c : url.substr(0, schemeEnd))
    parts.scheme += AsciiLower(c);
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
    parts.host += AsciiLower(c);
  }
  parts.port = parts.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    std::optional<std::uint16_t> value = ParsePort(port);
    if (!value) return parseError(url, fmt::format("invalid port \":{}\" after host", port));
    parts.port = *value;
  }

  std::string_view target = rest.substr(authorityEnd);
  if (!target.starts_with('/')) parts.target = "/";
  for (char c : target) {
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) {
      AppendPercentEncoded(parts.target, c);
    } else {
      parts.target += c;
    }
  }
  return parts;
}

void dumpRequest(Request& req) {
  trace::Printer& logger = trace::Logger();
  if (!logger.enabled()) return;
  const std::string* contentType = findHeader(req.headers, "Content-Type");
  bool showBody =
      contentType == nullptr || contentType->find("multipart/form-data") == std::string::npos;

  std::string wire = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", req.method,
                                 req.parts.target, req.parts.hostPort, kUserAgent);
  if (req.body) wire += fmt::format("Content-Length: {}\r\n", req.body->Size());
  for (const auto& [name, value] : req.headers)
    wire += fmt::format("{}: {}\r\n", name, value);
  wire += "\r\n";
  if (req.body && showBody) {
    std::size_t start = wire.size();
    char chunk[16384];
    for (;;) {
      Result<std::size_t> n = req.body->Read(chunk);
      if (!n.ok()) {
        logger.Printf("Error dumping request\n{}\n", n.error().message());
        (void)req.body->Rewind();
        return;
      }
      if (*n == 0) break;
      wire.append(chunk, *n);
    }
    // The body goes out from its first byte; a body that cannot start again fails there.
    (void)req.body->Rewind();
    if (wire.size() - start != req.body->Size()) {
      logger.Printf("Error dumping request\n{}\n",
                    fmt::format("the body gave {} bytes instead of {}", wire.size() - start,
                                req.body->Size()));
      return;
    }
  }
  logger.Printf("\n{} [{}]\n{}\n", terminal::HeaderColor("REQUEST:"), localTimestamp(),
                trace::Sanitize(wire));
  if (!showBody) logger.Println("[MULTIPART/FORM-DATA CONTENT HIDDEN]");
}

void dumpResponse(const Response& res) {
  trace::Printer& logger = trace::Logger();
  if (!logger.enabled()) return;
  std::string wire = res.statusLine + "\r\n";
  for (const auto& [name, value] : res.headers)
    wire += fmt::format("{}: {}\r\n", name, value);
  wire += "\r\n";
  wire += res.body;
  logger.Printf("\n{} [{}]\n{}\n", terminal::HeaderColor("RESPONSE:"), localTimestamp(),
                trace::Sanitize(wire));
}

Result<Response> sendHttpRequest(std::string_view method, std::string_view url,
                                 std::string_view token, const Headers& headers, BodySource* body,
                                 bool forceSecure, bool jsonPut) {
  Result<CheckedUrl> checked = checkUrl(url, forceSecure);
  if (!checked.ok()) return std::move(checked).error();
  Result<UrlParts> parts = parseUrl(checked->url);
  if (!parts.ok()) return std::move(parts).error();

  Request req{std::string(method), std::move(checked->url), std::move(*parts), {}, body};
  if (!token.empty()) setHeader(req.headers, "Authorization", token);
  for (const auto& [name, value] : headers)
    setHeader(req.headers, name, value);
  if (findHeader(req.headers, "Accept") == nullptr) {
    setHeader(req.headers, "Accept", kDefaultAccept);
    if (jsonPut) setHeader(req.headers, "Content-Type", "application/json");
  }
  std::sort(req.headers.begin(), req.headers.end());

  // POST and PUT always carry a body, if an empty one: their length is then sent as 0.
  MemoryBody empty{std::string()};
  if (req.body == nullptr && method != "GET" && method != "DELETE") req.body = &empty;

  dumpRequest(req);
  Result<Response> response = performRequest(req);
  if (response.ok()) dumpResponse(*response);
  return response;
}

Result<Response> SendGetRequest(std::string_view url, std::string_view token,
                                const Headers& headers, bool forceSecure) {
  return sendHttpRequest("GET", url, token, headers, nullptr, forceSecure);
}

Result<Response> SendDeleteRequest(std::string_view url, std::string_view token,
                                   const Headers& headers, bool forceSecure) {
  return sendHttpRequest("DELETE", url, token, headers, nullptr, forceSecure);
}

Result<Response> SendPostRequest(std::string_view url, std::string_view token,
                                 const Headers& headers, BodySource* body, bool forceSecure) {
  return sendHttpRequest("POST", url, token, headers, body, forceSecure);
}

Result<Response> SendPutRequest(std::string_view url, std::string_view token,
                                const Headers& headers, BodySource* body, bool forceSecure) {
  return sendHttpRequest("PUT", url, token, headers, body, forceSecure);
}

Result<Response> SendPutRequestWithJson(std::string_view url, std::string_view token,
                                        const Headers& headers, BodySource* body,
                                        bool forceSecure) {
  return sendHttpRequest("PUT", url, token, headers, body, forceSecure, true);
}

}  // namespace util
