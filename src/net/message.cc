/*
 * Finds headers by a linear scan that ignores letter case, and hands a body held in memory out in
 * chunks.
 */
#include "net/message.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace net {

const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (base::EqualFold(n, name)) return &v;
  }
  return nullptr;
}

base::Result<std::size_t> MemoryBody::Read(std::span<char> buffer) {
  // offset_ never passes data_.size(), so the subtraction cannot wrap: ten bytes read through a
  // four-byte buffer come as 4, 4, 2, then 0.
  std::size_t n = std::min(buffer.size(), data_.size() - offset_);
  std::memcpy(buffer.data(), data_.data() + offset_, n);
  offset_ += n;
  return n;
}

std::string_view Response::Header(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value ? std::string_view(*value) : std::string_view();
}

}  // namespace net
