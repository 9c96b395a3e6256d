#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "net/settings.h"
#include "net/url.h"
#include "scoped_env.h"

namespace {

using unit_test::ScopedEnv;

TEST(HostOf, TakesTheHostAsWrittenFromTheAuthority) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.com/v2", "api.example.com"},
      {"http://Host:8080?x", "Host"},
      {"http://u:p@127.0.0.1:9/x", "127.0.0.1"},
      {"https://[::1]:443/", "[::1]"},
      {"http://h#127.0.0.1", "h"},
      {"http://h/@127.0.0.1", "h"},  // "@" in the path is no user information
  };
  for (const auto& [url, host] : cases)
    EXPECT_EQ(net::HostOf(url), host) << url;
}

struct CheckUrlCase {
  const char* url;
  bool forceSecure;
  std::optional<std::string> skipSsl;
  const char* expected;  // nullptr: refused
  bool secure;
};

TEST(CheckRequestUrl, AppliesTheSchemeRules) {
  const CheckUrlCase cases[] = {
      {"", true, {}, nullptr, false},
      {"ftp://h", true, {}, nullptr, false},
      {"https://", true, {}, nullptr, false},
      {"http://", false, {}, nullptr, false},
      {"HTTP://h/x", true, {}, nullptr, false},
      {"http://\nh", true, {}, nullptr, false},
      {"http://h/x", true, {}, "https://h/x", true},
      {"https://h/x", true, {}, "https://h/x", true},
      {"http://h/x", false, {}, "http://h/x", false},
      {"https://h/x", false, {}, "https://h/x", true},
      {"https://h/x", true, "true", "http://h/x", false},
      // Only the scheme changes: "https" in the path or query is data.
      {"http://h/https/y", true, "true", "http://h/https/y", false},
      {"https://h/https?next=https://k", true, "true", "http://h/https?next=https://k", false},
      {"http://h/x", true, "TRUE", "https://h/x", true},
      {"http://h/x", true, "", "https://h/x", true},
      {"https://127.0.0.1:8080/x", true, {}, "http://127.0.0.1:8080/x", false},
      {"http://127.0.0.1/x", true, "false", "http://127.0.0.1/x", false},
      {"https://user@127.0.0.1/x", true, {}, "http://user@127.0.0.1/x", false},
      // 127.0.0.1 elsewhere than as the host keeps TLS: the token must not go in clear.
      {"https://app127.0.0.1.example.com/x", true, {}, "https://app127.0.0.1.example.com/x", true},
      {"http://h/?next=127.0.0.1", true, {}, "https://h/?next=127.0.0.1", true},
      {"https://127.0.0.12/x", true, {}, "https://127.0.0.12/x", true},
  };
  for (const CheckUrlCase& c : cases) {
    ScopedEnv env("SKIP_SSL", c.skipSsl);
    net::RereadRunSettings();  // a run reads SKIP_SSL once; each case is a run of its own
    SCOPED_TRACE(std::string(c.url) + " skip=" + c.skipSsl.value_or("unset"));
    base::Result<net::CheckedUrl> got = net::CheckRequestUrl(c.url, c.forceSecure);
    if (c.expected == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), net::kBadUrlMessage);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->url, c.expected);
    EXPECT_EQ(got->secure, c.secure);
  }
}

TEST(ParseUrl, SplitsWhatTheRequestNeeds) {
  struct Case {
    const char* url;
    const char* hostPort;
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"https://api.example.com/v2/apps?q=name:x#frag", "api.example.com", "api.example.com", 443,
       "/v2/apps?q=name:x"},
      {"http://User:pw@Host.Example:8080", "Host.Example:8080", "host.example", 8080, "/"},
      {"http://h?x=1", "h", "h", 80, "/?x=1"},
      {"http://[::1]:9/a b/\xc3\xa9", "[::1]:9", "::1", 9, "/a%20b/%C3%A9"},
      {"http://h:/x", "h:", "h", 80, "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<net::UrlParts> parts = net::ParseUrl(c.url);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    EXPECT_EQ(parts->hostPort, c.hostPort);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->target, c.target);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"http://h:99999/", "invalid port \":99999\" after host"},
      {"http:///x", "missing host"},
      {"http://h/a\nb", "invalid control character in URL"},
      {"http://h x/", "invalid character \" \" in host name"},
  };
  for (const auto& [url, reason] : bad) {
    base::Result<net::UrlParts> parts = net::ParseUrl(url);
    ASSERT_FALSE(parts.ok()) << url;
    EXPECT_EQ(parts.error().message(), "parse \"" + std::string(url) + "\": " + reason);
  }
}

