#include "util/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <tuple>

#include "base/fd.h"
#include "base/random.h"
#include "base/tempfile.h"
#include "base/text.h"
#include "trace/trace.h"
#include "util/path.h"

namespace util {
namespace {

std::string escapeFilename(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r' || c == '\n') {
      base::AppendPercentEncoded(out, c);
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<Response> send(std::string_view url, std::string_view token, Headers* headers,
                            MultipartFileBody& body, bool forceSecure) {
  Headers own;
  Headers& used = headers != nullptr ? *headers : own;
  used["Content-Type"] = body.ContentType();
  return SendPutRequest(url, token, used, &body, forceSecure);
}

// Copies what reading fd gives, to its end, into a new temporary file, and tells how much
// that was. For files that say they are empty and are not (/proc's, /sys's): their size
// says nothing of their content, so the content is read once and sent from the copy.
base::Result<std::uint64_t> copyToEnd(int fd, const std::string& name, const base::TempFile& copy) {
  char buffer[64 * 1024];
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error(fmt::format("read {}: {}", name, base::ErrnoText(errno)));
    if (n == 0) return total;
    errno = 0;
    if (!base::WriteAll(copy.fd(), {buffer, static_cast<std::size_t>(n)})) {
      return base::Error(fmt::format("cannot write the temporary file {}: {}", copy.path(),
                                     base::ErrnoText(errno != 0 ? errno : EIO)));
    }
    total += static_cast<std::uint64_t>(n);
  }
}

// Reads into `into` from fd at offset at, once: how many bytes came (0 at the file's end).
base::Result<std::size_t> readAt(int fd, std::uint64_t at, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(at));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      return base::Error(fmt::format("cannot read the file to upload: {}", base::ErrnoText(errno)));
    }
  }
}

// Large files whose data the packing lent at once, at most: each holds a descriptor until
// the upload ends (a rewound form reads them again); the ones beyond are copied.
constexpr std::size_t kMostLent = 64;
// Files from this size on are read once for their CRC, their header then final before
// their data, and their data lent: the form reads it from the file itself.
constexpr std::uint64_t kLendFrom = std::uint64_t{4} << 20;
constexpr std::size_t kCrcChunk = std::size_t{1} << 20;
// Files that the measuring walk opened and hands over to the packing, waiting at once (the
// packing holds as many again, handed over and not read yet): beyond, the packing opens
// them itself.
constexpr std::size_t kMostOpened = 128;

// A file's data lent by the packing: where it lies in the archive, what its headers promise,
// and where to read it.
struct LentData {
  std::uint64_t offset = 0;  // of the data in the archive
  std::uint64_t size = 0;
  std::uint32_t crc = 0;  // what the entry's headers say
  base::Fd source;        // the file, read from sourceOffset on
  std::uint64_t sourceOffset = 0;
};

