// A line on a terminal that tells how far a long step has got (packing and sending an
// upload): files and bytes done and the rate, rewritten in place a few times a second and
// wiped when the step ends (a TerminalLine). It shows nothing when its stream is no
// terminal, so piped or captured output never holds it. Its times come from the run's
// clock (base::RunClock()).
//
// While a line exists on a terminal, the signals that end a run in its middle (Ctrl-C, a
// closed terminal, TERM, QUIT, a broken pipe) wipe the line first, and Ctrl-C says what
// became of the upload; the process then ends as the signal ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "action/ending.h"
#include "action/terminalline.h"

namespace action {

class ProgressLine {
 public:
  // Writes to fd (standard error by default) when fd is a terminal.
  explicit ProgressLine(int fd = 2);
  // Wipes the line if one is shown, and gives the signals back.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // While packing: "Packing 12 files, 3.4 MB (5.6 MB/s)".
  void Packing(std::uint64_t files, std::uint64_t bytes);
  // While sending: "Uploading 1.2 of 3.4 MB (5.6 MB/s)"; once all is sent, until the reply:
  // "Uploaded 3.4 MB; the container is storing it (5 s)".
  void Sending(std::uint64_t sent, std::uint64_t total);
  // Wipes the line (the step is over); the next step starts its own rate.
  void Done();

  // The texts, for a given elapsed time; bytes in MB of 10^6 bytes with one decimal.
  static std::string PackingText(std::uint64_t files, std::uint64_t bytes,
                                 std::chrono::duration<double> elapsed);
  static std::string SendingText(std::uint64_t sent, std::uint64_t total,
                                 std::chrono::duration<double> elapsed);
  static std::string StoringText(std::uint64_t total, std::chrono::duration<double> waited);

 private:
  void show(const std::string& text, bool force);

  Ending ending_;  // the signals wipe the line and tell what became of the upload
  TerminalLine line_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  std::optional<std::chrono::steady_clock::time_point> sentAll_;
};

}  // namespace action
