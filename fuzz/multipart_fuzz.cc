// The upload form, read through util::MultipartFileBody as libcurl reads it and then by
// Go's mime/multipart as the agent reads it (zipcheck serve, see go_checker.h): Go must
// read back exactly what went in.
//
// Checked: reads with buffers of every size give the body in pieces no larger than their
// buffers, Size() bytes in all and then the end; after every read the observer has seen
// the bytes so far out of Size(); after Rewind the same bytes come again. ContentType()
// names the boundary; RandomBoundary() gives 60 hexadecimal digits. Go finds the
// boundary in the Content-Type and reads the form to its end without error: first the part
// named "file" with a filename and exactly the file's first `size` bytes (a file that grew
// after it was measured is sent as measured), then every field in the map's order, with
// its value and no filename. Names come back as upload.h has them escaped: a quote or a
// backslash unchanged (sent with a backslash before it), CR and LF as "%0D" and "%0A"
// (sent so, since they would end the header); every other byte unchanged. Field names are
// escaped as the filename is. A file that shrank below its measured size ends the body with
// an error, never with an early end.
//
// The form's contract: a boundary must not occur in what the parts carry. So a boundary
// from the input is used only when no content starts with "--<boundary>" or holds
// "\r\n--<boundary>"; otherwise RandomBoundary() is.
//
// Input: a flags byte (bit 0: the boundary from the input, else RandomBoundary(); bits 1-2:
// 2 the file grows after it is measured, 3 it holds bits 3-7 plus 1 bytes fewer than
// measured); the boundary (a byte: its length less 1, modulo 70, then as many bytes, each
// picking one of kBoundaryChars); the filename (2 bytes: its length modulo 1024, then the
// bytes); the file's content (a byte: even for bytes of the input, odd for a repeated
// pattern; 2 bytes: its length modulo 8193); the sizes of the read buffers (a byte: how
// many, modulo 8, plus 1; 2 bytes each: with the top bit set, 1 plus twice the rest, else 1
// plus the value modulo 64); then fields until the input ends (at most 8): a byte for the
// name's length modulo 64, the name, 2 bytes for the value's length modulo 4096, the value.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz.h"
#include "go_checker.h"
#include "util/upload.h"

