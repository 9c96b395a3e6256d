// The default transport under the request functions: one libcurl easy handle for the
// whole process. Its connection cache and TLS session cache make the requests of a run
// share one connection per host instead of dialling and shaking hands again for each.
#include "net/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/nodestructor.h"
#include "base/text.h"
#include "net/dynload.h"
#include "net/proxy.h"
#include "net/settings.h"
#include "net/tls_roots.h"
#include "trace/trace.h"

namespace net {
namespace {

constexpr int kMaxRedirects = 10;

// Called by libcurl for each new TLS context, which holds what libcurl read itself: the
// bundle when there is one to read, else nothing. roots is null when peers go unverified.
CURLcode prepareContext(CURL*, void* sslContext, void* roots) {
  auto* context = static_cast<ssl_ctx_st*>(sslContext);
  PreferFastKeyExchange(context);
  if (roots != nullptr) static_cast<const TrustedRoots*>(roots)->AddBesidesBundle(context);
  return CURLE_OK;
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

// The operation word of transport errors: "Get", "Post", ...
std::string operationWord(std::string_view method) {
  if (method.empty()) return {};
  return method.front() + base::AsciiLower(method.substr(1));
}

using Clock = std::chrono::steady_clock;

// Whether a request may go out once more when libcurl finds that the kept-alive connection
// it went on closed without a reply: not when the server may have acted on it.
bool replayable(std::string_view method, const BodySource* body) {
  return body == nullptr &&
         (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE");
}

// Why an exchange was ended by one of our callbacks rather than by libcurl.
enum class Stop { kNone, kDial, kTls, kResend };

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
  std::string callbackError;  // what a callback threw, other than bad_alloc

  // Connecting, watched by onProgress: libcurl bounds the name lookup, the TCP connection
  // and the TLS handshake only together, and we bound them one by one. The round starts
  // again when libcurl connects anew after a connection that closed without a reply.
  bool watched = false;              // libcurl tells when connecting is over (onPrepared)
  long dialMs = 0;                   // the bound until the TCP connection stands, 0: none
  long tlsMs = 0;                    // the bound after it until the request can go, 0: none
  Clock::time_point connectStart{};  // the round's start
  std::vector<curl_socket_t> sockets;
  std::optional<Clock::time_point> tcpAt;  // when one of the sockets was first seen connected
  bool ready = false;                      // connected: the request goes out
  int sends = 0;                           // how often the request was about to go out
  bool resendable = true;                  // see replayable()
  Stop stop = Stop::kNone;
};

// Runs a callback's work, catching whatever it throws: libcurl is C, and an exception thrown
// through it would end the process without the failure report (a body's mutex may throw
// std::system_error, say). The exception is kept as the exchange's failure, and `failed`
// is what tells libcurl to stop.
template <typename Work>
auto guarded(void* user, decltype(std::declval<Work>()()) failed, Work work) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  try {
    return work();
  } catch (const std::bad_alloc&) {
    exchange.outOfMemory = true;
  } catch (const std::exception& e) {
    exchange.callbackError = e.what();
  } catch (...) {
    exchange.callbackError = "an unknown exception";
  }
  return failed;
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
    std::string_view value = base::TrimBlanks(line.substr(colon + 1));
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
    base::Result<std::size_t> n = exchange.body->Read(std::span<char>(buffer, size * count));
    if (!n.ok()) {
      exchange.bodyError = n.error().message();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  });
}

bool socketConnected(curl_socket_t fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

// libcurl's progress callback, called about once a second also while it connects: ends a
// connection attempt that overran a bound of its step (so a bound may run up to a second
// over), and tells the body that the reply is awaited.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow) {
  return guarded(user, 1, [&] {  // non-zero stops the transfer
    auto& exchange = *static_cast<Exchange*>(user);
    if (exchange.watched && !exchange.ready) {
      Clock::time_point now = Clock::now();
      if (!exchange.tcpAt) {
        for (curl_socket_t fd : exchange.sockets) {
          if (socketConnected(fd)) exchange.tcpAt = now;
        }
      }
      if (!exchange.tcpAt && exchange.dialMs > 0 &&
          now - exchange.connectStart >= std::chrono::milliseconds(exchange.dialMs)) {
        exchange.stop = Stop::kDial;
        return 1;
      }
      if (exchange.tcpAt && exchange.tlsMs > 0 &&
          now - *exchange.tcpAt >= std::chrono::milliseconds(exchange.tlsMs)) {
        exchange.stop = Stop::kTls;
        return 1;
      }
    }
    if (exchange.body != nullptr && ulTotal > 0 && ulNow == ulTotal) exchange.body->Waiting();
    return 0;
  });
}

// Called before libcurl connects each socket (the proxy's or the server's).
int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  return guarded(user, int{CURL_SOCKOPT_ERROR}, [&] {
    auto& exchange = *static_cast<Exchange*>(user);
    if (exchange.ready) {  // connecting anew, for a request that goes out once more
      exchange.ready = false;
      exchange.connectStart = Clock::now();
      exchange.sockets.clear();
      exchange.tcpAt.reset();
    }
    exchange.sockets.push_back(fd);
    return int{CURL_SOCKOPT_OK};
  });
}

