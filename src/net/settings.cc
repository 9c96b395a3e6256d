// The network's one reader of the environment.
#include "net/settings.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace net {
namespace {

// A variable set to nothing is passed over like an unset one, so an empty HTTP_PROXY does not hide
// http_proxy.
std::string firstSet(const char* upperName, const char* lowerName) {
  for (const char* name : {upperName, lowerName}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return std::string();
}

std::string valueOf(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : std::string();
}

// cf's rule: whole seconds; what is no whole number means no limit, as 0 does.
long dialTimeoutFromEnvironment() {
  const char* timeout = std::getenv("CF_DIAL_TIMEOUT");
  if (timeout == nullptr) return kDefaultDialTimeoutMs;
  const std::string_view text = timeout;
  // The length is checked before the value: "0000000006" has ten digits and so means no limit,
  // while "6" gives 6000 ms.
  const auto seconds = text.size() <= 9 ? base::ParseDecimal(text, 999'999'999) : std::nullopt;
  return seconds ? static_cast<long>(*seconds) * 1000 : 0;
}

struct Run {
  std::once_flag once;
  std::unique_ptr<Settings> settings;
};

// Built at first use, so callers do not depend on the initialization order of statics in other
// files.
Run& run() {
  static Run instance;
  return instance;
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  s.httpProxy = firstSet("HTTP_PROXY", "http_proxy");
  s.httpsProxy = firstSet("HTTPS_PROXY", "https_proxy");
  s.noProxy = firstSet("NO_PROXY", "no_proxy");
  s.dialTimeoutMs = dialTimeoutFromEnvironment();
  s.certFile = valueOf("SSL_CERT_FILE");
  s.certDirs = valueOf("SSL_CERT_DIR");
  const char* skip = std::getenv("SKIP_SSL");
  s.skipSsl = skip != nullptr && std::string_view(skip) == "true";
  return s;
}

const Settings& RunSettings() {
  Run& r = run();
  // Concurrent first callers wait here until one of them has stored the settings; if that read
  // throws, the next call tries again.
  std::call_once(r.once,
                 [&r] { r.settings = std::make_unique<Settings>(Settings::FromEnvironment()); });
  return *r.settings;
}

// Calling RunSettings() first makes sure the object exists and uses up the once flag. The
// assignment then changes that object in place, so references handed out earlier stay valid and
// show the new values.
void RereadRunSettings() {
  Run& r = run();
  (void)RunSettings();
  *r.settings = Settings::FromEnvironment();
}

// skipSsl has no counterpart in the options and is not carried over.
HttpClientOptions ClientOptions(const Settings& settings) {
  HttpClientOptions options;
  options.httpProxy = settings.httpProxy;
  options.httpsProxy = settings.httpsProxy;
  options.noProxy = settings.noProxy;
  options.dialTimeoutMs = settings.dialTimeoutMs;
  options.extraRootsFile = settings.certFile;
  options.extraRootsDirs = settings.certDirs;
  return options;
}

// Bypasses the settings cached for the run, so the two can differ once a variable has changed.
HttpClientOptions HttpClientOptions::FromEnvironment() {
  return ClientOptions(Settings::FromEnvironment());
}

}  // namespace net
