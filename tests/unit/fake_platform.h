// A platform for the unit tests that answers by method and path, as the Cloud Controller
// and the container agent do: one application, "myapp" (GUID G) in the space g of the API
// https://api.example.com, its agent on the route r.example.com. Out of the box the
// application passes every action's gate (found, STARTED, in dev mode, its runtime running)
// and its agent carries out the runtime's start, stop and restart, so a test states only
// what differs: a stopped application, a reply of its own for one path, a path that fails.
// FailingTransport breaks one request or one path of any transport. The end-to-end tests
// still prove the wire.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "net/http_transport.h"

namespace unit_test {

// The world of the fake, as the tests' configuration (fake_run.h) points at it.
inline const std::string kApi = "https://api.example.com";
inline const std::string kRoute = "r.example.com";
inline const std::string kApp = "myapp";
inline const std::string kAppGuid = "G";
inline const std::string kSpaceGuid = "g";
inline const std::string kToken = "bearer t";

// The requests of the gates and reports, by method and path (the query included).
inline const std::string kLookup = "GET /v2/spaces/g/apps?q=name%3Amyapp&inline-relations-depth=1";
inline const std::string kSummary = "GET /v2/apps/G/summary";
inline const std::string kMarker =
    "GET /v2/apps/G/instances/0/files/app/.app-management/bin/proxy.pid";
inline const std::string kHealth = "GET /VKOAGENT/v1/management/runtime/health";
inline const std::string kRuntimeAction = "POST /VKOAGENT/v1/management/runtime/action";
// What every action that passes the gate sent first; the runtime gate adds kHealth.
inline const std::vector<std::string> kGate = {kLookup, kSummary, kMarker};

// One request as a transport got it.
struct SentRequest {
  std::string method;
  std::string url;  // after the URL rules: the scheme that would go out
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the request had no body at all

  // The value of the header name (any letter case); nullopt when it was not sent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (base::EqualFold(n, name)) return v;
    }
    return std::nullopt;
  }
  // "<METHOD> <path and query>", the host left out.
  std::string Key() const { return method + " " + std::string(Target(url)); }

  // The path and query of url: what follows its scheme and host; "/" when nothing does.
  static std::string_view Target(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    return slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  }
  // The host (and port) of url.
  static std::string_view Host(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    return url.substr(start, url.find('/', start) - start);
  }
};

// Reads a request's body whole and rewinds it, as a server would have received it.
inline std::string ReadBody(net::BodySource& body) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    base::Result<std::size_t> n = body.Read(chunk);
    if (!n.ok()) return "<unreadable: " + n.error().message() + ">";
    if (*n == 0) break;
    bytes.append(chunk, *n);
  }
  (void)body.Rewind();
  return bytes;
}

// "Get", "Put", ...: the method as the libcurl client's errors write it.
inline std::string MethodWord(const std::string& method) {
  std::string word = base::AsciiLower(method);
  if (!word.empty()) word[0] = base::AsciiUpper(word[0]);
  return word;
}

inline SentRequest Record(const net::Request& req) {
  SentRequest sent{req.method, req.url, req.headers, std::nullopt};
  if (req.body != nullptr) sent.body = ReadBody(*req.body);
  return sent;
}

class FakePlatform final : public net::HttpTransport {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  // What the application is; the answers to the gate's requests follow from it.
  struct App {
    std::string state = "STARTED";  // the summary's "state"
    bool devMode = true;            // the marker file is in the container
    bool runtimeRunning = true;     // the agent's health says "running": "true"
  };
  App app;

  // From now on, key ("<METHOD> <path and query>", as SentRequest::Key writes it) is
  // answered with status and body, whatever the application's state says.
  FakePlatform& On(const std::string& key, int status, std::string body = "") {
    return OnInTurn(key, {Reply{status, std::move(body)}});
  }
  // key is answered with replies in turn, the last of them for every later request.
  FakePlatform& OnInTurn(const std::string& key, std::vector<Reply> replies) {
    replies_[key] = std::deque<Reply>(replies.begin(), replies.end());
    return *this;
  }

