#include "net/tls_roots.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/fd.h"
#include "base/nodestructor.h"
#include "base/text.h"
#include "net/settings.h"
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

// The hash-named links of dir that stand for certificates (not revocation lists).
std::size_t certificateLinks(const std::filesystem::path& dir) {
  std::size_t count = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (isHashName(name) && name[9] != 'r') ++count;
  }
  return count;
}

// The PEM objects of a file, counted by their "-----BEGIN " lines without decoding any: a
// revocation list or a key counts too, which only errs towards reading the file. Null when
// the file cannot be read.
std::optional<std::size_t> pemObjects(const std::string& path) {
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::string buffer(std::size_t{64} << 10, '\0');
  std::size_t kept = 0;  // the end of the last block, shorter than a marker, goes in front
  std::size_t count = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data() + kept, buffer.size() - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return count;
    std::string_view text(buffer.data(), kept + static_cast<std::size_t>(got));
    for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
         at = text.find(kBegin, at + kBegin.size())) {
      ++count;
    }
    kept = std::min(text.size(), kBegin.size() - 1);
    std::memmove(buffer.data(), text.data() + text.size() - kept, kept);
  }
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
  static base::NoDestructor<Shared> instance;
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

TrustedRoots::TrustedRoots(const std::string& extraFile, const std::string& extraDirs)
    : TrustedRoots(SystemRoots::Find(), extraFile, extraDirs) {}

TrustedRoots::TrustedRoots(SystemRoots system, std::string extraFile, std::string extraDirs)
    : system_(std::move(system)),
      extraFile_(std::move(extraFile)),
      extraDirs_(std::move(extraDirs)) {}

TrustedRoots::~TrustedRoots() = default;

// A folder prepared for OpenSSL (hash-named links, as the system's own) is searched by hash
// when a chain needs it, as OpenSSL does with its own folder: reading every file of such a
// folder, or the bundle made from the same certificates, would parse some 150 of them on
// every run (15 ms) to use one or two. Any other folder is read whole.
const TrustedRoots::Loaded& TrustedRoots::loaded() const {
  std::call_once(once_, [this] {
    Loaded& l = loaded_;
    // The system's folder is searched by hash from here, never handed to libcurl as its CA
    // folder: with one, libcurl would build a new store for every TLS connection instead of
    // keeping the first.
    l.hashedFolders.push_back(system_.folder);
    const std::size_t links = certificateLinks(system_.folder);
    const std::optional<std::size_t> inBundle = pemObjects(system_.bundleFile);
    // Without links the bundle goes to OpenSSL even when it cannot be read: then the
    // failure tells why nothing is trusted. With links, a bundle that is missing costs
    // nothing.
    if (links == 0 || (inBundle && *inBundle > links)) l.bundleToRead = system_.bundleFile;

    auto cannotRead = [](std::string_view variable, const std::string& path,
                         const std::string& reason) {
      trace::Logger().Printf("Cannot read the certificates of {} {}: {}\n", variable, path, reason);
    };
    if (!extraFile_.empty() && !sameFile(extraFile_, system_.bundleFile)) {
      if (auto failed = readCertificates(extraFile_, l.certificates)) {
        cannotRead("SSL_CERT_FILE", extraFile_, *failed);
      }
    }
    std::string_view dirs = extraDirs_;
    while (!dirs.empty()) {
      std::size_t colon = dirs.find(':');
      std::filesystem::path dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      if (dir.empty()) continue;
      // The system's folder with its links (as SSL_CERT_DIR often names it) is searched
      // by hash already.
      if (links > 0 && sameFile(dir.string(), system_.folder)) continue;
      if (isHashedFolder(dir)) {
        l.hashedFolders.push_back(dir.string());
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
        if (auto failed = readCertificates(it->path().string(), l.certificates)) {
          cannotRead("SSL_CERT_DIR", it->path().string(), *failed);
        }
      }
      if (ec) cannotRead("SSL_CERT_DIR", dir.string(), base::ErrnoText(ec.value()));
    }
  });
  return loaded_;
}

const std::string& TrustedRoots::BundleToRead() const {
  return loaded().bundleToRead;
}

void TrustedRoots::TrustIn(SSL_CTX* context) const {
  const std::string& bundle = BundleToRead();
  if (!bundle.empty() && SSL_CTX_load_verify_locations(context, bundle.c_str(), nullptr) != 1) {
    trace::Logger().Printf("Cannot read the system's certificates from {}\n", bundle);
  }
  ERR_clear_error();
  AddBesidesBundle(context);
}

void TrustedRoots::AddBesidesBundle(SSL_CTX* context) const {
  const Loaded& l = loaded();
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& cert : l.certificates) {
    X509_STORE_add_cert(store, cert.get());  // a root already there is no failure
  }
  for (const std::string& dir : l.hashedFolders) {
    SSL_CTX_load_verify_locations(context, nullptr, dir.c_str());
  }
  ERR_clear_error();
}

void PreferFastKeyExchange(SSL_CTX* context) {
  if (SSL_CTX_set1_groups_list(context, "X25519:P-256:P-384:P-521") != 1) ERR_clear_error();
}

std::shared_ptr<const TrustedRoots> ProcessRoots() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  if (!s.roots) {
    const Settings& settings = RunSettings();
    s.roots = std::make_shared<const TrustedRoots>(settings.certFile, settings.certDirs);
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