// The CRC and the length of what source holds from offset from on, read without moving it;
// none when it cannot be read so (the copy that follows then tells the error).
std::optional<std::pair<std::uint32_t, std::uint64_t>> crcToEnd(int source, off_t from,
                                                                std::span<char> buffer) {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t got =
        ::pread(source, buffer.data(), buffer.size(), from + static_cast<off_t>(size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return std::pair(crc, size);
    crc = Crc32(buffer.first(static_cast<std::size_t>(got)), crc);
    size += static_cast<std::uint64_t>(got);
  }
}

// The archive that another thread packs while it is sent. The packing writes into the
// temporary file through this sink, which tells the sending how much of it is final (below
// what reached the file and below the entry still being written) and lends it the data of
// large files rather than copying it; the sending reads the final part as soon as it is
// there, the lent data from the files themselves (checked against the CRC their headers
// promise), and learns how the packing ended.
class StreamingSink final : public ZipFileSink {
 public:
  explicit StreamingSink(int fd) : ZipFileSink(fd) {}

  // The packing's side (ZipSink).

  base::Result<bool> TakeData(FileData& data) override {
    if (data.size < kLendFrom || !roomToLend()) return false;
    // What came before is final: it goes out while the file is read for its CRC.
    TRY(Flush());
    const off_t from = ::lseek(data.source, 0, SEEK_CUR);
    if (from < 0) return false;
    if (!crcBuffer_) crcBuffer_.reset(new char[kCrcChunk]);
    const auto promised = crcToEnd(data.source, from, {crcBuffer_.get(), kCrcChunk});
    if (!promised || promised->second > data.most) return false;
    LentData lent;
    lent.offset = data.offset;
    std::tie(lent.crc, lent.size) = *promised;
    lent.source = base::Fd(::fcntl(data.source, F_DUPFD_CLOEXEC, 0));
    lent.sourceOffset = static_cast<std::uint64_t>(from);
    if (lent.source.get() < 0) return false;
    {
      // Registered before the mark can pass the header, so that a reader never takes the
      // hole for the data.
      std::lock_guard lock(mutex_);
      if (stopped_ || lent_.size() >= kMostLent) return false;
      const std::uint64_t offset = lent.offset;
      lent_.emplace(offset, Lent{std::move(lent)});
    }
    std::tie(data.crc, data.size) = *promised;
    TRY(AppendZeros(data.size));  // a hole where the data would be
    return true;
  }

  base::Status Final(std::uint64_t end) override {
    final_ = end;
    return settle();
  }

  // From the packing thread, last: how the packing ended, and the archive's length.
  void Ended(base::Status outcome) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (!outcome.ok()) failure_ = std::move(outcome).error();
    length_ = Length();
    moved_.notify_all();
  }

  // The sending's side.

  // The archive's length as the form announces it, known once the tree was measured (the
  // packing starts at the same time). Before anything is read.
  void Announce(std::uint64_t length) {
    std::lock_guard lock(mutex_);
    announced_ = length;
  }

  // The archive's bytes from at on, into the start of `into`, as soon as they are final.
  base::Result<std::size_t> Read(std::uint64_t at, std::span<char> into) {
    TRY_ASSIGN(const std::uint64_t end, readable(at));
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), end - at));
    Lent* lent = nullptr;
    {
      // A file lent below end was lent before the mark passed its header: it is here.
      std::lock_guard lock(mutex_);
      auto next = lent_.upper_bound(at);
      if (next != lent_.begin() &&
          at < std::prev(next)->first + std::prev(next)->second.data.size) {
        lent = &std::prev(next)->second;
      } else if (next != lent_.end() && next->first - at < want) {
        want = static_cast<std::size_t>(next->first - at);
      }
    }
    if (lent == nullptr) return readAt(fd(), at, into.first(want));
    auto read = lent->Read(at - lent->data.offset, into.first(want));
    if (!read.ok() && lent->changed) {
      std::lock_guard lock(mutex_);
      differs_ = true;
    }
    return read;
  }

  // Makes the packing stop at its next step.
  void Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

  // Once the packing thread has ended: a failure of the packing itself, not of a stop.
  std::optional<base::Error> Failure() const {
    return failure_ && !refused_ ? failure_ : std::nullopt;
  }
  // Whether the form was ended because the folder changed while it was packed or sent.
  bool Differs() const { return differs_; }

 protected:
  base::Status Wrote(std::uint64_t end) override {
    written_ = end;
    return settle();
  }

 private:
  // A file's lent data, and how far the sending has read and checked it.
  struct Lent {
    LentData data;
    std::uint64_t checked = 0;
    std::uint32_t crc = 0;
    bool changed = false;

    // Reads from rel on: in order, again from 0 when the form is read again.
    base::Result<std::size_t> Read(std::uint64_t rel, std::span<char> into) {
      if (rel == 0) {
        checked = 0;
        crc = 0;
      }
      if (rel != checked) return base::Error("the lent data of a file was not read in order");
      into = into.first(
          static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), data.size - checked)));
      TRY_ASSIGN(const std::size_t n, readAt(data.source.get(), data.sourceOffset + rel, into));
      crc = Crc32(into.first(n), crc);
      checked += n;
      if (n == 0 || (checked == data.size && crc != data.crc)) {
        changed = true;
        return base::Error("a file changed after it was packed: the folder changed");
      }
      return n;
    }
  };

  bool roomToLend() {
    std::lock_guard lock(mutex_);
    return !stopped_ && lent_.size() < kMostLent;
  }

  // Tells the sending that every byte before the lower of what reached the file and what
  // the writer called final is there to be read. Fails once the packing was told to stop.
  base::Status settle() {
    const std::uint64_t end = std::min(written_, final_);
    if (end <= settledAt_) return {};
    settledAt_ = end;
    std::lock_guard lock(mutex_);
    settled_ = end;
    moved_.notify_all();
    refused_ = stopped_;
    if (stopped_) return base::Error("the packing was stopped");
    return {};
  }

  // The end of what may be sent, beyond at, waiting for it. The last byte is held back
  // until the packing has ended with the length announced.
  base::Result<std::uint64_t> readable(std::uint64_t at) {
    std::unique_lock lock(mutex_);
    const std::uint64_t held = announced_ - 1;  // an archive is never empty
    moved_.wait(lock, [&] { return ended_ || std::min(settled_, held) > at; });
    if (failure_) return *failure_;
    if (!ended_) return std::min(settled_, held);
    if (length_ != announced_) {
      differs_ = true;
      return base::Error(fmt::format(
          "the archive came out {} bytes long, not {}: the folder changed", length_, announced_));
    }
    return announced_;
  }

  // The packing thread's own.
  std::uint64_t written_ = 0;
  std::uint64_t final_ = 0;
  std::uint64_t settledAt_ = 0;
  std::unique_ptr<char[]> crcBuffer_;

  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t announced_ = 0;
  std::uint64_t settled_ = 0;
  bool stopped_ = false;
  bool refused_ = false;  // the packing was told to stop
  bool ended_ = false;
  bool differs_ = false;
  std::optional<base::Error> failure_;
  std::uint64_t length_ = 0;
  std::map<std::uint64_t, Lent> lent_;  // by offset in the archive
};

