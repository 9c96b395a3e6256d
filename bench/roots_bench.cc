// The trusted roots' share of a command's fixed cost: what a TLS connection pays for its
// roots before its handshake, and what checking a chain then looks up. "Bundle" is the
// system's bundle read whole (every root parsed), as every HTTPS command did before the
// hashed folder stood for it, and as it still does on a machine whose folder has no hash
// links; "HashedFolder" is the system's roots as they are taken now. Each iteration is one
// process's worth: new roots, a new context, and the check of one of the system's roots
// (its issuer looked up in the context, as a chain's last link is).
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "net/tls_roots.h"

namespace {

// One of the system's roots, read from the first hash link of its folder.
X509* systemRoot() {
  static X509* root = [] {
    X509* found = nullptr;
    for (const auto& entry : std::filesystem::directory_iterator(net::SystemRoots::Find().folder)) {
      const std::string name = entry.path().filename().string();
      if (name.size() != 10 || name.substr(8) != ".0") continue;
      if (FILE* in = std::fopen(entry.path().c_str(), "r")) {
        found = PEM_read_X509(in, nullptr, nullptr, nullptr);
        std::fclose(in);
      }
      if (found != nullptr) break;
    }
    return found;
  }();
  return root;
}

void run(benchmark::State& state, const net::SystemRoots& system) {
  X509* root = systemRoot();
  if (root == nullptr) {
    state.SkipWithError("no hash link in the system's folder");
    return;
  }
  for (auto _ : state) {
    net::TrustedRoots roots(system, "", "");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    roots.TrustIn(context.get());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
    X509_STORE_CTX_init(check.get(), SSL_CTX_get_cert_store(context.get()), root, nullptr);
    if (X509_verify_cert(check.get()) != 1) {
      state.SkipWithError("the system's root is not trusted");
      return;
    }
  }
}

void BM_Roots_HashedFolder(benchmark::State& state) {
  run(state, net::SystemRoots::Find());
}
BENCHMARK(BM_Roots_HashedFolder)->Unit(benchmark::kMillisecond);

void BM_Roots_Bundle(benchmark::State& state) {
  // A folder without links: the bundle is read whole.
  run(state, net::SystemRoots{net::SystemRoots::Find().bundleFile, "/nonexistent"});
}
BENCHMARK(BM_Roots_Bundle)->Unit(benchmark::kMillisecond);

// What a context costs with no roots at all, for comparison.
void BM_Roots_ContextAlone(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    benchmark::DoNotOptimize(context.get());
  }
}
BENCHMARK(BM_Roots_ContextAlone)->Unit(benchmark::kMillisecond);

}  // namespace
