#include "action/ending.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "action/terminalline.h"
#include "base/fd.h"

namespace action {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
struct sigaction previous[std::size(kSignals)];
int endings = 0;  // Endings alive; only the run's thread makes them

std::atomic<bool> stderrTerminal{false};
std::atomic<const char*> interruptNote{nullptr};
std::atomic<std::size_t> interruptNoteSize{0};
std::atomic<const std::string*> endingNote{nullptr};

// Ctrl-C reaches cf and us at once; cf, holding the terminal, may end first, and the
// hang-up that follows (the lower number) is handled first once we run. A Ctrl-C still
// pending then is what ended the run.
int cause(int signal) {
  sigset_t pending;
  if (signal != SIGINT && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGINT) == 1)
    return SIGINT;
  return signal;
}

extern "C" void endRun(int received) {
  const int saved = errno;
  const int signal = cause(received);
  int fd = ActiveLineFd();
  const bool lineShown = fd >= 0 && ActiveLineShown();
  if (fd < 0 && signal == SIGINT && stderrTerminal.load()) fd = STDERR_FILENO;
  // Ctrl-C: the terminal echoed "^C" where the cursor stood, which goes with the line.
  if (fd >= 0 && (lineShown || signal == SIGINT)) base::WriteAll(fd, kWipeLine);
  if (fd >= 0 && signal == SIGINT && ActiveLineFd() >= 0) {
    const char* note = interruptNote.load();
    if (note != nullptr) base::WriteAll(fd, std::string_view(note, interruptNoteSize.load()));
  }
  if (const std::string* note = endingNote.load(); note != nullptr) {
    base::WriteAll(STDERR_FILENO, *note);
  }
  errno = saved;
  struct sigaction fallback {};
  ::sigemptyset(&fallback.sa_mask);
  // The signal that came first but did not end the run is dropped, so that neither this
  // handler nor its default action runs for it again.
  fallback.sa_handler = SIG_IGN;
  if (received != signal) ::sigaction(received, &fallback, nullptr);
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);  // ends the process as the signal would have, once the handler returns
}

}  // namespace

Ending::Ending() {
  if (endings++ > 0) return;
  stderrTerminal = ::isatty(STDERR_FILENO) == 1;
  struct sigaction action {};
  action.sa_handler = endRun;
  ::sigemptyset(&action.sa_mask);
  for (int signal : kSignals)
    ::sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], nullptr, &previous[i]);
    if (previous[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kSignals[i], &action, nullptr);
  }
}

Ending::~Ending() {
  if (--endings > 0) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (previous[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &previous[i], nullptr);
  }
}

void SetInterruptNote(std::string_view note) {
  interruptNote = nullptr;
  interruptNoteSize = note.size();
  interruptNote = note.empty() ? nullptr : note.data();
}

EndingNote::EndingNote(std::string text)
    : text_(std::move(text)), previous_(endingNote.exchange(&text_)) {}

EndingNote::~EndingNote() {
  endingNote = previous_;
}

}  // namespace action
