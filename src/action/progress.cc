/*
 * Draws a throttled progress line for packing and uploading, and keeps the note for an interrupted
 * run in step with it. Packing and Sending build a text and pass it to show, which decides whether
 * it is drawn. Done wipes the line and restarts the clocks. Without a terminal the line and the
 * note are left alone.
 */
#include "action/progress.h"

#include <fmt/format.h>

#include <cmath>

#include "base/clock.h"

namespace action {
namespace {

// A few updates a second are enough to read, and keep the terminal out of the hot loop.
constexpr auto kInterval = std::chrono::milliseconds(200);

// Decimal megabytes: 2,500,000 bytes print as 2.5 MB.
double megabytes(std::uint64_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

double rate(std::uint64_t bytes, std::chrono::duration<double> elapsed) {
  return elapsed.count() > 0 ? megabytes(bytes) / elapsed.count() : 0.0;
}

constexpr std::string_view kCancelled =
    "Upload cancelled: it had not been sent whole, so nothing was changed\n";
constexpr std::string_view kCancelledAfterSending =
    "Cancelled after the upload was sent: the container may still store it\n";

}  // namespace

// last_ copies start_, so start_ must stay declared before it in the class.
ProgressLine::ProgressLine(int fd) : line_(fd), start_(base::RunClock().Now()), last_(start_) {
  if (line_.terminal()) SetInterruptNote(kCancelled);
}

ProgressLine::~ProgressLine() {
  Done();
  if (line_.terminal()) SetInterruptNote({});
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

// The floor keeps the format from rounding up: 1.9 s waited shows as 1 s.
std::string ProgressLine::StoringText(std::uint64_t total, std::chrono::duration<double> waited) {
  return fmt::format("Uploaded {:.1f} MB; the container is storing it ({:.0f} s)", megabytes(total),
                     std::floor(waited.count()));
}

void ProgressLine::Packing(std::uint64_t files, std::uint64_t bytes) {
  if (!line_.terminal()) return;
  show(PackingText(files, bytes, base::RunClock().Now() - start_), false);
}

void ProgressLine::Sending(std::uint64_t sent, std::uint64_t total) {
  if (!line_.terminal()) return;
  // Set ahead of the throttling in show, so the note changes with the last byte even when no
  // redraw is due.
  SetInterruptNote(sent == total ? kCancelledAfterSending : kCancelled);
  const auto now = base::RunClock().Now();
  if (sent < total) {
    show(SendingText(sent, total, now - start_), false);
  } else if (!sentAll_) {
    // The first call with everything sent fixes the moment from which later calls with the same
    // count measure the storing time.
    sentAll_ = now;
    show(SendingText(sent, total, now - start_), true);
  } else if (line_.shown()) {
    // The line is there: it tells what is awaited from now on, whatever the upload took.
    show(StoringText(total, now - *sentAll_), true);
  }
}

// Needed between steps on one object: if packing ran straight into sending, the upload rate would
// include the packing time.
void ProgressLine::Done() {
  line_.Wipe();
  sentAll_.reset();
  start_ = last_ = base::RunClock().Now();
}

void ProgressLine::show(const std::string& text, bool force) {
  auto now = base::RunClock().Now();
  // With updates at 150, 250, 400 and 450 ms after the start, only those at 250 and 450 are drawn.
  if (!force && line_.shown() && now - last_ < kInterval) return;
  if (!force && !line_.shown() && now - start_ < kInterval) return;  // quick steps show nothing
  last_ = now;
  line_.Show(text);
}

}  // namespace action
