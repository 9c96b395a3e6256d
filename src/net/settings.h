// What the environment tells the network, read in one place: the proxy variables,
// CF_DIAL_TIMEOUT, SSL_CERT_FILE and SSL_CERT_DIR, SKIP_SSL. The requests, the trusted roots
// and the tunnel take them from RunSettings(), which reads them once for the whole run, so
// that every part of a run follows the same values.
#pragma once

#include <string>

#include "net/http_transport.h"

namespace net {

struct Settings {
  // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy: upper case first,
  // the first non-empty wins; empty when neither is set.
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  // CF_DIAL_TIMEOUT in whole seconds; unset: kDefaultDialTimeoutMs; 0, or anything that is
  // no whole number of at most nine digits: 0 (no limit).
  long dialTimeoutMs = kDefaultDialTimeoutMs;
  // SSL_CERT_FILE and SSL_CERT_DIR as set (empty when unset).
  std::string certFile;
  std::string certDirs;
  // SKIP_SSL is exactly "true": the requests go over plain HTTP (net/url.h).
  bool skipSsl = false;

  // Reads the environment now.
  static Settings FromEnvironment();
};

// The settings of the run: the environment as the first call found it. Thread-safe.
const Settings& RunSettings();

// Reads the environment again for RunSettings(), for tests that change it within one
// process. Not to be called while another thread may use the settings.
void RereadRunSettings();

// The libcurl client's options as settings give them (peers verified; the caller sets
// verifyPeer from PeerVerification()).
HttpClientOptions ClientOptions(const Settings& settings);

}  // namespace net
