// The default transport under the request functions: one libcurl easy handle for the
// whole process. Its connection cache and TLS session cache make the requests of a run
// share one connection per host instead of dialling and shaking hands again for each.
#include "util/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "trace/trace.h"
#include "util/dynload.h"
#include "util/http.h"
#include "util/http_internal.h"
#include "util/text.h"

namespace util {
namespace {

constexpr int kMaxRedirects = 10;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Reads every PEM certificate of a file; the reason when the file cannot be opened.
std::optional<std::string> readCertificates(const std::string& path, std::vector<X509Ptr>& out) {
  errno = 0;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    const int err = errno;
    ERR_clear_error();
    return err != 0 ? ErrnoText(err) : std::string("cannot be opened");
  }
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    out.emplace_back(cert);
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(bio);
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
bool sameFile(const char* a, const char* b) {
  struct stat sa {};
  struct stat sb {};
  return a != nullptr && b != nullptr && ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The roots that the user adds to the system's store: read once per client, added to the
// store of every new TLS connection. A folder prepared for OpenSSL (hash-named links, as
// the system's own /etc/ssl/certs) is searched by hash when a chain needs it, as OpenSSL
// does with its own folder; reading every file of such a folder would parse hundreds of
// certificates on every run. Any other folder is read whole. What cannot be read is left
// out and traced.
struct ExtraRoots {
  std::vector<X509Ptr> certificates;
  std::vector<std::string> hashedFolders;

  bool empty() const { return certificates.empty() && hashedFolders.empty(); }
};

// systemFile is libcurl's CA file: an SSL_CERT_FILE that is the same file adds nothing.
ExtraRoots loadExtraRoots(const HttpClientOptions& options, const char* systemFile) {
  ExtraRoots roots;
  auto cannotRead = [](std::string_view variable, const std::string& path,
                       const std::string& reason) {
    trace::Logger().Printf("Cannot read the certificates of {} {}: {}\n", variable, path, reason);
  };
  if (!options.extraRootsFile.empty() && !sameFile(options.extraRootsFile.c_str(), systemFile)) {
    if (auto failed = readCertificates(options.extraRootsFile, roots.certificates)) {
      cannotRead("SSL_CERT_FILE", options.extraRootsFile, *failed);
    }
  }
  std::string_view dirs = options.extraRootsDirs;
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::filesystem::path dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    if (isHashedFolder(dir)) {
      roots.hashedFolders.push_back(dir.string());
      continue;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;  // a link to nowhere, say
      const bool regular = it->is_regular_file(typeError);
      if (typeError) {
        cannotRead("SSL_CERT_DIR", it->path().string(), ErrnoText(typeError.value()));
        continue;
      }
      if (!regular) continue;
      if (auto failed = readCertificates(it->path().string(), roots.certificates)) {
        cannotRead("SSL_CERT_DIR", it->path().string(), *failed);
      }
    }
    if (ec) cannotRead("SSL_CERT_DIR", dir.string(), ErrnoText(ec.value()));
  }
  return roots;
}

// Called by libcurl for each new TLS connection. libcurl fills the same store with the
// system's roots, or gives the connection its cached copy of a store that came through here
// before, so the extra roots always join the system's and never replace them (a folder
// already searched is not added twice).
CURLcode addExtraRoots(CURL*, void* sslContext, void* extra) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  const auto& roots = *static_cast<const ExtraRoots*>(extra);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const X509Ptr& cert : roots.certificates) {
    X509_STORE_add_cert(store, cert.get());  // a root already there is no failure
  }
  for (const std::string& dir : roots.hashedFolders) {
    SSL_CTX_load_verify_locations(context, nullptr, dir.c_str());
  }
  ERR_clear_error();
  return CURLE_OK;
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

// The operation word of transport errors: "Get", "Post", ...
std::string operationWord(std::string_view method) {
  if (method.empty()) return {};
  return method.front() + AsciiLower(method.substr(1));
}

// What the callbacks of one exchange share.
struct Exchange {
  Response response;
  std::size_t maxBytes = 0;
  bool tooLarge = false;
  // Whether the blank line that ends the last reply's headers arrived: libcurl takes a
  // connection that closes within the headers for a reply without a body.
  bool headersEnded = false;
  BodySource* body = nullptr;
  std::string bodyError;
  // An allocation failed in a callback: the exchange was ended there, since no exception
  // may travel through libcurl's frames.
  bool outOfMemory = false;
};

// Runs a callback's work, catching an allocation failure: libcurl is C, and an exception
// thrown through it would end the process. `failed` is what tells libcurl to stop.
template <typename Work>
auto guarded(void* user, decltype(std::declval<Work>()()) failed, Work work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    static_cast<Exchange*>(user)->outOfMemory = true;
    return failed;
  }
}

