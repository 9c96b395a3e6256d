#include "util/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iostream>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/http_transport.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/http_internal.h"

namespace util {

namespace {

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
  // The first letter and each letter after a "-" go to upper case, the rest to lower: "x-cf-TRACE"
  // becomes "X-Cf-Trace".
  for (char& c : out) {
    c = startOfWord ? base::AsciiUpper(c) : base::AsciiLower(c);
    startOfWord = c == '-';
  }
  return out;
}

using net::HeaderList;

// Keeps at most one entry per name: a later value replaces the earlier one in place. Caller
// headers set after the token can therefore override Authorization.
void setHeader(HeaderList& headers, std::string_view name, std::string_view value) {
  std::string canonical = canonicalHeaderName(name);
  for (auto& [n, v] : headers) {
    if (base::EqualFold(n, canonical)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(std::move(canonical), value);
}

// RFC 3339 to the second in local time: 2024-05-01T13:45:09+02:00, or ...Z in UTC.
std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is in seconds east of UTC, here cut to minutes. The sign is taken off before
  // dividing, so that hours and minutes both print without one: -12600 gives -210, then "-03:30".
  long offset = local.tm_gmtoff / 60;
  if (offset == 0) return fmt::format("{}Z", text);
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", text, sign, offset / 60, offset % 60);
}

}  // namespace

void dumpRequest(net::Request& req) {
  trace::Printer& logger = trace::Logger();
  if (!logger.enabled()) return;
  const std::string* contentType = net::FindHeader(req.headers, "Content-Type");
  bool showBody =
      contentType == nullptr || contentType->find("multipart/form-data") == std::string::npos;

  std::string wire = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", req.method,
                                 req.parts.target, req.parts.hostPort, net::kUserAgent);
  if (req.body) wire += fmt::format("Content-Length: {}\r\n", req.body->Size());
  for (const auto& [name, value] : req.headers)
    wire += fmt::format("{}: {}\r\n", name, value);
  wire += "\r\n";
  if (req.body && showBody) {
    std::size_t start = wire.size();
    char chunk[16384];
    for (;;) {
      base::Result<std::size_t> n = req.body->Read(chunk);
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
  // The logger sanitizes the entry; the dump's lines are the wire's own.
  logger.Printf("\n{} [{}]\n{}\n", trace::Verbatim{terminal::HeaderColor("REQUEST:")},
                localTimestamp(), trace::Lines{wire});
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
  logger.Printf("\n{} [{}]\n{}\n", trace::Verbatim{terminal::HeaderColor("RESPONSE:")},
                localTimestamp(), trace::Lines{wire});
}

namespace {

constexpr std::string_view kTokenWithControlBytes =
    "The access token in cf's configuration holds a line break or another control character, "
    "so no request is sent with it; log in again with cf login";

// CR, LF and the other C0 controls but the tab, and DEL.
bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

TokenRenewal tokenRenewal;
// Each token that a 401 refused, with the token the host held in its place ("" when the
// renewal failed): the host is asked once per refused token, however many requests carry it.
std::vector<std::pair<std::string, std::string>> renewedTokens;

std::string renewedToken(const std::string& refused) {
  for (const auto& [old, fresh] : renewedTokens) {
    if (old == refused) return fresh;
  }
  base::Result<std::string> fresh = tokenRenewal();
  if (!fresh.ok()) {
    trace::Logger().Printf("Cannot take the token anew from cf: {}", fresh.error().message());
  }
  renewedTokens.emplace_back(refused, fresh.ok() ? *fresh : std::string());
  return renewedTokens.back().second;
}

}  // namespace

void SetTokenRenewal(TokenRenewal renewal) {
  tokenRenewal = std::move(renewal);
  renewedTokens.clear();
}

base::Result<Response> sendHttpRequest(std::string_view method, std::string_view url,
                                       std::string_view token, const Headers& headers,
                                       BodySource* body, bool forceSecure, bool jsonPut) {
  TRY_ASSIGN(net::CheckedUrl checked, net::CheckRequestUrl(url, forceSecure));
  TRY_ASSIGN(net::UrlParts parts, net::ParseUrl(checked.url));
  // A line break in a header's value would end the header there and start one of the
  // text's choosing; the token comes from a file that others may write.
  if (hasControlByte(token)) return base::Error(std::string(kTokenWithControlBytes));
  for (const auto& [name, value] : headers) {
    if (hasControlByte(name) || hasControlByte(value)) {
      return base::Error(
          "A header of the request holds a line break or another control "
          "character, so the request is not sent");
    }
  }

  // POST and PUT always carry a body, if an empty one: their length is then sent as 0.
  MemoryBody empty{std::string()};
  if (body == nullptr && method != "GET" && method != "DELETE") body = &empty;

  // A request about to wait for its reply: what the user was told so far is on the screen.
  std::cout.flush();
  std::cerr.flush();

  auto send = [&](std::string_view authorization) {
    net::Request req{std::string(method), checked.url, parts, {}, body};
    if (!authorization.empty()) setHeader(req.headers, "Authorization", authorization);
    for (const auto& [name, value] : headers)
      setHeader(req.headers, name, value);
    if (net::FindHeader(req.headers, "Accept") == nullptr) {
      setHeader(req.headers, "Accept", kDefaultAccept);
      if (jsonPut) setHeader(req.headers, "Content-Type", "application/json");
    }
    std::sort(req.headers.begin(), req.headers.end());

    dumpRequest(req);
    base::Result<Response> response = net::Transport().Perform(req);
    if (response.ok()) dumpResponse(*response);
    return response;
  };

  base::Result<Response> response = send(token);
  // A token read before a long step (a restart through the host) may have expired on the
  // way: the host holds a renewed one then. Once per request, and only with another token.
  if (!response.ok() || response->statusCode != 401 || token.empty() || !tokenRenewal) {
    return response;
  }
  const std::string fresh = renewedToken(std::string(token));
  if (fresh.empty() || fresh == token || hasControlByte(fresh)) return response;
  if (body != nullptr && !body->Rewind().ok()) return response;
  trace::Logger().Printf(
      "The platform refused the token (401): sending the request once more with the token that "
      "cf holds now");
  return send(fresh);
}

base::Result<Response> SendGetRequest(std::string_view url, std::string_view token,
                                      const Headers& headers, bool forceSecure) {
  return sendHttpRequest("GET", url, token, headers, nullptr, forceSecure);
}

base::Result<Response> SendDeleteRequest(std::string_view url, std::string_view token,
                                         const Headers& headers, bool forceSecure) {
  return sendHttpRequest("DELETE", url, token, headers, nullptr, forceSecure);
}

base::Result<Response> SendPostRequest(std::string_view url, std::string_view token,
                                       const Headers& headers, BodySource* body, bool forceSecure) {
  return sendHttpRequest("POST", url, token, headers, body, forceSecure);
}

base::Result<Response> SendPutRequest(std::string_view url, std::string_view token,
                                      const Headers& headers, BodySource* body, bool forceSecure) {
  return sendHttpRequest("PUT", url, token, headers, body, forceSecure);
}

base::Result<Response> SendPutRequestWithJson(std::string_view url, std::string_view token,
                                              const Headers& headers, BodySource* body,
                                              bool forceSecure) {
  // The last argument turns on jsonPut, the only difference from SendPutRequest.
  return sendHttpRequest("PUT", url, token, headers, body, forceSecure, true);
}

}  // namespace util
