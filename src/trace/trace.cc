#include "trace/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/nodestructor.h"
#include "base/text.h"

namespace trace {
namespace {

class NullLogger final : public Printer {
 public:
  bool enabled() const override { return false; }

 protected:
  void Emit(std::string_view) override {}
};

// Writes entries to an ostream (standard output), one whole entry at a time, each flushed
// as it is written: a run that a signal ends (the tunnel's only end) keeps every entry,
// whether standard output is a terminal or a pipe.
class StreamLogger final : public Printer {
 public:
  explicit StreamLogger(std::ostream& out) : out_(out) {}
  bool enabled() const override { return true; }

 protected:
  void Emit(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    out_ << entry;
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

// Appends entries to a file descriptor with one write per entry, so that an entry stays
// whole even when another process appends to the same file. The descriptor stays open
// until the process ends.
class FileLogger final : public Printer {
 public:
  explicit FileLogger(int fd) : fd_(fd) {}
  bool enabled() const override { return true; }

 protected:
  void Emit(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    base::WriteAll(fd_, entry);  // a trace that cannot be written does not stop the run
  }

 private:
  std::mutex mutex_;
  int fd_;
};

NullLogger nullLogger;
Printer* current = &nullLogger;
std::unique_ptr<Printer> owned;

// The secret values of the run. Never destroyed: a thread may still trace while the process
// ends.
struct SecretRegistry {
  std::mutex mutex;
  std::vector<std::string> values;
};
SecretRegistry& registry() {
  static base::NoDestructor<SecretRegistry> secrets;
  return *secrets;
}

// No credential is shorter, and hiding every copy of a shorter value (a "t") would leave
// little of the trace to read.
constexpr std::size_t kShortestSecret = 8;

void addSecretOnce(std::vector<std::string>& values, std::string value) {
  if (value.size() < kShortestSecret ||
      std::find(values.begin(), values.end(), value) != values.end()) {
    return;
  }
  values.push_back(std::move(value));
}

// What a value from outside cannot show as it is: C0 controls but the tab, DEL, and (in
// UTF-8) the C1 controls, which terminals also obey.
void appendEscaped(std::string& out, std::string_view text, bool keepLines) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (keepLines && (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
      out += text[i];
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else if (base::StartsWithC1Control(text.substr(i))) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
}

// Errors read like the rest of the host's tool family: "<op> <path>: <reason>".
std::string pathError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, base::ErrnoText(err));
}

// Creates dir and every missing level above it. The trace holds reply bodies, which can
// carry application credentials, so new directories are private to the user.
bool makeDirs(const std::string& dir, std::string& error) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = pathError("mkdir", dir, ENOTDIR);
    return false;
  }
  std::size_t end = dir.find_last_not_of('/');
  std::size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (!makeDirs(dir.substr(0, slash), error)) return false;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = pathError("mkdir", dir, errno);
    return false;
  }
  return true;
}

std::string parentDir(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Printer& install(std::unique_ptr<Printer> logger) {
  owned = std::move(logger);
  current = owned.get();
  return *current;
}

Printer& newFileLogger(const std::string& path) {
  std::string error;
  if (makeDirs(parentDir(path), error)) {
    // Private to the user for the same reason as the directories. Without waiting, and a
    // regular file only: a FIFO that no one reads (or a device) would block the run once its
    // buffer is full. A link to a regular file is followed.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      ::fcntl(fd, F_SETFL, O_APPEND);  // blocking again: a full disk is no reason to drop lines
      return install(std::make_unique<FileLogger>(fd));
    }
    if (fd >= 0) {
      ::close(fd);
      error = fmt::format("open {}: not a regular file", path);
    } else {
      error = pathError("open", path, errno);
    }
  }
  Printer& fallback = install(std::make_unique<StreamLogger>(std::cout));
  fallback.Printf("CF_TRACE ERROR CREATING LOG FILE {}:\n{}", path, error);
  return fallback;
}

}  // namespace

std::string ShowControls(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, keepLines);
  return out;
}

namespace detail {

void AppendLiteral(std::string& entry, std::string_view& format) {
  std::size_t i = 0;
  for (; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      format.remove_prefix(i + 2);
      return;
    }
    entry += c;
    if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) ++i;  // "{{", "}}"
  }
  format.remove_prefix(i);
}

void AppendShown(std::string& entry, std::string_view text, bool endsEntry) {
  std::size_t body = text.size();
  if (endsEntry) {
    while (body > 0 && text[body - 1] == '\n') {
      --body;
      if (body > 0 && text[body - 1] == '\r') --body;
    }
  }
  appendEscaped(entry, text.substr(0, body), false);
  entry += text.substr(body);
}

}  // namespace detail

void Printer::Write(std::string_view entry) {
  if (!enabled()) return;
  std::string clean;
  {
    SecretRegistry& secrets = registry();
    std::lock_guard lock(secrets.mutex);
    clean = Sanitize(entry, secrets.values);
  }
  if (clean.empty() || clean.back() != '\n') clean.push_back('\n');
  Emit(clean);
}

void AddSecret(std::string_view value) {
  std::vector<std::string> forms{std::string(value)};
  // "bearer X": X alone is as secret.
  if (std::size_t blank = value.find(' '); blank != std::string_view::npos && blank > 0) {
    forms.emplace_back(value.substr(blank + 1));
  }
  for (std::size_t i = 0, n = forms.size(); i < n; ++i) {
    std::string shown = ShowControls(forms[i]);
    if (shown != forms[i]) forms.push_back(std::move(shown));
  }
  SecretRegistry& secrets = registry();
  std::lock_guard lock(secrets.mutex);
  for (std::string& form : forms)
    addSecretOnce(secrets.values, std::move(form));
}

Printer& Logger() {
  return *current;
}

std::unique_ptr<Printer> NewStreamLogger(std::ostream& out) {
  return std::make_unique<StreamLogger>(out);
}

Printer* SetLogger(Printer* logger) {
  return std::exchange(current, logger != nullptr ? logger : &nullLogger);
}

Printer& NewLogger(std::string_view value) {
  if (value.empty() || value == "false") {
    owned.reset();
    current = &nullLogger;
    return *current;
  }
  if (value == "true") return install(NewStreamLogger(std::cout));
  return newFileLogger(std::string(value));
}

}  // namespace trace