TEST(ParseWebSocketUrl, SplitsAsHttpAndLeavesTheDefaultPortOutOfHost) {
  struct Case {
    const char* url;
    bool secure;
    const char* scheme;
    const char* host;  // the Host header
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://app.example.com:443/nimbara-tunnel/1", true, "https", "app.example.com", 443,
       "/nimbara-tunnel/1"},
      {"ws://127.0.0.1:80/t", false, "http", "127.0.0.1", 80, "/t"},
      {"wss://app.example.com:8443/t", true, "https", "app.example.com:8443", 8443, "/t"},
      // Only the scheme's own default goes.
      {"ws://h:443/t", false, "http", "h:443", 443, "/t"},
      {"wss://h:80", true, "https", "h:80", 80, "/"},
      {"wss://[::1]:443/t", true, "https", "[::1]", 443, "/t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<net::WebSocketUrl> got = net::ParseWebSocketUrl(c.url);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->secure, c.secure);
    EXPECT_EQ(got->parts.scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->parts.port, c.port);
    EXPECT_EQ(got->parts.target, c.target);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"https://h/t", "parse \"https://h/t\": the scheme is not ws or wss"},
      {"WSS://h/t", "parse \"WSS://h/t\": the scheme is not ws or wss"},
      {"wss:///t", "parse \"wss:///t\": parse \"https:///t\": missing host"},
      {"ws://h:70000/",
       "parse \"ws://h:70000/\": parse \"http://h:70000/\": invalid port "
       "\":70000\" after host"},
  };
  for (const auto& [url, error] : bad) {
    base::Result<net::WebSocketUrl> got = net::ParseWebSocketUrl(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().message(), error);
  }
}

// A route is a host name, an IPv4 address or a bracketed IPv6 address, with an optional
// port. Every other form could move the requests, the tunnel and the token to another host
// or path than the one the route seems to name.
TEST(CheckRoute, OnlyAHostWithAnOptionalPort) {
  const std::pair<std::string, const char*> rows[] = {
      // accepted: nullptr
      {"app.example.com", nullptr},
      {"APP.EXAMPLE", nullptr},
      {"app.example.", nullptr},
      {"my_app-1.apps.internal", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:8080", nullptr},
      {"localhost:65535", nullptr},
      {"[::1]", nullptr},
      {"[::1]:8443", nullptr},
      {"[2001:db8::7]:443", nullptr},
      {"[::ffff:127.0.0.1]", nullptr},
      // refused, with the reason
      {"127.0.0.1:80@evil.example", "the port is not a decimal number"},
      {"127.0.0.1:@evil.example", "the port is not a decimal number"},
      {"127.0.0.1@evil.example", "the host name holds a character other than"},
      {"evil.example\\@127.0.0.1", "the host name holds a character other than"},
      {"127.0.0.1#@evil.example", "the host name holds a character other than"},
      {"a@b@127.0.0.1", "the host name holds a character other than"},
      {"user@evil.example", "the host name holds a character other than"},
      {"app.example/x", "the host name holds a character other than"},
      {"app#x", "the host name holds a character other than"},
      {"app?x", "the host name holds a character other than"},
      {"%61pp", "the host name holds a character other than"},
      {"*", "the host name holds a character other than"},
      {"*.example.com", "the host name holds a character other than"},
      {"", "the host is empty"},
      {":8080", "the host is empty"},
      {"app.example.com\r\nX-Injected: 1", "the host name holds a character other than"},
      {"app..example", "the host name has an empty label"},
      {".example", "the host name has an empty label"},
      {"app.example.com:", "the port is empty"},
      {"app.example.com:0", "the port is not between 1 and 65535"},
      {"app.example.com:65536", "the port is not between 1 and 65535"},
      {"app.example.com:+80", "the port is not a decimal number"},
      {"app.example.com:8080:1", "the port is not a decimal number"},
      {"127.0.0.1.", nullptr},
      {"0177.0.0.1", "a host whose last label is a number must be an IPv4 address"},
      {"127.1", "a host whose last label is a number must be an IPv4 address"},
      {"256.0.0.1", "a host whose last label is a number must be an IPv4 address"},
      {"app.123", "a host whose last label is a number must be an IPv4 address"},
      {"[::1", "the IPv6 address has no closing \"]\""},
      {"[127.0.0.1]", "the bracketed host is no IPv6 address"},
      {"[::1::2]", "the bracketed host is no IPv6 address"},
      {"[::1]x", "only a port may follow the IPv6 address"},
      {"[::1]:", "the port is empty"},
      {std::string(64, 'a') + ".example", "a label of the host name is longer than 63"},
  };
  for (const auto& [route, reason] : rows) {
    base::Status checked = net::CheckRoute(route);
    if (reason == nullptr) {
      EXPECT_TRUE(checked.ok()) << route << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.ok()) << route;
    const std::string& message = checked.error().message();
    EXPECT_TRUE(message.starts_with("The application's route \"")) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << route << ": " << message;
    // The message is one line: control bytes of the route appear as escapes.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
  }
}

TEST(TunnelBaseUrl, PlainOnlyForTheLoopbackAddressItself) {
  const std::pair<const char*, const char*> rows[] = {
      {"127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"127.0.0.1", "ws://127.0.0.1"},
      {"app.example.com", "wss://app.example.com:443"},
      {"app.example.com/base", "wss://app.example.com:443/base"},
      {"app.example.com:8443", "wss://app.example.com:8443"},
      {"a127.0.0.1.example.com", "wss://a127.0.0.1.example.com:443"},
      {"127.0.0.1.nip.io", "wss://127.0.0.1.nip.io:443"},
      {"127.0.0.10:80", "wss://127.0.0.10:80"},
      {"x.com/127.0.0.1", "wss://x.com:443/127.0.0.1"},
      {"localhost:8443", "wss://localhost:8443"},
      {"localhost", "wss://localhost:443"},
      {"[::1]:8443", "wss://[::1]:8443"},
      {"[::1]", "wss://[::1]:443"},
  };
  for (const auto& [route, url] : rows)
    EXPECT_EQ(net::TunnelBaseUrl(route), url) << route;
}

}  // namespace
