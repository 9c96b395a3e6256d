// The network's settings from the environment: read once for the whole run.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/settings.h"
#include "net/url.h"
#include "scoped_env.h"

namespace {

using unit_test::ScopedEnv;

// What the run read first stays, for the requests' URL rule and the client alike, however the
// environment changes later in the process.
TEST(RunSettings, KeepTheEnvironmentOfTheFirstRead) {
  std::optional<ScopedEnv> skip(std::in_place, "SKIP_SSL", "true");
  std::optional<ScopedEnv> proxy(std::in_place, "HTTPS_PROXY", "proxy.test:3128");
  std::optional<ScopedEnv> dial(std::in_place, "CF_DIAL_TIMEOUT", "2");
  std::optional<ScopedEnv> file(std::in_place, "SSL_CERT_FILE", "/x/ca.pem");
  net::RereadRunSettings();
  const net::Settings& first = net::RunSettings();

  skip.emplace("SKIP_SSL", std::nullopt);
  proxy.emplace("HTTPS_PROXY", "other.test:1");
  dial.emplace("CF_DIAL_TIMEOUT", "9");
  file.emplace("SSL_CERT_FILE", std::nullopt);
  const net::Settings& later = net::RunSettings();
  EXPECT_EQ(&later, &first);
  EXPECT_TRUE(later.skipSsl);
  EXPECT_EQ(later.httpsProxy, "proxy.test:3128");
  EXPECT_EQ(later.dialTimeoutMs, 2000);
  EXPECT_EQ(later.certFile, "/x/ca.pem");
  base::Result<net::CheckedUrl> url = net::CheckRequestUrl("https://h/x", true);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->url, "http://h/x");

  net::HttpClientOptions options = net::ClientOptions(later);
  EXPECT_EQ(options.httpsProxy, "proxy.test:3128");
  EXPECT_EQ(options.dialTimeoutMs, 2000);
  EXPECT_EQ(options.extraRootsFile, "/x/ca.pem");

  net::RereadRunSettings();
  EXPECT_FALSE(net::RunSettings().skipSsl);
  EXPECT_EQ(net::RunSettings().httpsProxy, "other.test:1");
  EXPECT_EQ(net::CheckRequestUrl("https://h/x", true)->url, "https://h/x");
  skip.reset();
  proxy.reset();
  dial.reset();
  file.reset();
  net::RereadRunSettings();
}

}  // namespace
