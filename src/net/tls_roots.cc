#include "net/tls_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "trace/trace.h"

namespace net {
namespace {

// Where Linux distributions keep their roots, as Go's crypto/x509 looks for them.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kFolders[] = {
    "/etc/ssl/certs",      // Debian, SLES, Android
    "/etc/pki/tls/certs",  // Fedora, RHEL
};

template <std::size_t N>
std::string firstPresent(const char* const (&places)[N], bool folder) {
  for (const char* place : places) {
    struct stat st {};
    if (::stat(place, &st) == 0 && (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
      return place;
    }
  }
  return places[0];
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Reads every PEM certificate of a file; the reason when the file cannot be opened.
template <class Certificates>
std::optional<std::string> readCertificates(const std::string& path, Certificates& out) {
  errno = 0;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (bio == nullptr) {
    const int err = errno;
    ERR_clear_error();
    return err != 0 ? base::ErrnoText(err) : std::string("cannot be opened");
  }
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    out.emplace_back(cert);
  ERR_clear_error();  // the end of the file reads as an error
  return std::nullopt;
}

// A name that c_rehash and `openssl rehash` give the links of a searchable folder:
// eight hexadecimal digits of the subject's hash, a dot and a number ("5f618aec.0"), or
// "r" and a number for revocation lists.
bool isHashName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (char c : name.substr(0, 8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view number = name.substr(9);
  if (number.front() == 'r') number.remove_prefix(1);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether dir is a folder that OpenSSL can search by hash: it holds a hash-named entry.
bool isHashedFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (isHashName(it->path().filename().native())) return true;
  }
  return false;
}

// Whether two paths name the same file.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

struct Shared {
  std::mutex mutex;
  std::shared_ptr<const TrustedRoots> roots;
};

// Kept for the life of the process: the certificates must not be freed at exit after
// OpenSSL's own clean-up has run, which it registers at its first use, after this.
Shared& shared() {
  static Shared* instance = new Shared;
  return *instance;
}

}  // namespace

const SystemRoots& SystemRoots::Find() {
  static const SystemRoots found{firstPresent(kBundleFiles, false), firstPresent(kFolders, true)};
  return found;
}

void TrustedRoots::X509Free::operator()(X509* cert) const {
  X509_free(cert);
}

// A folder prepared for OpenSSL (hash-named links, as the system's own) is searched by hash
// when a chain needs it, as OpenSSL does with its own folder: reading every file of such a
// folder would parse hundreds of certificates on every run. Any other folder is read whole.
TrustedRoots::TrustedRoots(const std::string& extraFile, const std::string& extraDirs)
    : system_(SystemRoots::Find()) {
  // libcurl reads its CA file into a new store for every TLS connection (20 ms for the
  // system's bundle) unless it may cache the store, which it does only without a CA
  // folder. So the system's folder is searched by hash from here instead.
  hashedFolders_.push_back(system_.folder);
  auto cannotRead = [](std::string_view variable, const std::string& path,
                       const std::string& reason) {
    trace::Logger().Printf("Cannot read the certificates of {} {}: {}\n", variable, path, reason);
  };
  if (!extraFile.empty() && !sameFile(extraFile, system_.bundleFile)) {
    if (auto failed = readCertificates(extraFile, certificates_)) {
      cannotRead("SSL_CERT_FILE", extraFile, *failed);
    }
  }
  std::string_view dirs = extraDirs;
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::filesystem::path dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    if (isHashedFolder(dir)) {
      hashedFolders_.push_back(dir.string());
      continue;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;  // a link to nowhere, say
      const bool regular = it->is_regular_file(typeError);
      if (typeError) {
        cannotRead("SSL_CERT_DIR", it->path().string(), base::ErrnoText(typeError.value()));
        continue;
      }
      if (!regular) continue;
      if (auto failed = readCertificates(it->path().string(), certificates_)) {
        cannotRead("SSL_CERT_DIR", it->path().string(), *failed);
      }
    }
    if (ec) cannotRead("SSL_CERT_DIR", dir.string(), base::ErrnoText(ec.value()));
  }
}

TrustedRoots::~TrustedRoots() = default;

void TrustedRoots::TrustIn(SSL_CTX* context) const {
  if (SSL_CTX_load_verify_locations(context, system_.bundleFile.c_str(), nullptr) != 1) {
    trace::Logger().Printf("Cannot read the system's certificates from {}\n", system_.bundleFile);
  }
  ERR_clear_error();
  AddBesidesBundle(context);
}

void TrustedRoots::AddBesidesBundle(SSL_CTX* context) const {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& cert : certificates_) {
    X509_STORE_add_cert(store, cert.get());  // a root already there is no failure
  }
  for (const std::string& dir : hashedFolders_) {
    SSL_CTX_load_verify_locations(context, nullptr, dir.c_str());
  }
  ERR_clear_error();
}

std::shared_ptr<const TrustedRoots> ProcessRoots() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  if (!s.roots) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dirs = std::getenv("SSL_CERT_DIR");
    s.roots = std::make_shared<const TrustedRoots>(file ? file : "", dirs ? dirs : "");
  }
  return s.roots;
}

void SetProcessRoots(std::shared_ptr<const TrustedRoots> roots) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.roots = std::move(roots);
}

namespace {
std::atomic<bool> verifyPeers{true};
}  // namespace

void SetPeerVerification(bool verify) {
  verifyPeers.store(verify, std::memory_order_relaxed);
}

bool PeerVerification() {
  return verifyPeers.load(std::memory_order_relaxed);
}

}  // namespace net