  // A request to the API's host or to the route over HTTPS is answered (the agent's paths
  // on the route alone, the others on the API's host): with the reply set for its key, else
  // as the application's state says, else 404. Any other host cannot be reached.
  base::Result<net::Response> Perform(const net::Request& req) override {
    sent_.push_back(Record(req));
    const SentRequest& sent = sent_.back();
    const std::string key = sent.Key();
    ++counts_[key];
    const std::string_view target = SentRequest::Target(sent.url);
    const bool agentPath = target.starts_with("/VKOAGENT/");
    const std::string expectedHost = agentPath ? kRoute : kApi.substr(8);
    if (!sent.url.starts_with("https://") || SentRequest::Host(sent.url) != expectedHost) {
      // The wrong scheme or host for the path: nothing of ours answers there.
      return base::Error(MethodWord(req.method) + " \"" + req.url + "\": dial tcp: lookup " +
                         std::string(SentRequest::Host(sent.url)) + ": no such host");
    }
    if (auto scripted = replies_.find(key); scripted != replies_.end()) {
      Reply reply = scripted->second.front();
      if (scripted->second.size() > 1) scripted->second.pop_front();
      return response(reply);
    }
    if (key == kLookup) {
      return response({200, R"({"resources":[{"metadata":{"guid":"G"}}]})"});
    }
    if (key == kSummary) {
      return response({200, R"({"guid":"G","name":"myapp","state":")" + app.state +
                                R"(","routes":[{"host":"r","domain":{"name":"example.com"}}]})"});
    }
    if (key == kMarker) {
      if (app.state != "STARTED") return response({400, R"({"description":"app stopped"})"});
      return response(app.devMode ? Reply{200, ""} : Reply{404, R"({"description":"none"})"});
    }
    if (key == kRuntimeAction) {
      // The agent starts, stops or restarts the runtime as {"action": "<word>"} asks.
      const std::string body = sent.body.value_or("");
      for (const char* word : {"start", "restart", "stop"}) {
        if (body.find(std::string("\"") + word + "\"") != std::string::npos) {
          app.runtimeRunning = std::string_view(word) != "stop";
          return response({200, ""});
        }
      }
      return response({400, R"({"error":"unknown action"})"});
    }
    if (key == kHealth) {
      return response(
          {200, app.runtimeRunning ? R"({"running":"true"})" : R"({"running":"false"})"});
    }
    return response(
        {404, agentPath ? "404 page not found" : R"({"description":"Unknown request"})"});
  }

  // Every request, in order.
  const std::vector<SentRequest>& sent() const { return sent_; }
  // Every request's key, in order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const SentRequest& s : sent_)
      keys.push_back(s.Key());
    return keys;
  }
  // How many requests key got.
  std::size_t Count(const std::string& key) const {
    auto count = counts_.find(key);
    return count == counts_.end() ? 0 : count->second;
  }
  // The last request of key; fails the test when there was none.
  SentRequest Last(const std::string& key) const {
    for (auto s = sent_.rbegin(); s != sent_.rend(); ++s) {
      if (s->Key() == key) return *s;
    }
    ADD_FAILURE() << "no request " << key;
    return {};
  }

 private:
  static net::Response response(const Reply& reply) {
    net::Response response;
    response.statusCode = reply.status;
    response.statusLine = "HTTP/1.1 " + std::to_string(reply.status);
    response.body = reply.body;
    return response;
  }

  std::map<std::string, std::deque<Reply>> replies_;
  std::map<std::string, std::size_t> counts_;
  std::vector<SentRequest> sent_;
};

// Passes every request on to another transport, but fails the ones it was told to fail, as
// a Cloud Controller or an agent that cannot be reached: the Nth request of all, or every
// request of one key (FakePlatform's keys). A retry loop that never ends is stopped: past
// kCeiling requests nothing fails any more, and the test fails.
class FailingTransport final : public net::HttpTransport {
 public:
  static constexpr std::size_t kCeiling = 1000;
  static constexpr std::size_t kAlways = std::numeric_limits<std::size_t>::max();

  explicit FailingTransport(net::HttpTransport& inner) : inner_(inner) {}

  // Fails the nth request (from 1) that comes through.
  FailingTransport& FailNth(std::size_t n, std::string message = "EOF") {
    nth_[n] = std::move(message);
    return *this;
  }
  // Fails the next `times` requests of key.
  FailingTransport& FailKey(const std::string& key, std::string message = "i/o timeout",
                            std::size_t times = kAlways) {
    keys_[key] = {std::move(message), times};
    return *this;
  }

  base::Result<net::Response> Perform(const net::Request& req) override {
    const std::string key = req.method + " " + std::string(SentRequest::Target(req.url));
    ++attempts_[key];
    if (++seen_ == kCeiling + 1) {
      ADD_FAILURE() << "more than " << kCeiling << " requests: a retry that does not end (" << key
                    << ")";
    }
    if (seen_ <= kCeiling) {
      std::optional<std::string> failure;
      if (auto nth = nth_.find(seen_); nth != nth_.end()) failure = nth->second;
      if (auto failing = keys_.find(key); failing != keys_.end() && failing->second.second > 0) {
        if (failing->second.second != kAlways) --failing->second.second;
        failure = failing->second.first;
      }
      if (failure) {
        ++failed_;
        return base::Error(MethodWord(req.method) + " \"" + req.url + "\": " + *failure);
      }
    }
    return inner_.Perform(req);
  }

  // How many requests of key came through, failed or not.
  std::size_t Attempts(const std::string& key) const {
    auto count = attempts_.find(key);
    return count == attempts_.end() ? 0 : count->second;
  }
  std::size_t failed() const { return failed_; }

 private:
  net::HttpTransport& inner_;
  std::map<std::size_t, std::string> nth_;
  std::map<std::string, std::pair<std::string, std::size_t>> keys_;
  std::map<std::string, std::size_t> attempts_;
  std::size_t seen_ = 0;
  std::size_t failed_ = 0;
};

}  // namespace unit_test