std::size_t readHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  Response& r = exchange.response;
  if (line.empty()) {
    exchange.headersEnded = true;
  } else if (line.starts_with("HTTP/")) {  // a new reply: after 1xx, or a redirect's
    r.statusLine = std::string(line);
    r.headers.clear();
    r.body.clear();
    exchange.headersEnded = false;
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!r.headers.empty()) r.headers.back().second += " " + std::string(line.substr(1));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    // Refuse an announced oversize body before reading any of it.
    const auto& [name, text] = r.headers.back();
    std::uint64_t announced = 0;
    if (name.size() == 14 && curl_strnequal(name.c_str(), "Content-Length", 14) == 1 &&
        std::from_chars(text.data(), text.data() + text.size(), announced).ec == std::errc() &&
        announced > exchange.maxBytes) {
      exchange.tooLarge = true;
      return 0;
    }
  }
  return length;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  return guarded(user, std::size_t{0}, [&] { return readHeader(data, size, count, user); });
}

std::size_t readBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::size_t length = size * count;
  if (exchange.response.body.size() + length > exchange.maxBytes) {
    exchange.tooLarge = true;
    return 0;
  }
  exchange.response.body.append(data, length);
  return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  return guarded(user, std::size_t{0}, [&] { return readBody(data, size, count, user); });
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  return guarded(user, std::size_t{CURL_READFUNC_ABORT}, [&]() -> std::size_t {
    auto& exchange = *static_cast<Exchange*>(user);
    Result<std::size_t> n = exchange.body->Read(std::span<char>(buffer, size * count));
    if (!n.ok()) {
      exchange.bodyError = n.error().message();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  });
}

// libcurl's progress callback, kept only to tell the body that the reply is awaited.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow) {
  return guarded(user, 0, [&] {
    auto& exchange = *static_cast<Exchange*>(user);
    if (ulTotal > 0 && ulNow == ulTotal) exchange.body->Waiting();
    return 0;
  });
}