// Called once the connection stands (new or kept alive), right before the request goes
// out. libcurl sends a request once more on a new connection when the kept-alive one closed
// without a reply; but the server may have read the first and acted on it, so only a
// request that changes nothing goes twice.
int onPrepared(void* user, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(user);
  exchange.ready = true;
  if (++exchange.sends > 1 && !exchange.resendable) {
    exchange.stop = Stop::kResend;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int onSeek(void* user, curl_off_t offset, int origin) {
  return guarded(user, int{CURL_SEEKFUNC_FAIL}, [&]() -> int {
    auto& exchange = *static_cast<Exchange*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    base::Status rewound = exchange.body->Rewind();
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

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

class Client final : public HttpTransport {
 public:
  Client(const HttpClientOptions& options, std::shared_ptr<const TrustedRoots> roots)
      : options_(options), roots_(std::move(roots)), easy_(curl_easy_init()) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Response> Perform(const Request& req) override {
    std::lock_guard lock(mutex_);
    if (easy_ == nullptr) {
      return base::Error(fmt::format("cannot create an HTTP client: {}", HttpLibraryError()));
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
        base::Status rewound = body->Rewind();
        if (!rewound.ok()) return failure(method, url, rewound.error().message());
      }
      std::string location;
      std::string proxy = proxyFor(options_, parts);
      CURLcode code =
          performOnce(method, url, parts, proxy, req.headers, authorized, exchange, location);
      if (exchange.outOfMemory) return failure(method, url, "out of memory");
      if (!exchange.callbackError.empty()) {
        return failure(method, url, "the transfer stopped: " + exchange.callbackError);
      }
      if (exchange.stop != Stop::kNone) {
        return failure(method, url, stopDetail(method, exchange, parts, proxy));
      }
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
      curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
      exchange.response.statusCode = static_cast<int>(status);

      bool redirect =
          status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!redirect || location.empty()) return std::move(exchange.response);
      if (redirects == kMaxRedirects) {
        return failure(method, location, fmt::format("stopped after {} redirects", kMaxRedirects));
      }
      base::Result<UrlParts> next = ParseUrl(location);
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
      // The dumps show the first request and the last reply; each hop between shows here.
      std::string_view answer = exchange.response.statusLine;
      answer.remove_prefix(std::min(answer.size(), answer.find(' ') + 1));
      // The logger sanitizes the entry and shows control bytes from outside as escapes.
      trace::Logger().Printf("\nREDIRECT: {} {} answered {}; sent on to {}", method, url, answer,
                             location);
      url = std::move(location);
      parts = std::move(*next);
    }
  }

 private:
  // What one exchange (one hop of a request) is sent with.
  struct Attempt {
    const std::string& method;
    const std::string& url;
    const UrlParts& parts;
    const std::string& proxy;
    const std::vector<std::pair<std::string, std::string>>& headers;
    bool authorized;  // whether the Authorization header goes along
    Exchange& exchange;
    std::unique_ptr<curl_slist, SlistFree> headerList{};  // held until the exchange is over
  };

  CURLcode performOnce(const std::string& method, const std::string& url, const UrlParts& parts,
                       const std::string& proxy,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       bool authorized, Exchange& exchange, std::string& location) {
    // A reset keeps the open connections and the TLS sessions; only the options go.
    curl_easy_reset(easy_.get());
    errorBuffer_[0] = '\0';
    Attempt attempt{method, url, parts, proxy, headers, authorized, exchange};
    CURLcode code = setOptions(attempt);
    if (code == CURLE_OK) code = curl_easy_perform(easy_.get());
    char* redirect = nullptr;
    if (code == CURLE_OK &&
        curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK &&
        redirect != nullptr) {
      location = redirect;
    }
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, nullptr);
    return code;
  }

  // The options of an exchange, one concern a step, as curl's own tool sets up a transfer:
  // each step returns libcurl's code, and the first that fails ends the setting (and the
  // exchange, with that code).
  CURLcode setOptions(Attempt& a) {
    using Step = CURLcode (Client::*)(Attempt&);
    static constexpr Step kSteps[] = {
        &Client::transferOptions, &Client::tlsOptions,     &Client::proxyOptions,
        &Client::connectBounds,   &Client::replyCallbacks, &Client::bodyOptions,
        &Client::headerOptions,
    };
    for (Step step : kSteps) {
      if (CURLcode code = (this->*step)(a); code != CURLE_OK) return code;
    }
    return CURLE_OK;
  }

  template <typename Value>
  CURLcode set(CURLoption option, Value value) {
    return curl_easy_setopt(easy_.get(), option, value);
  }

  // The URL, the protocol and what every request carries.
  CURLcode transferOptions(Attempt& a) {
    CURLcode code = set(CURLOPT_ERRORBUFFER, errorBuffer_);
    if (code == CURLE_OK) code = set(CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK) code = set(CURLOPT_URL, a.url.c_str());
    if (code == CURLE_OK) code = set(CURLOPT_PROTOCOLS_STR, "http,https");
    if (code == CURLE_OK) {
      code = set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    if (code == CURLE_OK) code = set(CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // Redirects are followed here, not by libcurl, to choose what each hop carries.
    if (code == CURLE_OK) code = set(CURLOPT_FOLLOWLOCATION, 0L);
    return code;
  }

  // TLS 1.2 at least, and whom it trusts.
  CURLcode tlsOptions(Attempt& a) {
    CURLcode code = set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (code != CURLE_OK || a.parts.scheme != "https") {
      // Nothing to verify: the roots are not even looked at. A redirect to HTTPS is a
      // request of its own, which sets them.
      return code;
    }
    if (!options_.verifyPeer) {
      // Still TLS, with nobody authenticated: no roots to read at all.
      code = set(CURLOPT_SSL_VERIFYPEER, 0L);
      if (code == CURLE_OK) code = set(CURLOPT_SSL_VERIFYHOST, 0L);
      if (code == CURLE_OK) code = set(CURLOPT_CAINFO, nullptr);
      if (code == CURLE_OK) code = set(CURLOPT_CAPATH, nullptr);
      if (code == CURLE_OK) code = set(CURLOPT_SSL_CTX_FUNCTION, prepareContext);
      if (code == CURLE_OK) code = set(CURLOPT_SSL_CTX_DATA, nullptr);
      return code;
    }
    code = set(CURLOPT_SSL_VERIFYPEER, 1L);
    if (code == CURLE_OK) code = set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The roots are those of net/tls_roots.h: libcurl reads the bundle when it has to be
    // read whole (none: the system's folder, searched by hash, stands for it), and the rest
    // joins it in every new context. libcurl gets no CA folder, so that it keeps the store
    // of its first context for the next ones.
    const std::string& bundle = roots_->BundleToRead();
    if (code == CURLE_OK) code = set(CURLOPT_CAINFO, bundle.empty() ? nullptr : bundle.c_str());
    if (code == CURLE_OK) code = set(CURLOPT_CAPATH, nullptr);
    if (code == CURLE_OK) code = set(CURLOPT_SSL_CTX_FUNCTION, prepareContext);
    if (code == CURLE_OK) code = set(CURLOPT_SSL_CTX_DATA, roots_.get());
    return code;
  }

  CURLcode proxyOptions(Attempt& a) {
    // An empty proxy also keeps libcurl from reading the proxy variables by its own rules.
    CURLcode code = set(CURLOPT_PROXY, a.proxy.c_str());
    if (code == CURLE_OK) code = set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The request's headers (the token) are for the server, never for the proxy.
    if (code == CURLE_OK) code = set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    return code;
  }

  // Sets the bounds of connecting, and keeps a request that changes something from going out
  // twice. libcurl's one bound of the whole connection (name lookup, TCP, a proxy's CONNECT
  // and TLS) is the sum of ours, and a little more while we watch the steps ourselves. But
  // libcurl before 7.80 does not say when connecting is over: then that sum is the only
  // bound, and such a request always takes a new connection, which libcurl never sends
  // again.
  CURLcode connectBounds(Attempt& a) {
    Exchange& exchange = a.exchange;
    exchange.resendable = replayable(a.method, exchange.body);
    exchange.dialMs = options_.dialTimeoutMs;
    // Only HTTPS has a step between the TCP connection and the request: through a proxy,
    // plain HTTP goes to the proxy as it is.
    exchange.tlsMs = a.parts.scheme == "https" ? options_.tlsHandshakeTimeoutMs : 0;
    exchange.connectStart = Clock::now();
    CURLcode code = set(CURLOPT_SOCKOPTFUNCTION, onSocket);
    if (code == CURLE_OK) code = set(CURLOPT_SOCKOPTDATA, &exchange);
    if (code != CURLE_OK) return code;
    // An older libcurl does not know the option: then the sum alone bounds connecting.
    exchange.watched = set(CURLOPT_PREREQFUNCTION, onPrepared) == CURLE_OK &&
                       set(CURLOPT_PREREQDATA, &exchange) == CURLE_OK;
    // Past the sum, ours would have ended the attempt already (they are checked about once a
    // second): this one only stands in for them should libcurl not call back meanwhile.
    constexpr long kSlackMs = 3000;
    if (exchange.dialMs > 0 && (exchange.tlsMs > 0 || a.parts.scheme != "https")) {
      code = set(CURLOPT_CONNECTTIMEOUT_MS,
                 exchange.dialMs + exchange.tlsMs + (exchange.watched ? kSlackMs : 0));
    }
    if (code == CURLE_OK && !exchange.watched && !exchange.resendable) {
      code = set(CURLOPT_FRESH_CONNECT, 1L);
    }
    return code;
  }

  // Where the reply goes, and the progress callback that watches connecting and the body.
  CURLcode replyCallbacks(Attempt& a) {
    CURLcode code = set(CURLOPT_HEADERFUNCTION, onHeader);
    if (code == CURLE_OK) code = set(CURLOPT_HEADERDATA, &a.exchange);
    if (code == CURLE_OK) code = set(CURLOPT_WRITEFUNCTION, onBody);
    if (code == CURLE_OK) code = set(CURLOPT_WRITEDATA, &a.exchange);
    if (code == CURLE_OK) code = set(CURLOPT_XFERINFOFUNCTION, onProgress);
    if (code == CURLE_OK) code = set(CURLOPT_XFERINFODATA, &a.exchange);
    if (code == CURLE_OK) code = set(CURLOPT_NOPROGRESS, 0L);
    return code;
  }

  // The method, and the body with the callbacks that read and rewind it.
  CURLcode bodyOptions(Attempt& a) {
    CURLcode code =
        a.method == "GET" ? set(CURLOPT_HTTPGET, 1L) : set(CURLOPT_CUSTOMREQUEST, a.method.c_str());
    BodySource* body = a.exchange.body;
    if (code != CURLE_OK || body == nullptr) return code;
    code = set(CURLOPT_UPLOAD, 1L);
    if (code == CURLE_OK) code = set(CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
    if (code == CURLE_OK) {
      code = set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->Size()));
    }
    if (code == CURLE_OK) code = set(CURLOPT_READFUNCTION, onRead);
    if (code == CURLE_OK) code = set(CURLOPT_READDATA, &a.exchange);
    if (code == CURLE_OK) code = set(CURLOPT_SEEKFUNCTION, onSeek);
    if (code == CURLE_OK) code = set(CURLOPT_SEEKDATA, &a.exchange);
    return code;
  }

  // The request's headers; the token only to the origin it was given for.
  CURLcode headerOptions(Attempt& a) {
    // Owned from its first line: a line that cannot be made leaves nothing behind.
    auto append = [&a](const std::string& line) {
      curl_slist* head = curl_slist_append(a.headerList.get(), line.c_str());  // same head after
      if (a.headerList == nullptr) a.headerList.reset(head);
      return head != nullptr;
    };
    for (const auto& [name, value] : a.headers) {
      if (!a.authorized && name == "Authorization") continue;
      // "Name;" is libcurl's way to send a header with an empty value.
      if (!append(value.empty() ? name + ";" : name + ": " + value)) return CURLE_OUT_OF_MEMORY;
    }
    if (!append("Expect:")) return CURLE_OUT_OF_MEMORY;  // no 100-continue round trip
    return set(CURLOPT_HTTPHEADER, a.headerList.get());
  }

  // Why one of our callbacks ended the exchange, in the words of Go's transport where it
  // has some.
  static std::string stopDetail(std::string_view method, const Exchange& exchange,
                                const UrlParts& parts, std::string_view proxy) {
    switch (exchange.stop) {
      case Stop::kDial: {
        // The first hop: the proxy (its host and port only), else the server.
        std::string_view hop = parts.hostPort;
        if (!proxy.empty()) {
          hop = proxy.substr(proxy.find("://") + 3);
          hop = hop.substr(0, hop.find('/'));
          if (std::size_t at = hop.rfind('@'); at != std::string_view::npos)
            hop.remove_prefix(at + 1);
        }
        return fmt::format("{}dial tcp {}: i/o timeout",
                           proxy.empty() ? "" : "proxyconnect tcp: ", hop);
      }
      case Stop::kTls:
        return fmt::format("tls: the server did not complete the TLS handshake within {}{}",
                           DurationText(std::chrono::milliseconds(exchange.tlsMs)),
                           proxy.empty() ? "" : " (the proxy's CONNECT included)");
      case Stop::kResend:
        return fmt::format(
            "the connection closed without a reply; a {} is not sent again, since the server "
            "may have acted on it",
            method);
      case Stop::kNone:
        break;
    }
    return {};
  }

  // libcurl's own account of the failure (host, port, certificate problem), with the
  // system's reason when libcurl leaves it out ("Couldn't connect" says less than
  // "Connection refused").
  std::string transportDetail(CURLcode code) {
    std::string detail = errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(code);
    long osErrno = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osErrno);
    if (osErrno != 0) {
      std::string reason = std::generic_category().message(static_cast<int>(osErrno));
      if (detail.find(reason) == std::string::npos) detail += " (" + reason + ")";
    }
    return detail;
  }

  static base::Error failure(std::string_view method, std::string_view url,
                             std::string_view detail) {
    return base::Error(fmt::format("{} \"{}\": {}", operationWord(method), url, detail));
  }

  HttpClientOptions options_;
  std::shared_ptr<const TrustedRoots> roots_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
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

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() < 1000) return fmt::format("{}ms", d.count());
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000);
}

