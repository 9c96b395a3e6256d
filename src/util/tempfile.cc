#include "util/tempfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/text.h"

namespace util {
namespace {

// The paths that the signal handler removes. A slot is taken by writing its path, then
// marking it used; the handler reads only slots marked used. Paths are short (TMPDIR and a
// name), and a longer one is refused at creation.
constexpr std::size_t kMaxPath = 4096;
struct Slot {
  std::atomic<bool> used{false};
  char path[kMaxPath];
};
Slot slots[kMaxTempFiles];

struct sigaction previousInt;
struct sigaction previousTerm;
std::atomic<int> installed{0};  // how many slots are used: the handler is in while > 0

extern "C" void removeAndDie(int signal) {
  for (Slot& slot : slots) {
    if (slot.used.load()) ::unlink(slot.path);  // async-signal-safe
  }
  // End as the signal would have ended the process without us.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

void installHandler() {
  struct sigaction action {};
  action.sa_handler = removeAndDie;
  ::sigemptyset(&action.sa_mask);
  ::sigaddset(&action.sa_mask, SIGINT);
  ::sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, &previousInt);
  ::sigaction(SIGTERM, &action, &previousTerm);
}

void restoreHandler() {
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
}

int takeSlot(const std::string& path) {
  if (path.size() >= kMaxPath) return -1;
  for (int i = 0; i < kMaxTempFiles; ++i) {
    Slot& slot = slots[i];
    if (slot.used.load()) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.used.store(true);
    if (installed.fetch_add(1) == 0) installHandler();
    return i;
  }
  return -1;
}

void freeSlot(int i) {
  if (i < 0) return;
  slots[i].used.store(false);
  if (installed.fetch_sub(1) == 1) restoreHandler();
}

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

Result<TempFile> TempFile::Create(std::string_view prefix) {
  const std::string dir = tempDirectory();
  std::string path = dir + "/" + std::string(prefix) + "XXXXXX";
  // Block the two signals until the file is in the handler's list, so that no signal can
  // come between its creation and its registration.
  sigset_t block, saved;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGINT);
  ::sigaddset(&block, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &block, &saved);
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    const int err = errno;
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    return Error(fmt::format("cannot create a temporary file in {}: {}", dir, ErrnoText(err)));
  }
  int slot = takeSlot(path);
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (slot < 0) {
    ::unlink(path.c_str());
    ::close(fd);
    return Error(fmt::format("cannot create a temporary file in {}: too many at once", dir));
  }
  return TempFile(fd, std::move(path), slot);
}

TempFile::TempFile(int fd, std::string path, int slot)
    : fd_(fd), path_(std::move(path)), slot_(slot) {}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), slot_(other.slot_) {
  other.fd_ = -1;
  other.slot_ = -1;
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    slot_ = other.slot_;
    other.fd_ = -1;
    other.slot_ = -1;
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  release();
}

void TempFile::release() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  freeSlot(slot_);
  fd_ = -1;
  slot_ = -1;
  path_.clear();
}

}  // namespace util