namespace {

using fuzz::Input;
using fuzz::Quoted;

// The characters that a boundary may hold and that need no quotes in the Content-Type.
constexpr std::string_view kBoundaryChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'+_-.";

std::string path;  // the file to upload

std::string number(uint64_t v) {
  return std::to_string(v);
}

// A name as Go reads it back from the part's header.
std::string asRead(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

bool boundaryUsable(const std::string& boundary, const std::vector<std::string_view>& contents) {
  const std::string dashed = "--" + boundary, delimiter = "\r\n" + dashed;
  for (std::string_view c : contents) {
    if (c.substr(0, dashed.size()) == dashed || c.find(delimiter) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

struct Drained {
  std::string bytes;
  std::optional<std::string> error;  // what ended the body, when it was no end
};

// Reads body until its end with buffers of sizes[first], sizes[first + 1], ... in turn.
Drained drain(util::MultipartFileBody& body, const std::vector<size_t>& sizes, size_t first,
              const std::pair<uint64_t, uint64_t>& reported) {
  Drained out;
  std::vector<char> buffer;
  for (size_t k = first;; ++k) {
    const size_t want = sizes[k % sizes.size()];
    buffer.assign(want, '\0');
    auto got = body.Read(buffer);
    if (!got.ok()) {
      out.error = got.error().message();
      return out;
    }
    FUZZ_CHECK(*got <= want, "Read gave " + number(*got) + " bytes into " + number(want));
    if (*got == 0) return out;
    out.bytes.append(buffer.data(), *got);
    FUZZ_CHECK(out.bytes.size() <= body.Size(),
               "Read gives more than Size(): " + number(body.Size()));
    FUZZ_CHECK(reported.first == out.bytes.size() && reported.second == body.Size(),
               "the observer was told " + number(reported.first) + " of " +
                   number(reported.second) + " after " + number(out.bytes.size()) + " of " +
                   number(body.Size()));
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    FUZZ_CHECK(n > 0, "cannot write " + path);
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  path = fuzz::TempFile("multipart_fuzz");
  fuzz::GoChecker::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.Byte();
  const int change = (flags >> 1) & 3;
  std::string chosen = in.Bytes(1 + in.Byte() % 70u);
  for (char& c : chosen)
    c = kBoundaryChars[static_cast<unsigned char>(c) % kBoundaryChars.size()];
  const std::string filename = in.Bytes(in.U16() % 1024u);
  const bool pattern = (in.Byte() & 1) != 0;
  const size_t length = in.U16() % 8193u;  // a few KiB: the reads that cross parts matter
  const std::string content = pattern ? in.Repeated(length) : in.Bytes(length);
  std::vector<size_t> sizes(1 + in.Byte() % 8u);
  for (size_t& s : sizes) {
    const uint16_t v = in.U16();
    s = (v & 0x8000) != 0 ? 1 + size_t{v & 0x7FFFu} * 2 : 1 + v % 64u;  // small ones half the time
  }
  util::FormFields fields;
  for (int i = 0; i < 8 && !in.empty(); ++i) {
    std::string name = in.Bytes(in.Byte() % 64u);
    fields[name] = in.Bytes(in.U16() % 4096u);
  }

  std::vector<std::string_view> contents{content};
  for (const auto& [name, value] : fields)
    contents.push_back(value);
  std::string boundary;
  if ((flags & 1) != 0 && !chosen.empty() && boundaryUsable(chosen, contents)) {
    boundary = chosen;
  } else {
    auto random = util::RandomBoundary();
    FUZZ_CHECK(random.ok(), "RandomBoundary() failed: " + random.error().message());
    boundary = std::move(random).value();
    FUZZ_CHECK(boundary.size() == 60 &&
                   boundary.find_first_not_of("0123456789abcdef") == std::string::npos,
               "RandomBoundary() gave " + Quoted(boundary));
  }

  // The file as measured holds content; then it may grow or shrink.
  const int fd = ::open(path.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "cannot open " + path);
  writeAll(fd, content);
  uint64_t measured = content.size();
  if (change == 2) writeAll(fd, "grown after it was measured");
  if (change == 3) measured += 1 + (flags >> 3);

  std::pair<uint64_t, uint64_t> reported;
  util::MultipartFileBody body(fd, measured, filename, fields, boundary,
                               [&](uint64_t sent, uint64_t total) {
                                 reported = {sent, total};
                               });
  FUZZ_CHECK(body.ContentType() == "multipart/form-data; boundary=" + boundary,
             "Content-Type " + Quoted(body.ContentType(), 200));
  const Drained first = drain(body, sizes, 0, reported);
  FUZZ_CHECK(body.Rewind().ok(), "Rewind failed");
  const Drained again = drain(body, sizes, 1, reported);
  ::close(fd);

  if (change == 3) {
    FUZZ_CHECK(first.error && again.error,
               "the body of a file that shrank ended without an error after " +
                   number(first.bytes.size()) + " bytes");
    // Where the error comes depends on the buffers; the bytes before it must agree.
    const size_t common = std::min(first.bytes.size(), again.bytes.size());
    FUZZ_CHECK(first.bytes.compare(0, common, again.bytes, 0, common) == 0,
               "after Rewind the bytes differ");
    return 0;
  }
  FUZZ_CHECK(!first.error && !again.error,
             "reading the body failed: " + first.error.value_or(again.error.value_or("")));
  FUZZ_CHECK(first.bytes.size() == body.Size(), "Read gave " + number(first.bytes.size()) +
                                                    " bytes, Size() is " + number(body.Size()));
  FUZZ_CHECK(first.bytes == again.bytes, "after Rewind the bytes differ");

  std::string request;
  fuzz::GoChecker::AppendLength(request, body.ContentType().size());
  request += body.ContentType();
  request += first.bytes;
  fuzz::Reply r(fuzz::GoChecker::Ask('F', request));
  const std::string error = r.String();
  FUZZ_CHECK(error.empty(), "Go cannot read the form: " + error);
  const std::string goBoundary = r.String();
  FUZZ_CHECK(goBoundary == boundary, "Go finds the boundary " + Quoted(goBoundary));
  const uint64_t parts = r.Number();
  FUZZ_CHECK(parts == 1 + fields.size(),
             "Go reads " + number(parts) + " parts, " + number(1 + fields.size()) + " went in");

  const std::string fileName = r.String();
  const bool hasFilename = r.Flag();
  const std::string goFilename = r.String();
  const std::string fileContent = r.String();
  FUZZ_CHECK(fileName == "file" && hasFilename, "the first part is " + Quoted(fileName));
  FUZZ_CHECK(goFilename == asRead(filename), "Go reads the filename " + Quoted(goFilename, 200) +
                                                 ", want " + Quoted(asRead(filename), 200));
  FUZZ_CHECK(fileContent == content,
             "Go reads the file part " + Quoted(fileContent) + ", want " + Quoted(content));
  for (const auto& [name, value] : fields) {
    const std::string goName = r.String();
    const bool fieldHasFilename = r.Flag();
    r.String();
    const std::string goValue = r.String();
    FUZZ_CHECK(goName == asRead(name) && !fieldHasFilename,
               "Go reads the field " + Quoted(name) + " as " + Quoted(goName));
    FUZZ_CHECK(goValue == value, "Go reads the field " + Quoted(name) + " with the value " +
                                     Quoted(goValue) + ", want " + Quoted(value));
  }
  FUZZ_CHECK(r.AtEnd(), "the checker's reply is longer than its parts");
  return 0;
}
