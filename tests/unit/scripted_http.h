// A transport of scripted replies for the unit tests: while one lives, the request
// functions of util/http.h send nothing; each request is recorded and answered with the
// next reply of the script, so a test can run an action past its probes and check what it
// sent and what it printed. The end-to-end tests still prove the wire.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/http_transport.h"
#include "resource/runscope.h"

namespace unit_test {

class ScriptedHttp final : public net::HttpTransport {
 public:
  // One request as the transport got it.
  struct Sent {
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
  };

  // Installs itself as the transport of the request functions until destroyed, in a run's
  // scope of its own within the test's (resource/runscope.h).
  ScriptedHttp() = default;
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  // Queues a reply with this status and body.
  ScriptedHttp& Reply(int status, std::string body) {
    net::Response response;
    response.statusCode = status;
    response.statusLine = "HTTP/1.1 " + std::to_string(status);
    response.body = std::move(body);
    script_.emplace_back(std::move(response));
    return *this;
  }

  // Queues a failure of the transport (no reply) with this message.
  ScriptedHttp& Fail(std::string message) {
    script_.emplace_back(base::Error(std::move(message)));
    return *this;
  }

  // Records req and answers with the next scripted reply; past the script's end, with the
  // failure "no scripted reply for <method> <url>".
  base::Result<net::Response> Perform(const net::Request& req) override {
    Sent sent{req.method, req.url, req.headers, std::nullopt};
    if (req.body != nullptr) sent.body = readAll(*req.body);
    sent_.push_back(std::move(sent));
    if (script_.empty()) return base::Error("no scripted reply for " + req.method + " " + req.url);
    base::Result<net::Response> next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  const std::vector<Sent>& sent() const { return sent_; }

  // "<method> <url>" of every request, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const Sent& s : sent_)
      lines.push_back(s.method + " " + s.url);
    return lines;
  }

  // Replies of the script that no request took.
  std::size_t Unused() const { return script_.size(); }

 private:
  static std::string readAll(net::BodySource& body) {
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

  std::deque<base::Result<net::Response>> script_;
  std::vector<Sent> sent_;
  // Last, so it ends first: no request reaches a transport that is being destroyed.
  const resource::RunScope run_{{.transport = this}};
};

}  // namespace unit_test
