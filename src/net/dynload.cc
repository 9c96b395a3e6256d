// libcurl, and the OpenSSL that it brings, are loaded when the first request needs them,
// not at start-up: together they pull in some thirty shared libraries, and loading them
// would cost every process several milliseconds, the host's metadata request and every
// help text included. OpenSSL alone is loaded when the tunnel's TLS first needs it. The
// functions that the HTTP client and the tunnel call are defined here and forward to the
// libraries once loaded; the binary itself does not link against them.
#define CURL_DISABLE_TYPECHECK
#include "net/dynload.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <string>

namespace net {
namespace {

// A shared library opened at the first call that needs it; error says why it is not.
struct Library {
  void* handle = nullptr;
  std::string error;
};

Library open(const char* name) {
  Library library;
  library.handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    const char* why = ::dlerror();
    library.error = why ? why : std::string("cannot load ") + name;
  }
  return library;
}

// OpenSSL, for the tunnel's TLS and the trusted roots, apart from libcurl: a run that only
// tunnels does not load libcurl. libcurl, loaded later, links these very libraries (the
// loader keeps one copy of each), so certificates added to its TLS contexts come from the
// same library instance.
const Library& sslLibrary() {
  static const Library loaded = open("libssl.so.3");
  return loaded;
}

const Library& cryptoLibrary() {
  static const Library loaded = [] {
    (void)sslLibrary();  // in this order, so that the first failure is the one reported
    return open("libcrypto.so.3");
  }();
  return loaded;
}

const Library& curlLibrary() {
  static const Library loaded = open("libcurl.so.4");
  return loaded;
}

template <class Function>
Function resolve(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<Function>(::dlsym(library, name));
}

// One cached function pointer per forwarded function.
#define TARNWICK_FORWARD(library, name) \
  static const auto real = resolve<decltype(&::name)>(library##Library().handle, #name)

// A whole forwarding function; the header's own declaration checks the signature. What a
// missing library gives back is never seen: callers load the libraries first and stop
// when they cannot.
#define TARNWICK_DEFINE(library, type, name, params, args) \
  type name params {                                       \
    TARNWICK_FORWARD(library, name);                       \
    return real ? real args : decltype(real args){};       \
  }
#define TARNWICK_DEFINE_VOID(library, name, params, args) \
  void name params {                                      \
    TARNWICK_FORWARD(library, name);                      \
    if (real) real args;                                  \
  }

}  // namespace

std::string_view TlsLibraryError() {
  if (!sslLibrary().error.empty()) return sslLibrary().error;
  return cryptoLibrary().error;
}

std::string_view HttpLibraryError() {
  // libcurl first: without it, OpenSSL is not even tried.
  if (!curlLibrary().error.empty()) return curlLibrary().error;
  return TlsLibraryError();
}

}  // namespace net

using net::cryptoLibrary;
using net::curlLibrary;
using net::resolve;
using net::sslLibrary;

extern "C" {

CURLcode curl_global_init(long flags) {
  TARNWICK_FORWARD(curl, curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  TARNWICK_FORWARD(curl, curl_easy_init);
  return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  TARNWICK_FORWARD(curl, curl_easy_cleanup);
  if (real) real(curl);
}

void curl_easy_reset(CURL* curl) {
  TARNWICK_FORWARD(curl, curl_easy_reset);
  if (real) real(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  TARNWICK_FORWARD(curl, curl_easy_perform);
  return real ? real(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  TARNWICK_FORWARD(curl, curl_easy_strerror);
  return real ? real(code) : "libcurl could not be loaded";
}

// libcurl declares these with an enum before the "...", which clang flags although the
// enum is int-sized and so never promoted: the signatures must stay libcurl's own.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option number tells the type of its one argument, so it is read back as that type.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  TARNWICK_FORWARD(curl, curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    result = real(curl, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(curl, option, va_arg(args, curl_off_t));
  } else {
    result = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every piece of information is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  TARNWICK_FORWARD(curl, curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return real(curl, info, out);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  TARNWICK_FORWARD(curl, curl_slist_append);
  return real ? real(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  TARNWICK_FORWARD(curl, curl_slist_free_all);
  if (real) real(list);
}

int curl_strnequal(const char* s1, const char* s2, size_t n) {
  TARNWICK_FORWARD(curl, curl_strnequal);
  return real ? real(s1, s2, n) : 0;
}

// OpenSSL's functions keep their types from OpenSSL's headers, which the compiler holds them
// to; their parameters have short names of our own.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx) {
  TARNWICK_FORWARD(ssl, SSL_CTX_get_cert_store);
  return real ? real(ctx) : nullptr;
}

int X509_STORE_add_cert(X509_STORE* store, X509* cert) {
  TARNWICK_FORWARD(crypto, X509_STORE_add_cert);
  return real ? real(store, cert) : 0;
}

void X509_free(X509* cert) {
  TARNWICK_FORWARD(crypto, X509_free);
  if (real) real(cert);
}

X509* PEM_read_bio_X509(BIO* bio, X509** out, pem_password_cb* callback, void* user) {
  TARNWICK_FORWARD(crypto, PEM_read_bio_X509);
  return real ? real(bio, out, callback, user) : nullptr;
}

BIO* BIO_new_file(const char* filename, const char* mode) {
  TARNWICK_FORWARD(crypto, BIO_new_file);
  return real ? real(filename, mode) : nullptr;
}

int BIO_free(BIO* bio) {
  TARNWICK_FORWARD(crypto, BIO_free);
  return real ? real(bio) : 0;
}

void ERR_clear_error(void) {
  TARNWICK_FORWARD(crypto, ERR_clear_error);
  if (real) real();
}

// What the tunnel's TLS (Asio's stream over OpenSSL) calls.
TARNWICK_DEFINE(crypto, long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg),
                (b, cmd, larg, parg))
TARNWICK_DEFINE(crypto, size_t, BIO_ctrl_pending, (BIO * b), (b))
TARNWICK_DEFINE(crypto, int, BIO_new_bio_pair, (BIO * *a, size_t aSize, BIO** b, size_t bSize),
                (a, aSize, b, bSize))
TARNWICK_DEFINE(crypto, int, BIO_read, (BIO * b, void* data, int size), (b, data, size))
TARNWICK_DEFINE(crypto, int, BIO_write, (BIO * b, const void* data, int size), (b, data, size))
TARNWICK_DEFINE_VOID(crypto, CRYPTO_free, (void* p, const char* file, int line), (p, file, line))
TARNWICK_DEFINE(crypto, unsigned long, ERR_get_error, (void), ())
TARNWICK_DEFINE(crypto, const char*, ERR_reason_error_string, (unsigned long e), (e))
TARNWICK_DEFINE(crypto, X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* c), (c))
TARNWICK_DEFINE(crypto, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* c), (c))
TARNWICK_DEFINE(crypto, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* c, int i), (c, i))
TARNWICK_DEFINE(crypto, int, X509_check_host,
                (X509 * x, const char* name, size_t size, unsigned int flags, char** peer),
                (x, name, size, flags, peer))
