// Sanitize on a 50 MB trace-like text: request and reply dumps with headers, form bodies
// and JSON replies, as a long traced session produces them. Reports bytes per second.
#include <benchmark/benchmark.h>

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