void ConfigureHttpClient(const HttpClientOptions& options) {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  h.client.reset();
  auto roots =
      std::make_shared<const TrustedRoots>(options.systemRoots.value_or(SystemRoots::Find()),
                                           options.extraRootsFile, options.extraRootsDirs);
  SetProcessRoots(roots);
  h.client = std::make_unique<Client>(options, std::move(roots));
}

namespace {

// What SetHttpTransport installed; null: the libcurl client.
HttpTransport* installedTransport = nullptr;

// The thread that PreloadTransport started, never destroyed: it is joined by the first
// request, or at exit by a handler registered before the thread starts, which therefore
// runs after whatever the thread's loading made has been torn down and before anything that
// was there before it. The thread only opens the libraries: their own clean-up runs after
// every exit handler, and libcurl's and OpenSSL's start stays with the first request.
struct Preload {
  std::mutex mutex;
  bool started = false;
  std::thread thread;
};

Preload& preload() {
  static base::NoDestructor<Preload> instance;
  return *instance;
}

void joinPreload() {
  Preload& p = preload();
  std::lock_guard lock(p.mutex);
  if (p.thread.joinable()) p.thread.join();
}

Client& client() {
  joinPreload();
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  if (!h.client) {
    HttpClientOptions options = ClientOptions(RunSettings());
    options.verifyPeer = PeerVerification();
    h.client = std::make_unique<Client>(options, ProcessRoots());
  }
  return *h.client;
}

}  // namespace

void PreloadTransport() {
  if (installedTransport != nullptr) return;
  Preload& p = preload();
  std::lock_guard lock(p.mutex);
  if (p.started) return;
  p.started = true;
  if (std::atexit([] { joinPreload(); }) != 0) return;
  try {
    p.thread = std::thread([] { (void)HttpLibraryError(); });
  } catch (const std::system_error&) {
    // No thread: the first request loads the libraries.
  }
}

void SetHttpTransport(HttpTransport* transport) {
  installedTransport = transport;
}

HttpTransport& Transport() {
  return installedTransport != nullptr ? *installedTransport : client();
}

}  // namespace net