TARNWICK_DEFINE(crypto, int, X509_check_ip_asc, (X509 * x, const char* ip, unsigned int flags),
                (x, ip, flags))
TARNWICK_DEFINE(crypto, const char*, X509_verify_cert_error_string, (long n), (n))

TARNWICK_DEFINE(ssl, long, SSL_CTX_ctrl, (SSL_CTX * c, int cmd, long larg, void* parg),
                (c, cmd, larg, parg))
TARNWICK_DEFINE_VOID(ssl, SSL_CTX_free, (SSL_CTX * c), (c))
TARNWICK_DEFINE(ssl, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * c), (c))
TARNWICK_DEFINE(ssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* c, int i), (c, i))
TARNWICK_DEFINE(ssl, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* c), (c))
TARNWICK_DEFINE(ssl, int, SSL_CTX_load_verify_locations,
                (SSL_CTX * c, const char* file, const char* dir), (c, file, dir))
TARNWICK_DEFINE(ssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* m), (m))
TARNWICK_DEFINE_VOID(ssl, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * c, void* u), (c, u))
TARNWICK_DEFINE(ssl, int, SSL_CTX_set_ex_data, (SSL_CTX * c, int i, void* d), (c, i, d))
TARNWICK_DEFINE(ssl, uint64_t, SSL_CTX_set_options, (SSL_CTX * c, uint64_t o), (c, o))
TARNWICK_DEFINE_VOID(ssl, SSL_CTX_set_verify, (SSL_CTX * c, int mode, SSL_verify_cb cb),
                     (c, mode, cb))
TARNWICK_DEFINE(ssl, int, SSL_accept, (SSL * s), (s))
TARNWICK_DEFINE(ssl, int, SSL_connect, (SSL * s), (s))
TARNWICK_DEFINE(ssl, long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg),
                (s, cmd, larg, parg))
TARNWICK_DEFINE_VOID(ssl, SSL_free, (SSL * s), (s))
TARNWICK_DEFINE(ssl, int, SSL_get_error, (const SSL* s, int ret), (s, ret))
TARNWICK_DEFINE(ssl, void*, SSL_get_ex_data, (const SSL* s, int i), (s, i))
TARNWICK_DEFINE(ssl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
TARNWICK_DEFINE(ssl, int, SSL_get_shutdown, (const SSL* s), (s))
TARNWICK_DEFINE(ssl, int, SSL_get_verify_mode, (const SSL* s), (s))
TARNWICK_DEFINE(ssl, long, SSL_get_verify_result, (const SSL* s), (s))
TARNWICK_DEFINE(ssl, SSL*, SSL_new, (SSL_CTX * c), (c))
TARNWICK_DEFINE(ssl, int, SSL_read, (SSL * s, void* buf, int size), (s, buf, size))
TARNWICK_DEFINE_VOID(ssl, SSL_set_bio, (SSL * s, BIO* r, BIO* w), (s, r, w))
TARNWICK_DEFINE(ssl, int, SSL_set_ex_data, (SSL * s, int i, void* d), (s, i, d))
TARNWICK_DEFINE_VOID(ssl, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb cb), (s, mode, cb))
TARNWICK_DEFINE(ssl, int, SSL_write, (SSL * s, const void* buf, int size), (s, buf, size))
TARNWICK_DEFINE(ssl, const SSL_METHOD*, TLS_client_method, (void), ())
TARNWICK_DEFINE(ssl, const SSL_METHOD*, TLS_method, (void), ())
TARNWICK_DEFINE(ssl, const SSL_METHOD*, TLS_server_method, (void), ())
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

}  // extern "C"
