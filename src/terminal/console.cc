#include "terminal/console.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <streambuf>

#include "base/fd.h"
#include "base/nodestructor.h"
#include "base/text.h"

namespace terminal {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::size_t kLongestSgr = 32;  // our own are 9 bytes; longer ones are no colour

bool sgrBody(char c) {
  return (c >= '0' && c <= '9') || c == ';';
}

void escapeByte(unsigned char c, std::string& out) {
  fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
}

}  // namespace

void ControlFilter::escapePending(std::string& out) {
  std::string waiting;
  waiting.swap(pending_);
  // The first byte was held for what follows; it is shown as an escape, the rest is read
  // afresh (after a lone ESC, "[2J" is harmless text).
  const auto first = static_cast<unsigned char>(waiting[0]);
  if (first == 0xC2) {
    out += static_cast<char>(first);  // a lead byte that starts no C1 control
  } else if (first == '\r') {
    out += "\\r";
  } else {
    escapeByte(first, out);
  }
  Feed(std::string_view(waiting).substr(1), out);
}

void ControlFilter::Feed(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (!pending_.empty()) {
      const char first = pending_[0];
      if (first == '\r') {
        if (c == '\n') {
          out += "\r\n";
          pending_.clear();
          continue;
        }
      } else if (first == '\xc2') {
        if (const char pair[] = {first, c}; base::StartsWithC1Control({pair, 2})) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
          pending_.clear();
          continue;
        }
      } else if (pending_.size() == 1) {  // ESC
        if (c == '[') {
          pending_ += c;
          continue;
        }
      } else if (sgrBody(c) && pending_.size() < kLongestSgr) {
        pending_ += c;
        continue;
      } else if (c == 'm') {
        out += pending_;
        out += c;
        pending_.clear();
        continue;
      }
      // Not what was waited for: show the held bytes, then read this one afresh.
      escapePending(out);
    }
    if (c == kEsc || c == '\r' || u == 0xC2) {
      pending_ += c;
    } else if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) {
      escapeByte(u, out);
    } else {
      out += c;
    }
  }
}

void ControlFilter::Finish(std::string& out) {
  while (!pending_.empty())
    escapePending(out);
}

namespace {

// A stream buffer that filters what goes to a file descriptor, line by line as a
// terminal's standard output is buffered.
class FilteringBuffer final : public std::streambuf {
 public:
  explicit FilteringBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  // What may throw here is fmt's format_error, for a bad format string; ours are
  // checked when they are compiled.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~FilteringBuffer() override {
    sync();
    std::string rest;
    filter_.Finish(rest);
    writeAll(rest);
  }

 protected:
  int overflow(int c) override {
    if (pptr() == epptr() && sync() != 0) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
      if (c == '\n' && sync() != 0) return traits_type::eof();
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    for (std::streamsize done = 0; done < count;) {
      if (pptr() == epptr() && sync() != 0) return done;
      const auto room = std::min<std::streamsize>(epptr() - pptr(), count - done);
      std::copy(data + done, data + done + room, pptr());
      pbump(static_cast<int>(room));
      done += room;
    }
    if (std::string_view(data, static_cast<std::size_t>(count)).find('\n') !=
        std::string_view::npos) {
      if (sync() != 0) return count;
    }
    return count;
  }
  int sync() override {
    std::string shown;
    filter_.Feed(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())), shown);
    setp(buffer_, buffer_ + sizeof buffer_);
    return writeAll(shown) ? 0 : -1;
  }

 private:
  bool writeAll(std::string_view text) { return base::WriteAll(fd_, text); }

  int fd_;
  ControlFilter filter_;
  char buffer_[8192];
};

}  // namespace

void GuardConsole() {
  // Made once, for the process's life: the streams may be used until the very end.
  if (::isatty(STDOUT_FILENO) == 1) {
    static base::NoDestructor<FilteringBuffer> out(STDOUT_FILENO);
    std::cout.flush();
    std::cout.rdbuf(out.get());
  }
  if (::isatty(STDERR_FILENO) == 1) {
    static base::NoDestructor<FilteringBuffer> err(STDERR_FILENO);
    std::cerr.rdbuf(err.get());
    std::cerr.setf(std::ios::unitbuf);
  }
}

}  // namespace terminal
