// Sanitize on a 50 MB trace-like text: request and reply dumps with headers, form bodies
// and JSON replies, as a long traced session produces them. Reports bytes per second.
// The anchor: RE2 alone running the same rules as regular expressions, one global
// replacement per rule, on the same text, checked to give the same output.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <array>
#include <memory>
#include <string>

#include "trace/trace.h"

namespace {

std::string traceText(std::size_t size) {
  const std::string exchange =
      "\nREQUEST: [2026-12-14T06:40:00Z]\n"
      "GET /v2/apps/6f1c7a9e-0000-4000-8000-000000000000/summary HTTP/1.1\r\n"
      "Host: api.sys.example.com\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n"
      "Authorization: bearer eyJhbGciOiJSUzI1NiIsImtpZCI6ImtleS0xIiwidHlwIjoiSldUIn0.payload\r\n"
      "\r\n"
      "\nRESPONSE: [2026-12-14T06:40:00Z]\n"
      "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=utf-8\r\n\r\n"
      "{\"guid\":\"6f1c7a9e\",\"name\":\"myapp\",\"routes\":[{\"host\":\"myapp\",\"domain\":"
      "{\"name\":\"apps.example.com\"}}],\"state\":\"STARTED\",\"instances\":1,"
      "\"environment_json\":{\"token\": \"abc\\\"def\",\"password\":\"p\"}}\n"
      "POST /oauth/token HTTP/1.1\r\n\r\ngrant_type=password&username=u&password=secret&x=1\n"
      "{\"access_token\": \"eyJ...\", \"refresh_token\": \"r\", \"expires_in\": 599}\n";
  std::string text;
  text.reserve(size + exchange.size());
  while (text.size() < size)
    text += exchange;
  return text;
}

void BM_Sanitize50MB(benchmark::State& state) {
  const std::string text = traceText(50u << 20);
  for (auto _ : state) {
    std::string out = trace::Sanitize(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Sanitize50MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The rules as regular expressions: the Authorization header line, a form's password
// (up to the next "&"), and five JSON properties holding a string.
std::string sanitizeWithRe2(std::string text) {
  static const RE2 authorization("(?m)^(Authorization: )[^\\r\\n]*");  // keeps a CR
  static const RE2 password("(password=)[^&]*");
  static const std::array<std::string, 5> names = {"access_token", "refresh_token", "token",
                                                   "password", "oldPassword"};
  static const auto json = [] {
    std::array<std::unique_ptr<RE2>, 5> res;
    for (std::size_t i = 0; i < names.size(); ++i) {
      res[i] = std::make_unique<RE2>("\"" + names[i] + "\":\\s*\"(?:[^\"\\\\]|\\\\.)*\"");
    }
    return res;
  }();
  RE2::GlobalReplace(&text, authorization, "\\1[PRIVATE DATA HIDDEN]");
  RE2::GlobalReplace(&text, password, "\\1[PRIVATE DATA HIDDEN]");
  for (std::size_t i = 0; i < names.size(); ++i) {
    RE2::GlobalReplace(&text, *json[i], "\"" + names[i] + "\":\"[PRIVATE DATA HIDDEN]\"");
  }
  return text;
}

void BM_Re2Sanitize50MB(benchmark::State& state) {
  const std::string text = traceText(50u << 20);
  const std::string byRe2 = sanitizeWithRe2(text);
  const std::string bySanitize = trace::Sanitize(text);
  if (byRe2 != bySanitize) {
    std::size_t at = 0;
    while (at < byRe2.size() && at < bySanitize.size() && byRe2[at] == bySanitize[at])
      ++at;
    const std::size_t from = at < 60 ? 0 : at - 60;
    static std::string message;
    message = "RE2's rules and Sanitize disagree: RE2 \"" + byRe2.substr(from, 120) +
              "\", Sanitize \"" + bySanitize.substr(from, 120) + "\"";
    state.SkipWithError(message.c_str());
    return;
  }
  for (auto _ : state) {
    std::string out = sanitizeWithRe2(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Re2Sanitize50MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

namespace {

// A typical single dump: the page cache is warm and no fresh memory dominates.
void BM_SanitizeOneExchange(benchmark::State& state) {
  const std::string text = traceText(64u << 10);
  for (auto _ : state) {
    std::string out = trace::Sanitize(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SanitizeOneExchange);

}  // namespace