// Starts fn on a thread of its own that takes none of the signals a user or the system
// sends to the process: those stay with the thread that runs the command.
std::thread startQuietThread(std::function<void()> fn) {
  sigset_t quiet, old;
  ::sigfillset(&quiet);
  for (int faults : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
    ::sigdelset(&quiet, faults);
  ::pthread_sigmask(SIG_SETMASK, &quiet, &old);
  struct Restore {
    sigset_t* mask;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restore{&old};
  return std::thread(std::move(fn));
}

}  // namespace

base::Result<std::string> RandomBoundary() {
  unsigned char bytes[30];
  TRY(base::RandomBytes(bytes));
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

base::Result<std::size_t> MultipartFileBody::Read(std::span<char> buffer) {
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
    const std::span<char> into = std::span(buffer).subspan(filled).first(
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, fileSize_ - at)));
    TRY_ASSIGN(const std::size_t n, reader_ ? reader_(at, into) : readAt(fd_, at, into));
    if (n == 0) {
      return base::Error(fmt::format(
          "the file to upload shrank from {} to {} bytes while it was sent", fileSize_, at));
    }
    filled += n;
    offset_ += n;
  }
  copyText(tail_, fileStart + fileSize_);
  if (observer_ && filled > 0) observer_(offset_, Size());
  return filled;
}

void MultipartFileBody::Waiting() {
  if (observer_ && offset_ == Size()) observer_(Size(), Size());
}

base::Status MultipartFileBody::Rewind() {
  offset_ = 0;
  return {};
}

base::Result<Response> FileUploadRequest(std::string_view url, std::string_view token,
                                         const std::string& localFilePath, Headers* headers,
                                         const FormFields& params, bool compress, bool forceSecure,
                                         const UploadObserver& observer,
                                         std::vector<std::string>* skipped) {
  const std::string local = NormalizePath(localFilePath);
  if (compress) {
    return SendArchive(local, params, observer, skipped, [&](MultipartFileBody& body) {
      return send(url, token, headers, body, forceSecure);
    });
  }

  // O_NONBLOCK: a FIFO must not hold the run up; it is refused below like any other file
  // that has no length to announce.
  base::Fd file(::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    // A socket cannot be opened: say what it is rather than the kernel's "no such device".
    struct stat there {};
    if (::stat(local.c_str(), &there) == 0 && !S_ISREG(there.st_mode) && !S_ISDIR(there.st_mode)) {
      return base::Error(fmt::format("{} is not a regular file", local));
    }
    return base::Error(fmt::format("open {}: {}", local, base::ErrnoText(error)));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return base::Error(fmt::format("stat {}: {}", local, base::ErrnoText(errno)));
  }
  if (!S_ISREG(info.st_mode)) return base::Error(fmt::format("{} is not a regular file", local));
  if (info.st_size == 0) {
    TRY_ASSIGN(const base::TempFile copy, base::TempFile::Create(kUploadArchivePrefix));
    TRY_ASSIGN(const std::uint64_t size, copyToEnd(file.get(), local, copy));
    TRY_ASSIGN(std::string boundary, RandomBoundary());
    MultipartFileBody body(copy.fd(), size, LastPathElement(local), params, std::move(boundary),
                           observer.sending);
    return send(url, token, headers, body, forceSecure);
  }
  TRY_ASSIGN(std::string boundary, RandomBoundary());
  MultipartFileBody body(file.get(), static_cast<std::uint64_t>(info.st_size),
                         LastPathElement(local), params, std::move(boundary), observer.sending);
  return send(url, token, headers, body, forceSecure);
}

