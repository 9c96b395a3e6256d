// What goes over HTTP: a request ready to be sent, its body, and the reply. The request
// functions of util/http.h make requests of these; a transport (net/http_transport.h)
// carries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/url.h"

namespace net {

// Header lines in the order they are sent or were received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called name (any letter case) in headers; nullptr when
// there is none.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);

// A request body: its length is known before sending, it is read front to back in chunks,
// and it can start again from its first byte when a request has to be sent once more (a
// redirect that keeps the body, a connection that broke before the reply).
class BodySource {
 public:
  virtual ~BodySource() = default;

  // The number of bytes that Read yields in all, from the start.
  virtual std::uint64_t Size() const = 0;

  // Copies the next bytes into buffer and returns how many; 0 at the end.
  virtual base::Result<std::size_t> Read(std::span<char> buffer) = 0;

  // Makes the next Read start at the first byte again.
  virtual base::Status Rewind() = 0;

  // Called about once a second while the whole body has gone out and the reply has not
  // come yet (the peer is storing or extracting what it got).
  virtual void Waiting() {}
};

// A body held in memory.
class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}

  std::uint64_t Size() const override { return data_.size(); }
  base::Result<std::size_t> Read(std::span<char> buffer) override;
  base::Status Rewind() override {
    offset_ = 0;
    return {};
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// A request ready to be dumped and sent. headers holds everything but Host, User-Agent and
// Content-Length, which the rendering and the transport add.
struct Request {
  std::string method;
  std::string url;
  UrlParts parts;
  HeaderList headers;          // canonical names, sorted
  BodySource* body = nullptr;  // null: no body at all
};

// A reply, whatever its status. After redirects it is the reply of the last request.
struct Response {
  int statusCode = 0;
  std::string statusLine;  // as received, without the line end: "HTTP/1.1 200 OK"
  HeaderList headers;      // in the order received
  std::string body;

  // The first value of the header `name` (any letter case); empty when there is none.
  std::string_view Header(std::string_view name) const;
};

}  // namespace net
