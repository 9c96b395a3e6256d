#include "action/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace action {
namespace {

// A few updates a second are enough to read, and keep the terminal out of the hot loop.
constexpr auto kInterval = std::chrono::milliseconds(200);
constexpr std::string_view kWipe = "\r\x1b[K";

double megabytes(std::uint64_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

double rate(std::uint64_t bytes, std::chrono::duration<double> elapsed) {
  return elapsed.count() > 0 ? megabytes(bytes) / elapsed.count() : 0.0;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a display that cannot be written is no reason to stop an upload
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

ProgressLine::ProgressLine(int fd)
    : fd_(fd),
      terminal_(::isatty(fd) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

ProgressLine::~ProgressLine() {
  Done();
}

std::string ProgressLine::PackingText(std::uint64_t files, std::uint64_t bytes,
                                      std::chrono::duration<double> elapsed) {
  return fmt::format("Packing {} files, {:.1f} MB ({:.1f} MB/s)", files, megabytes(bytes),
                     rate(bytes, elapsed));
}

std::string ProgressLine::SendingText(std::uint64_t sent, std::uint64_t total,
                                      std::chrono::duration<double> elapsed) {
  return fmt::format("Uploading {:.1f} of {:.1f} MB ({:.1f} MB/s)", megabytes(sent),
                     megabytes(total), rate(sent, elapsed));
}

void ProgressLine::Packing(std::uint64_t files, std::uint64_t bytes) {
  if (!terminal_) return;
  show(PackingText(files, bytes, std::chrono::steady_clock::now() - start_), false);
}

void ProgressLine::Sending(std::uint64_t sent, std::uint64_t total) {
  if (!terminal_) return;
  show(SendingText(sent, total, std::chrono::steady_clock::now() - start_), sent == total);
}

void ProgressLine::Done() {
  if (shown_) writeAll(fd_, kWipe);
  shown_ = false;
  start_ = last_ = std::chrono::steady_clock::now();
}

void ProgressLine::show(const std::string& text, bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && shown_ && now - last_ < kInterval) return;
  if (!force && !shown_ && now - start_ < kInterval) return;  // quick steps show nothing
  last_ = now;
  shown_ = true;
  writeAll(fd_, std::string(kWipe) + text);
}

}  // namespace action
