// The upload of a local file or directory as a multipart form: the form goes out streamed
// from the file (or from a ZIP archive of the directory, packed into a temporary file), with
// its length announced, so memory does not grow with what is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "util/http.h"
#include "util/zip.h"

namespace util {

// How an upload is getting on, for a progress display. Either may be empty.
struct UploadObserver {
  PackObserver packing;  // while the archive is written
  // While the form goes; after its last byte, again about once a second until the reply
  // comes (sent == total), while the agent stores what it got.
  std::function<void(std::uint64_t sent, std::uint64_t total)> sending;
};

// Text fields of a form, by name.
using FormFields = std::map<std::string, std::string>;

// The prefix of the names of temporary upload archives.
inline constexpr std::string_view kUploadArchivePrefix = "_agentFileUpload";

// A multipart/form-data body of one file part, named "file", followed by text fields, read
// from an open file without holding it in memory. The file part carries exactly `size`
// bytes from offset 0 of fd: a file that grows is sent as it was when measured, one that
// shrinks ends the body with an error (an announced length is never broken).
class MultipartFileBody final : public BodySource {
 public:
  // fd must stay open while the body is read. filename goes into the part's header with a
  // backslash before every quote and backslash, and CR and LF percent-encoded (a line break
  // in a file name would otherwise end the header).
  MultipartFileBody(int fd, std::uint64_t size, std::string_view filename, const FormFields& fields,
                    std::string boundary,
                    std::function<void(std::uint64_t, std::uint64_t)> observer = {});

  // The request's Content-Type: "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;

  std::uint64_t Size() const override;
  base::Result<std::size_t> Read(std::span<char> buffer) override;
  base::Status Rewind() override;
  // Tells the observer again that everything has gone out.
  void Waiting() override;

  // For a file part that is not simply fd's bytes (an archive still being written, data
  // lent from elsewhere): reader fills the start of `into` with the part's bytes from `at`
  // on, waiting for them as needed, and tells how many (0: the part ended early), or an
  // error that ends the body. Without it, fd is read.
  using PartReader =
      std::function<base::Result<std::size_t>(std::uint64_t at, std::span<char> into)>;
  void SetReader(PartReader reader) { reader_ = std::move(reader); }

 private:
  int fd_;
  std::uint64_t fileSize_;
  std::string boundary_;
  std::string head_;  // the boundary and headers of the file part
  std::string tail_;  // the end of the file part, the fields and the closing boundary
  std::uint64_t offset_ = 0;
  std::function<void(std::uint64_t, std::uint64_t)> observer_;
  PartReader reader_;
};

// A boundary of 60 random hexadecimal digits, as Go's multipart writer makes them; an error
// when the kernel gives no random bytes (RandomBytes).
base::Result<std::string> RandomBoundary();

// Sends localFilePath (cleaned with NormalizePath) to url with SendPutRequest as a form:
// the file part (the file as it is; or with compress, a ZIP archive of the file or of the
// directory's content, named "files.zip"), then params. headers, when given, receives the
// form's Content-Type and is sent with the request. The archive is packed into a temporary
// file (base::TempFile: kUploadArchivePrefix..., mode 0600, nameless from its creation on,
// so nothing is left whatever ends the run), and sent while it is packed (see
// SendArchive). A single file whose size reads 0 (as /proc's do, whatever they hold) is
// read to its end into such a file first and sent as read. Special files below a
// directory are left out (skipped, when given, names them).
// Errors: the local path cannot be opened, is not a regular file (without compress) or
// cannot be walked and read (with compress); the temporary file cannot be created or
// written; and whatever SendPutRequest returns. Nothing is printed.
base::Result<Response> FileUploadRequest(std::string_view url, std::string_view token,
                                         const std::string& localFilePath, Headers* headers,
                                         const FormFields& params, bool compress, bool forceSecure,
                                         const UploadObserver& observer = {},
                                         std::vector<std::string>* skipped = nullptr);

// Sends a form; FileUploadRequest's is SendPutRequest with the form's Content-Type.
using FormSender = std::function<base::Result<Response>(MultipartFileBody& form)>;

// The archive of FileUploadRequest with compress, sent by send. A second thread packs the
// tree into a temporary file from the start, while a walk of the tree learns the archive's
// length for the form (observer.packing sees that walk; skipped gets the special files; a
// tree that cannot be walked fails there, before anything is sent). The form then goes
// from the file: a part of the archive as soon as it is final, a large file's data from
// the file itself (checked against the CRC its header promised), and the last byte only
// once the packing has ended with the length announced. A tree that changed meanwhile (the
// archive's length differs, or a file no longer gives its CRC) makes that form end
// unfinished (the peer never gets it whole), and the tree, packed again whole, goes with
// its own length. A packing failure ends the form unfinished and is returned; a reply that
// comes before the form has gone whole stops the packing and is returned.
base::Result<Response> SendArchive(const std::string& localPath, const FormFields& params,
                                   const UploadObserver& observer,
                                   std::vector<std::string>* skipped, const FormSender& send);

}  // namespace util
