// The roots that TLS trusts, decided in one place for the requests (libcurl) and the
// tunnel (Asio's TLS stream) alike: the system's, as a bundle file and a folder searched
// by hash, and those that SSL_CERT_FILE and SSL_CERT_DIR add. OpenSSL is reached through
// the forwarding functions of dynload.cc; nothing here needs libcurl.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct x509_st;

namespace net {

// The system's roots: the first bundle of the usual places of Linux distributions that
// exists (Debian's first, the one its libcurl uses), and likewise the first folder. When
// none exists, the first place is named all the same, so that its absence is reported.
struct SystemRoots {
  std::string bundleFile;
  std::string folder;

  static const SystemRoots& Find();
};

class TrustedRoots {
 public:
  // The system's roots (Find(), or system as given), and the extra ones of extraFile (a PEM
  // file; the system's bundle itself adds nothing) and extraDirs (colon-separated folders:
  // one with hash-named links, as `openssl rehash` makes them, is searched by hash when a
  // chain needs it; another is read whole). Reads nothing yet: the first TLS context that
  // needs the roots reads the extra certificates; what cannot be read is left out and
  // traced: "Cannot read the certificates of SSL_CERT_FILE <path>: <reason>" (or
  // SSL_CERT_DIR). A run without TLS reads no roots at all.
  TrustedRoots(const std::string& extraFile, const std::string& extraDirs);
  TrustedRoots(SystemRoots system, std::string extraFile, std::string extraDirs);
  ~TrustedRoots();
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  // The system's bundle when it has to be read whole, else empty. The system's folder, with
  // the hash-named links that update-ca-certificates makes beside the bundle from the same
  // certificates, is searched by hash instead, as a chain needs its issuer: that reads one
  // file per root used, not 150. The bundle is still read when the folder has no such
  // links, or when the bundle holds more certificates than the folder has links for: a root
  // added to the file alone is then trusted as before, as OpenSSL's and libcurl's defaults,
  // which use both, trust it. A folder with links and no bundle is enough alone. Decided
  // once, by counting the bundle's certificates (without parsing them) and the folder's
  // links.
  const std::string& BundleToRead() const;

  // Makes context trust every root: BundleToRead() ("Cannot read the system's certificates
  // from <file>" to the trace when it cannot be read), then what AddBesidesBundle adds.
  void TrustIn(ssl_ctx_st* context) const;

  // Adds every root but BundleToRead()'s: the extra certificates, the system's folder and
  // the extra folders searched by hash. For a context that holds the bundle already, or
  // none: libcurl reads BundleToRead() into each new context itself, or hands out its
  // cached copy of a store that came through here before (a root or a folder already there
  // is not added twice).
  void AddBesidesBundle(ssl_ctx_st* context) const;

 private:
  struct X509Free {
    void operator()(x509_st* cert) const;
  };
  struct Loaded {
    std::string bundleToRead;  // empty: the system's folder stands for the bundle
    std::vector<std::unique_ptr<x509_st, X509Free>> certificates;
    std::vector<std::string> hashedFolders;  // the system's folder first
  };
  const Loaded& loaded() const;

  SystemRoots system_;
  std::string extraFile_;
  std::string extraDirs_;
  mutable std::once_flag once_;
  mutable Loaded loaded_;
};

// Makes context offer X25519 first for the key exchange, then P-256, P-384 and P-521, the
// groups that this machine's OpenSSL policy lists with P-384 first: a P-384 key share costs
// a millisecond or more of each side's time per handshake. Only the key exchange's order
// changes: the protocol floor, the security level and what is trusted stay as they are. A
// library that refuses the list keeps its own.
void PreferFastKeyExchange(ssl_ctx_st* context);

// The roots of the process, which the tunnel's TLS trusts: those that SetProcessRoots
// last set (ConfigureHttpClient does, for the client that it makes), else those of
// SSL_CERT_FILE and SSL_CERT_DIR as the run's settings have them (net/settings.h). So a run
// reads them once, for its requests and its tunnel together, at its first TLS connection.
std::shared_ptr<const TrustedRoots> ProcessRoots();
void SetProcessRoots(std::shared_ptr<const TrustedRoots> roots);

// Whether TLS checks the peer's certificate chain and host name: true unless set otherwise.
// Off, a connection is TLS all the same (what goes to an https URL never goes in clear);
// only whoever answers is not authenticated. The host's configuration asks for that after
// `cf api --skip-ssl-validation`, and the entry passes it on before the first request: the
// libcurl client takes it when it is made (see ConfigureHttpClient), the tunnel at each
// connection.
void SetPeerVerification(bool verify);
bool PeerVerification();

}  // namespace net
