#include "util/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "util/fd.h"
#include "util/json.h"
#include "util/tempfile.h"
#include "util/text.h"

namespace util {
namespace {

std::string escapeFilename(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r' || c == '\n') {
      AppendPercentEncoded(out, c);
    } else {
      out += c;
    }
  }
  return out;
}

Result<Response> send(std::string_view url, std::string_view token, Headers* headers,
                      MultipartFileBody& body, bool forceSecure) {
  Headers own;
  Headers& used = headers != nullptr ? *headers : own;
  used["Content-Type"] = body.ContentType();
  return SendPutRequest(url, token, used, &body, forceSecure);
}

// Copies what reading fd gives, to its end, into a new temporary file, and tells how much
// that was. For files that say they are empty and are not (/proc's, /sys's): their size
// says nothing of their content, so the content is read once and sent from the copy.
Result<std::uint64_t> copyToEnd(int fd, const std::string& name, const TempFile& copy) {
  char buffer[64 * 1024];
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("read {}: {}", name, ErrnoText(errno)));
    if (n == 0) return total;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(copy.fd(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        return Error(
            fmt::format("cannot write the temporary file {}: {}", copy.path(), ErrnoText(errno)));
      }
      done += w;
    }
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

std::string RandomBoundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

MultipartFileBody::MultipartFileBody(int fd, std::uint64_t size, std::string_view filename,
                                     const FormFields& fields, std::string boundary,
                                     std::function<void(std::uint64_t, std::uint64_t)> observer)
    : fd_(fd), fileSize_(size), boundary_(std::move(boundary)), observer_(std::move(observer)) {
  head_ = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary_, escapeFilename(filename));
  for (const auto& [name, value] : fields) {
    tail_ += fmt::format("\r\n--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}",
                         boundary_, escapeFilename(name), value);
  }
  tail_ += fmt::format("\r\n--{}--\r\n", boundary_);
}

std::string MultipartFileBody::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::uint64_t MultipartFileBody::Size() const {
  return head_.size() + fileSize_ + tail_.size();
}

Result<std::size_t> MultipartFileBody::Read(std::span<char> buffer) {
  std::size_t filled = 0;
  auto copyText = [&](const std::string& text, std::uint64_t start) {
    if (offset_ < start || offset_ >= start + text.size()) return;
    std::size_t from = static_cast<std::size_t>(offset_ - start);
    std::size_t n = std::min(text.size() - from, buffer.size() - filled);
    std::memcpy(buffer.data() + filled, text.data() + from, n);
    filled += n;
    offset_ += n;
  };
  copyText(head_, 0);
  const std::uint64_t fileStart = head_.size();
  while (filled < buffer.size() && offset_ >= fileStart && offset_ < fileStart + fileSize_) {
    const std::uint64_t at = offset_ - fileStart;
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, fileSize_ - at));
    ssize_t n = ::pread(fd_, buffer.data() + filled, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("cannot read the file to upload: {}", ErrnoText(errno)));
    if (n == 0) {
      return Error(fmt::format("the file to upload shrank from {} to {} bytes while it was sent",
                               fileSize_, at));
    }
    filled += static_cast<std::size_t>(n);
    offset_ += static_cast<std::uint64_t>(n);
  }
  copyText(tail_, fileStart + fileSize_);
  if (observer_ && filled > 0) observer_(offset_, Size());
  return filled;
}

void MultipartFileBody::Waiting() {
  if (observer_ && offset_ == Size()) observer_(Size(), Size());
}

Status MultipartFileBody::Rewind() {
  offset_ = 0;
  return {};
}

Result<Response> FileUploadRequest(std::string_view url, std::string_view token,
                                   const std::string& localFilePath, Headers* headers,
                                   const FormFields& params, bool compress, bool forceSecure,
                                   const UploadObserver& observer,
                                   std::vector<std::string>* skipped) {
  const std::string local = NormalizePath(localFilePath);
  if (compress) {
    auto archive = TempFile::Create(kUploadArchivePrefix);
    if (!archive.ok()) return std::move(archive).error();
    auto packed = PackPath(local, archive->fd(), observer.packing, skipped);
    if (!packed.ok()) return std::move(packed).error();
    struct stat info {};
    if (::fstat(archive->fd(), &info) != 0) {
      return Error(
          fmt::format("cannot read the archive {}: {}", archive->path(), ErrnoText(errno)));
    }
    MultipartFileBody body(archive->fd(), static_cast<std::uint64_t>(info.st_size), "files.zip",
                           params, RandomBoundary(), observer.sending);
    return send(url, token, headers, body, forceSecure);
  }

  // O_NONBLOCK: a FIFO must not hold the run up; it is refused below like any other file
  // that has no length to announce.
  Fd file(::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return Error(fmt::format("open {}: {}", local, ErrnoText(errno)));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return Error(fmt::format("stat {}: {}", local, ErrnoText(errno)));
  }
  if (!S_ISREG(info.st_mode)) return Error(fmt::format("{} is not a regular file", local));
  if (info.st_size == 0) {
    auto copy = TempFile::Create(kUploadArchivePrefix);
    if (!copy.ok()) return std::move(copy).error();
    auto size = copyToEnd(file.get(), local, *copy);
    if (!size.ok()) return std::move(size).error();
    MultipartFileBody body(copy->fd(), *size, LastPathElement(local), params, RandomBoundary(),
                           observer.sending);
    return send(url, token, headers, body, forceSecure);
  }
  MultipartFileBody body(file.get(), static_cast<std::uint64_t>(info.st_size),
                         LastPathElement(local), params, RandomBoundary(), observer.sending);
  return send(url, token, headers, body, forceSecure);
}

}  // namespace util
