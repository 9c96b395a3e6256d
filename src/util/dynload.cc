// libcurl, and the OpenSSL that it brings, are loaded when the first request needs them,
// not at start-up: together they pull in some thirty shared libraries, and loading them
// would cost every process several milliseconds, the host's metadata request and every
// help text included. The functions that the HTTP client calls are defined here and
// forward to the libraries once loaded; the binary itself does not link against them.
#define CURL_DISABLE_TYPECHECK
#include "util/dynload.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <string>

namespace util {
namespace {

struct Libraries {
  void* curl = nullptr;
  void* ssl = nullptr;
  void* crypto = nullptr;
  std::string error;
};

const Libraries& libraries() {
  static const Libraries loaded = [] {
    Libraries libs;
    auto open = [&](const char* name) {
      void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr && libs.error.empty()) {
        const char* why = ::dlerror();
        libs.error = why ? why : std::string("cannot load ") + name;
      }
      return handle;
    };
    // libcurl first: the OpenSSL handles are then the very libraries that libcurl uses, so
    // certificates added to its TLS contexts come from the same library instance.
    libs.curl = open("libcurl.so.4");
    if (libs.curl != nullptr) {
      libs.ssl = open("libssl.so.3");
      libs.crypto = open("libcrypto.so.3");
    }
    return libs;
  }();
  return loaded;
}

template <class Function>
Function resolve(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<Function>(::dlsym(library, name));
}

// One cached function pointer per forwarded function.
#define TARNWICK_FORWARD(library, name) \
  static const auto real = resolve<decltype(&::name)>(libraries().library, #name)

}  // namespace

std::string_view HttpLibraryError() {
  const Libraries& libs = libraries();
  if (libs.curl && libs.ssl && libs.crypto) return {};
  return libs.error.empty() ? std::string_view("libcurl could not be loaded") : libs.error;
}

}  // namespace util

using util::libraries;
using util::resolve;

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

}  // extern "C"