int onSeek(void* user, curl_off_t offset, int origin) {
  return guarded(user, int{CURL_SEEKFUNC_FAIL}, [&]() -> int {
    auto& exchange = *static_cast<Exchange*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    Status rewound = exchange.body->Rewind();
    if (!rewound.ok()) {
      exchange.bodyError = rewound.error().message();
      return CURL_SEEKFUNC_FAIL;
    }
    return CURL_SEEKFUNC_OK;
  });
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

class Client final : public HttpTransport {
 public:
  explicit Client(const HttpClientOptions& options) : options_(options), easy_(curl_easy_init()) {
    const char* systemFile = nullptr;
    const char* systemFolder = nullptr;
    if (easy_ != nullptr) {
      curl_easy_getinfo(easy_, CURLINFO_CAINFO, &systemFile);
      curl_easy_getinfo(easy_, CURLINFO_CAPATH, &systemFolder);
    }
    roots_ = loadExtraRoots(options, systemFile);
    // libcurl reads its CA file into a new store for every TLS connection (20 ms for the
    // system's bundle) unless it may cache the store, which it does only without a CA
    // folder. So the system's folder is searched by hash from addExtraRoots instead,
    // which trusts the same roots.
    if (systemFolder != nullptr) {
      roots_.hashedFolders.insert(roots_.hashedFolders.begin(), systemFolder);
      systemFolderMoved_ = true;
    }
  }
  ~Client() override { curl_easy_cleanup(easy_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The roots of the requests' TLS, for a context of another client: libcurl's CA file
  // and folder (the system's store), then the extra roots.
  Status trustRoots(SSL_CTX* context) {
    std::lock_guard lock(mutex_);
    if (easy_ == nullptr) {
      return Error(fmt::format("cannot create an HTTP client: {}", HttpLibraryError()));
    }
    const char* file = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_CAINFO, &file);
    if (file != nullptr && SSL_CTX_load_verify_locations(context, file, nullptr) != 1) {
      trace::Logger().Printf("Cannot read the system's certificates from {}\n", file);
    }
    ERR_clear_error();
    addExtraRoots(easy_, context, &roots_);
    return {};
  }

  Result<Response> Perform(const Request& req) override {
    std::lock_guard lock(mutex_);
    if (easy_ == nullptr) {
      return Error(fmt::format("cannot create an HTTP client: {}", HttpLibraryError()));
    }
    const std::string& method = req.method;
    BodySource* body = req.body;
    std::string url = req.url;
    UrlParts parts = req.parts;
    for (int redirects = 0;; ++redirects) {
      bool authorized = sameOrigin(parts, req.parts);
      Exchange exchange;
      exchange.maxBytes = options_.maxReplyBytes;
      exchange.body = body;
      if (body != nullptr) {
        Status rewound = body->Rewind();
        if (!rewound.ok()) return failure(method, url, rewound.error().message());
      }
      std::string location;
      CURLcode code = performOnce(method, url, parts, req.headers, authorized, exchange, location);
      if (exchange.outOfMemory) return failure(method, url, "out of memory");
      if (exchange.tooLarge) {
        return failure(method, url,
                       fmt::format("the reply body is larger than the limit of {}",
                                   sizeText(exchange.maxBytes)));
      }
      if (!exchange.bodyError.empty()) {
        return failure(method, url, "reading the request body: " + exchange.bodyError);
      }
      if (code != CURLE_OK) return failure(method, url, transportDetail(code));
      if (!exchange.headersEnded) return failure(method, url, "the reply ended within its headers");
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      exchange.response.statusCode = static_cast<int>(status);

      bool redirect =
          status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!redirect || location.empty()) return std::move(exchange.response);
      if (redirects == kMaxRedirects) {
        return failure(method, location, fmt::format("stopped after {} redirects", kMaxRedirects));
      }
      Result<UrlParts> next = ParseUrl(location);
      if (!next.ok()) return failure(method, url, "redirect: " + next.error().message());
      // What leaves over TLS never goes on in clear: not the body, not the token.
      if (parts.scheme == "https" && next->scheme != "https") {
        return failure(method, url,
                       fmt::format("the reply {} redirects from HTTPS to \"{}\"; not followed",
                                   status, location));
      }
      // 301, 302 and 303 would turn the request into a GET without its body: what answers
      // that GET (a login page behind a proxy, say) says nothing of whether the upload,
      // deletion or action happened, so only a GET or HEAD follows them. 307 and 308
      // repeat the request as it was.
      if (status <= 303 && method != "GET" && method != "HEAD") {
        return failure(method, url,
                       fmt::format("the reply {} redirects to \"{}\" as a GET; a {} is not "
                                   "repeated without its body",
                                   status, location, method));
      }
      url = std::move(location);
      parts = std::move(*next);
    }
  }

 private:
  CURLcode performOnce(const std::string& method, const std::string& url, const UrlParts& parts,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       bool authorized, Exchange& exchange, std::string& location) {
    // A reset keeps the open connections and the TLS sessions; only the options go.
    curl_easy_reset(easy_);
    errorBuffer_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // Redirects are followed here, not by libcurl, to choose what each hop carries.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // Verification is never switched off; the user's extra roots join the system's.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (systemFolderMoved_) curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    if (!roots_.empty()) {
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, addExtraRoots);
      curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &roots_);
    }
    // An empty proxy also keeps libcurl from reading the proxy variables by its own rules.
    std::string proxy = proxyFor(options_, parts);
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The request's headers (the token) are for the server, never for the proxy.
    curl_easy_setopt(easy_, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    if (options_.dialTimeoutMs > 0) {
      curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, options_.dialTimeoutMs);
    }

    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &exchange);

    if (method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (exchange.body != nullptr) {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(exchange.body->Size()));
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, &exchange);
      curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(easy_, CURLOPT_SEEKDATA, &exchange);
      curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &exchange);
      curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    }

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
      if (!authorized && name == "Authorization") continue;
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, SlistFree> owned(list);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);

    CURLcode code = curl_easy_perform(easy_);
    char* redirect = nullptr;
    if (code == CURLE_OK &&
        curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
        redirect != nullptr) {
      location = redirect;
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    return code;
  }

  // libcurl's own account of the failure (host, port, certificate problem), with the
  // system's reason when libcurl leaves it out ("Couldn't connect" says less than
  // "Connection refused").
  std::string transportDetail(CURLcode code) {
    std::string detail = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(code);
    long osErrno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
    if (osErrno != 0) {
      std::string reason = std::generic_category().message(static_cast<int>(osErrno));
      if (detail.find(reason) == std::string::npos) detail += " (" + reason + ")";
    }
    return detail;
  }

  static Error failure(std::string_view method, std::string_view url, std::string_view detail) {
    return Error(fmt::format("{} \"{}\": {}", operationWord(method), url, detail));
  }

  HttpClientOptions options_;
  ExtraRoots roots_;                // the system's CA folder first, when libcurl has one
  bool systemFolderMoved_ = false;  // from libcurl's CAPATH into roots_
  CURL* easy_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::mutex mutex_;
};

// The process-wide client. libcurl (and with it OpenSSL) is initialised in the holder's
// constructor, so the holder is destroyed before OpenSSL's own clean-up at exit runs.
struct Holder {
  Holder() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  std::mutex mutex;
  std::unique_ptr<Client> client;
};

Holder& holder() {
  static Holder instance;
  return instance;
}

}  // namespace

void ConfigureHttpClient(const HttpClientOptions& options) {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  h.client.reset();
  h.client = std::make_unique<Client>(options);
}

namespace {

Client& client() {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  if (!h.client) h.client = std::make_unique<Client>(HttpClientOptions::FromEnvironment());
  return *h.client;
}

}  // namespace

HttpTransport& CurlTransport() {
  return client();
}

Status TrustRequestRoots(SSL_CTX* context) {
  return client().trustRoots(context);
}

}  // namespace util
