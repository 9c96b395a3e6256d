// The libcurl client's settings: which proxy a request goes through, and what the
// environment sets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "net/http_transport.h"
#include "net/proxy.h"
#include "net/url.h"
#include "scoped_env.h"

namespace {

using unit_test::ScopedEnv;

TEST(ProxyFor, FollowsTheProxyVariables) {
  struct Case {
    const char* httpProxy;
    const char* httpsProxy;
    const char* noProxy;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"proxy:3128", "", "", "http://api.example.com/v2", "http://proxy:3128"},
      {"http://p:1", "", "", "https://api.example.com/", ""},
      {"", "https://sp:8443", "", "https://api.example.com/", "https://sp:8443"},
      {"socks5h://s:1080", "", "", "http://api.example.com/", "socks5h://s:1080"},
      // Loopback hosts and localhost never go through a proxy.
      {"http://p:1", "", "", "http://localhost:8080/", ""},
      {"http://p:1", "", "", "http://127.0.0.1:8080/", ""},
      {"http://p:1", "", "", "http://127.0.0.5/", ""},
      {"http://p:1", "", "", "http://[::1]:80/", ""},
      {"http://p:1", "", "example.com", "http://example.com/", ""},
      {"http://p:1", "", "example.com", "http://api.example.com/", ""},
      {"http://p:1", "", "example.com", "http://badexample.com/", "http://p:1"},
      {"http://p:1", "", ".example.com", "http://example.com/", "http://p:1"},
      {"http://p:1", "", ".example.com", "http://api.example.com/", ""},
      {"http://p:1", "", "*.example.com", "http://api.example.com/", ""},
      {"http://p:1", "", "example.com:8080", "http://example.com:8080/", ""},
      {"http://p:1", "", "example.com:8080", "http://example.com/", "http://p:1"},
      {"http://p:1", "", " 10.0.0.0/8 , Other.Test", "http://10.1.2.3/", ""},
      {"http://p:1", "", " 10.0.0.0/8 , Other.Test", "http://11.0.0.1/", "http://p:1"},
      {"http://p:1", "", " 10.0.0.0/8 , Other.Test", "http://other.test/", ""},
      {"http://p:1", "", "192.168.1.5", "http://192.168.1.5:9/", ""},
      {"http://p:1", "", "192.168.1.5", "http://192.168.1.6/", "http://p:1"},
      {"", "http://p:1", "[2001:db8::1]:443", "https://[2001:db8::1]/", ""},
      // A port that no request can have excludes nothing, bracketed or not.
      {"", "http://p:1", "[2001:db8::1]:https", "https://[2001:db8::1]/", "http://p:1"},
      {"http://p:1", "", "example.com:99999", "http://example.com:80/", "http://p:1"},
      {"http://p:1", "", "a.test,*", "http://anything.example/", ""},
      // Entries are trimmed as the host trims them: every kind of white space, also the
      // CRLF of a list kept in a Windows file and Unicode spaces in UTF-8.
      {"http://p:1", "", "h.com\r", "http://h.com/", ""},
      {"http://p:1", "", "a.test\r\n,\th.com\r\n", "http://h.com/", ""},
      {"http://p:1", "", "\v10.0.0.0/8\f", "http://10.1.2.3/", ""},
      {"http://p:1", "", "a.test,\r\n*\r\n", "http://anything.example/", ""},
      {"http://p:1", "", "a.test,\xC2\xA0h.com\xC2\x85", "http://h.com/", ""},
      {"http://p:1", "", "\xE3\x80\x80h.com\xE2\x80\x89", "http://h.com/", ""},
      // Only white space goes: a lone byte that is not UTF-8 stays and spoils the entry.
      {"http://p:1", "", "h.com\xA0", "http://h.com/", "http://p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) +
                 " no_proxy=" + testing::PrintToString(std::string(c.noProxy)));
    net::HttpClientOptions options;
    options.httpProxy = c.httpProxy;
    options.httpsProxy = c.httpsProxy;
    options.noProxy = c.noProxy;
    base::Result<net::UrlParts> parts = net::ParseUrl(c.url);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(net::proxyFor(options, *parts), c.expected);
  }
}

TEST(HttpClientOptions, ReadsTheEnvironment) {
  ScopedEnv upper("HTTP_PROXY", "");
  ScopedEnv lowerHttp("http_proxy", "http://low:1");
  ScopedEnv upperHttps("HTTPS_PROXY", "http://up:2");
  ScopedEnv lowerHttps("https_proxy", "http://low:2");
  ScopedEnv noProxy("NO_PROXY", {});
  ScopedEnv lowerNoProxy("no_proxy", "internal.test");
  ScopedEnv certFile("SSL_CERT_FILE", "/x/ca.pem");
  ScopedEnv certDir("SSL_CERT_DIR", "/a:/b");
  net::HttpClientOptions options = net::HttpClientOptions::FromEnvironment();
  EXPECT_EQ(options.httpProxy, "http://low:1");  // an empty upper-case value does not count
  EXPECT_EQ(options.httpsProxy, "http://up:2");
  EXPECT_EQ(options.noProxy, "internal.test");
  EXPECT_EQ(options.extraRootsFile, "/x/ca.pem");
  EXPECT_EQ(options.extraRootsDirs, "/a:/b");
  EXPECT_EQ(options.maxReplyBytes, std::size_t{64} << 20);

  const std::pair<std::optional<std::string>, long> timeouts[] = {
      {std::nullopt, 6000}, {"5", 5000}, {"0", 0}, {"1.5", 0}, {"-3", 0}, {"abc", 0}, {"", 0}};
  for (const auto& [value, expected] : timeouts) {
    ScopedEnv timeout("CF_DIAL_TIMEOUT", value);
    EXPECT_EQ(net::HttpClientOptions::FromEnvironment().dialTimeoutMs, expected)
        << value.value_or("unset");
  }
}

}  // namespace