namespace {

// The archive in the file may lack what was lent, or what came after a change: the tree is
// packed again whole into it, and sent once packed.
base::Result<Response> sendPackedAgain(const std::string& localPath, int fd,
                                       const FormFields& params, const UploadObserver& observer,
                                       const FormSender& send) {
  TRY(PackPath(localPath, fd));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return base::Error(fmt::format("cannot read the archive: {}", base::ErrnoText(errno)));
  }
  const auto packed = static_cast<std::uint64_t>(info.st_size);
  trace::Logger().Printf(
      "The folder changed while it was packed: its archive goes again, {} bytes long", packed);
  TRY_ASSIGN(std::string boundary, RandomBoundary());
  MultipartFileBody body(fd, packed, "files.zip", params, std::move(boundary), observer.sending);
  return send(body);
}

}  // namespace

base::Result<Response> SendArchive(const std::string& localPath, const FormFields& params,
                                   const UploadObserver& observer,
                                   std::vector<std::string>* skipped, const FormSender& send) {
  TRY_ASSIGN(const base::TempFile archive, base::TempFile::Create(kUploadArchivePrefix));
  // The packing starts at once, beside the walk that measures the archive's length for
  // the form: by the time the form can go, the first large file's CRC is known. The walk
  // hands the files it opened to the packing, so that each is opened once.
  const int fd = archive.fd();
  StreamingSink packing(fd);
  // The measuring walk opens every file; the packing reads those it is given.
  OpenedFiles opened(kMostOpened);
  OpenedFiles* handedOver = &opened;
  auto pack = [&packing, &handedOver, &localPath, fd] {
    base::Status outcome;
    try {
      auto packed = PackPath(localPath, packing, fd, {}, nullptr, handedOver);
      if (!packed.ok()) outcome = std::move(packed).error();
    } catch (const std::bad_alloc&) {
      outcome = base::Error("out of memory while packing");
    }
    packing.Ended(std::move(outcome));
  };
  // The time zone is loaded before the packing thread starts (its writer and the measuring
  // walk convert times with it), so that the two walks never load it at once.
  ::tzset();
  std::thread packer;
  try {
    packer = startQuietThread(pack);
  } catch (const std::system_error&) {
    handedOver = nullptr;  // the walks one after the other: each opens its own
    pack();                // no thread to be had: packed first, sent after
  }
  std::optional<base::Error> unmeasured;
  base::Result<Response> reply = [&]() -> base::Result<Response> {
    // However the sending ends, the packing stops and its thread is waited for.
    struct Join {
      StreamingSink& packing;
      std::thread& thread;
      ~Join() {
        packing.Stop();
        if (thread.joinable()) thread.join();
      }
    } join{packing, packer};
    auto measured = MeasurePack(localPath, fd, observer.packing, skipped, handedOver);
    if (!measured.ok()) {
      unmeasured = measured.error();
      return std::move(measured).error();
    }
    packing.Announce(*measured);
    TRY_ASSIGN(std::string boundary, RandomBoundary());
    MultipartFileBody body(fd, *measured, "files.zip", params, std::move(boundary),
                           observer.sending);
    body.SetReader(
        [&packing](std::uint64_t at, std::span<char> into) { return packing.Read(at, into); });
    return send(body);
  }();
  // A tree that cannot be walked fails as the walk found it, before anything was sent.
  if (unmeasured) return *unmeasured;
  if (reply.ok()) return reply;
  if (auto failure = packing.Failure()) return *failure;
  if (!packing.Differs()) return reply;
  return sendPackedAgain(localPath, fd, params, observer, send);
}

}  // namespace util
