#include "util/path.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace util {

bool CheckFileExist(const std::string& filePath) {
  if (filePath.empty()) return false;
  // O_NONBLOCK: opening a FIFO must not wait for a writer that may never come.
  int fd = ::open(filePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string NormalizePath(std::string_view filePath) {
  const bool absolute = filePath.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= filePath.size()) {
    std::size_t slash = filePath.find('/', start);
    std::size_t end = slash == std::string_view::npos ? filePath.size() : slash;
    std::string_view part = filePath.substr(start, end - start);
    if (part.empty() || part == ".") {
      // repeated separators and "." say nothing
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string LastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace util
