package platform

import (
	"archive/zip"
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"errors"
	"io"
	"log"
	"mime"
	"net/http"
	"os"
	"strings"
	"time"
)

// UploadRecord is one upload to an agent (PUT /VKOAGENT/v1/files/...), one JSON line of
// the uploads file: the form as received, whatever the answer. It is written before the
// answer. An upload that the agent does not look at (a stopped app, a wrong token, a
// scripted answer) has none.
type UploadRecord struct {
	App string `json:"app"` // the application's GUID
	// RemotePath is the path below /VKOAGENT/v1/files/, its segments decoded and joined
	// with "/" as sent (not cleaned).
	RemotePath  string `json:"remotePath"`
	ContentType string `json:"contentType"` // the request's header
	// ContentLength is the request's Content-Length; -1 when it had none (chunked).
	ContentLength int64  `json:"contentLength"`
	Boundary      string `json:"boundary"`
	// Form holds the form's parts in order, as far as the form could be read.
	Form []UploadPart `json:"parts"`
	// Expand is the "expand" field's value when it was "true" or "false"; null otherwise.
	Expand *bool `json:"expand"`
	// Zip describes the file part read as a ZIP archive; ZipError tells why it could not
	// be, when it could not. Both are left out when the file part was not received whole.
	Zip      *ZipRecord `json:"zip,omitempty"`
	ZipError string     `json:"zipError,omitempty"`
	// Status and Error are those of the answer; Error is empty after success.
	Status int    `json:"status"`
	Error  string `json:"error,omitempty"`
}

// UploadPart is one part of an upload's form.
type UploadPart struct {
	Name string `json:"name"` // the form name of Content-Disposition
	// Filename is the filename parameter exactly as sent; absent for a text field.
	Filename           *string `json:"filename,omitempty"`
	ContentDisposition string  `json:"contentDisposition"` // the header as sent
	ContentType        string  `json:"contentType"`        // the part's header; "" without one
	Length             int64   `json:"length"`             // of the content, in bytes
	Sha256             string  `json:"sha256"`             // of the content, in hex
	// Value is the content of a text field (a part without filename) of at most
	// maxFieldValue bytes.
	Value *string `json:"value,omitempty"`
	// Error tells why the part's content could not be read to its end.
	Error string `json:"error,omitempty"`
}

// ZipRecord is the file part as Go's archive/zip reads it.
type ZipRecord struct {
	// Zip64 tells whether the archive ends with ZIP64 records: its end holds the ZIP64
	// end-of-central-directory locator (signature 0x07064b50) right before the
	// end-of-central-directory record.
	Zip64      bool       `json:"zip64"`
	EntryCount int        `json:"entryCount"`
	Comment    string     `json:"comment"`
	Entries    []ZipEntry `json:"entries"`
}

// ZipEntry is one entry of the central directory, in order.
type ZipEntry struct {
	Name   string `json:"name"`
	Method uint16 `json:"method"`
	Flags  uint16 `json:"flags"`
	// Modified is FileHeader.Modified in RFC 3339, in the zone that archive/zip gives it:
	// UTC from the MS-DOS fields alone, or the extended timestamp in the zone that the
	// difference to the MS-DOS fields suggests. ModifiedDate and ModifiedTime are the raw
	// MS-DOS fields.
	Modified     string `json:"modified"`
	ModifiedDate uint16 `json:"modifiedDate"`
	ModifiedTime uint16 `json:"modifiedTime"`
	// Mode is FileInfo().Mode() as Go writes it, derived from ExternalAttrs and
	// CreatorVersion (whose high byte names the creating system: 3 for Unix).
	Mode             string `json:"mode"`
	ExternalAttrs    uint32 `json:"externalAttrs"`
	CreatorVersion   uint16 `json:"creatorVersion"`
	CompressedSize   uint64 `json:"compressedSize"`
	UncompressedSize uint64 `json:"uncompressedSize"`
	CRC32            uint32 `json:"crc32"` // as stored
	// ReadOK tells whether the data read back through archive/zip without error, which
	// checks its size and CRC-32; ReadError says what went wrong otherwise. Sha256 is that
	// of the bytes read.
	ReadOK    bool   `json:"readOk"`
	ReadError string `json:"readError,omitempty"`
	Sha256    string `json:"sha256"`
}

// The limits of a form: the longest text field kept as a value, and the most parts read
// before the form is refused.
const (
	maxFieldValue = 4096
	maxFormPieces = 16
)

// uploadForm is a valid form: the file part, received into a temporary file, and the
// "expand" field.
type uploadForm struct {
	file     *os.File
	size     int64
	filename string
	expand   bool
}

// readForm reads the form of an upload, recording its parts, and checks it: exactly the
// file part "file" (with a filename), then the text field "expand" with "true" or
// "false". The file part streams into a temporary file in dir; when the returned form or
// file is not nil, the caller closes and removes the file. Refusals are 400.
func readForm(r *http.Request, dir string, rec *UploadRecord) (*uploadForm, *os.File, error) {
	mediaType, params, err := mime.ParseMediaType(r.Header.Get("Content-Type"))
	if err != nil || mediaType != "multipart/form-data" || params["boundary"] == "" {
		return nil, nil, refuse("the body must be multipart/form-data with a boundary")
	}
	rec.Boundary = params["boundary"]
	reader, err := r.MultipartReader()
	if err != nil {
		return nil, nil, refuse("the body must be multipart/form-data: %v", err)
	}
	var file *os.File
	var formErr error
	for len(rec.Form) < maxFormPieces {
		part, err := reader.NextPart()
		if err == io.EOF {
			break
		}
		if err != nil {
			formErr = refuse("the form is malformed or cut short: %v", err)
			break
		}
		p := UploadPart{Name: part.FormName(), ContentDisposition: part.Header.Get("Content-Disposition"),
			ContentType: part.Header.Get("Content-Type")}
		if _, dispositionParams, err := mime.ParseMediaType(p.ContentDisposition); err == nil {
			if filename, ok := dispositionParams["filename"]; ok {
				p.Filename = &filename
			}
		}
		h := sha256.New()
		var value bytes.Buffer
		var sink io.Writer = io.MultiWriter(h, &limitedBuffer{&value, maxFieldValue + 1})
		var received *fileSink
		if len(rec.Form) == 0 && p.Name == "file" && p.Filename != nil {
			if file, err = os.CreateTemp(dir, "upload-*"); err != nil {
				return nil, nil, err
			}
			received = &fileSink{f: file}
			sink = io.MultiWriter(h, received)
		}
		p.Length, err = io.Copy(sink, part)
		p.Sha256 = hex.EncodeToString(h.Sum(nil))
		if p.Filename == nil && value.Len() <= maxFieldValue {
			v := value.String()
			p.Value = &v
		}
		if err != nil {
			p.Error = err.Error()
		}
		rec.Form = append(rec.Form, p)
		if received != nil && received.err != nil {
			return nil, file, received.err
		}
		if err != nil {
			formErr = refuse("the form is malformed or cut short: %v", err)
		}
		if formErr != nil {
			break
		}
	}
	parts := rec.Form
	if len(parts) >= 2 && parts[1].Name == "expand" && parts[1].Filename == nil && parts[1].Value != nil {
		switch *parts[1].Value {
		case "true", "false":
			expand := *parts[1].Value == "true"
			rec.Expand = &expand
		}
	}
	switch {
	case formErr != nil:
		return nil, file, formErr
	case len(parts) == maxFormPieces:
		return nil, file, refuse("the form has more than %d parts", maxFormPieces-1)
	case len(parts) == 0 || parts[0].Name != "file" || parts[0].Filename == nil:
		return nil, file, refuse(`the form must start with the file part "file"`)
	case len(parts) == 1:
		return nil, file, refuse(`the form lacks the field "expand" after the file part`)
	case parts[1].Name != "expand" || parts[1].Filename != nil:
		return nil, file, refuse(`the part after the file part must be the text field "expand", not %q`, parts[1].Name)
	case rec.Expand == nil:
		return nil, file, refuse(`the field "expand" must be "true" or "false"`)
	case len(parts) > 2:
		return nil, file, refuse(`unexpected part %q after the field "expand"`, parts[2].Name)
	}
	return &uploadForm{file: file, size: parts[0].Length, filename: *parts[0].Filename,
		expand: *rec.Expand}, file, nil
}

// fileSink writes to the temporary file of the file part and keeps the error of writing,
// which is the platform's failure rather than the form's.
type fileSink struct {
	f   *os.File
	err error
}

func (s *fileSink) Write(p []byte) (int, error) {
	n, err := s.f.Write(p)
	if err != nil {
		s.err = err
	}
	return n, err
}

// limitedBuffer keeps the first n bytes written to it and takes the rest without keeping
// it.
type limitedBuffer struct {
	buf *bytes.Buffer
	n   int
}

func (b *limitedBuffer) Write(p []byte) (int, error) {
	if room := b.n - b.buf.Len(); room > 0 {
		if len(p) < room {
			room = len(p)
		}
		b.buf.Write(p[:room])
	}
	return len(p), nil
}

// readZip reads f (of size bytes) as a ZIP archive, reads every entry's data back (see
// ZipEntry) and returns for each entry the error of reading it.
func readZip(f io.ReaderAt, size int64) (*zip.Reader, *ZipRecord, []error, error) {
	archive, err := zip.NewReader(f, size)
	if err != nil {
		return nil, nil, nil, err
	}
	rec := &ZipRecord{Zip64: hasZip64Locator(f, size), EntryCount: len(archive.File),
		Comment: archive.Comment, Entries: []ZipEntry{}}
	readErrors := make([]error, len(archive.File))
	for i, zf := range archive.File {
		e := ZipEntry{Name: zf.Name, Method: zf.Method, Flags: zf.Flags,
			Modified: zf.Modified.Format(time.RFC3339), ModifiedDate: zf.ModifiedDate,
			ModifiedTime: zf.ModifiedTime, Mode: zf.Mode().String(), ExternalAttrs: zf.ExternalAttrs,
			CreatorVersion: zf.CreatorVersion, CompressedSize: zf.CompressedSize64,
			UncompressedSize: zf.UncompressedSize64, CRC32: zf.CRC32}
		h := sha256.New()
		rc, err := zf.Open()
		if err == nil {
			_, err = io.Copy(h, rc)
			rc.Close()
		}
		e.ReadOK, e.Sha256 = err == nil, hex.EncodeToString(h.Sum(nil))
		if err != nil {
			e.ReadError = err.Error()
		}
		readErrors[i] = err
		rec.Entries = append(rec.Entries, e)
	}
	return archive, rec, readErrors, nil
}

// The sizes of the end-of-central-directory record (without its comment) and of the
// ZIP64 locator that comes right before it.
const (
	directoryEndLen = 22
	zip64LocatorLen = 20
)

// hasZip64Locator tells whether the ZIP64 end-of-central-directory locator sits right
// before the end-of-central-directory record. The record is found as archive/zip finds
// it: the last signature 0x06054b50 whose comment fits in the file.
func hasZip64Locator(f io.ReaderAt, size int64) bool {
	n := int64(directoryEndLen + 0xffff + zip64LocatorLen)
	if n > size {
		n = size
	}
	buf := make([]byte, n)
	if _, err := f.ReadAt(buf, size-n); err != nil && err != io.EOF {
		return false
	}
	for i := len(buf) - directoryEndLen; i >= 0; i-- {
		if !bytes.Equal(buf[i:i+4], []byte("PK\x05\x06")) {
			continue
		}
		comment := int(buf[i+directoryEndLen-2]) | int(buf[i+directoryEndLen-1])<<8
		if i+directoryEndLen+comment > len(buf) {
			continue
		}
		return i >= zip64LocatorLen && bytes.Equal(buf[i-zip64LocatorLen:i-zip64LocatorLen+4], []byte("PK\x06\x07"))
	}
	return false
}

// upload answers PUT /VKOAGENT/v1/files/<remote path> (see serveFiles) and records it.
func (p *Platform) upload(w http.ResponseWriter, r *http.Request, guid string, t *fileTree, segments []string) {
	rec := UploadRecord{App: guid, RemotePath: strings.Join(segments, "/"),
		ContentType: r.Header.Get("Content-Type"), ContentLength: r.ContentLength, Form: []UploadPart{}}
	reply, err := p.receiveUpload(r, t, segments, &rec)
	rec.Status = http.StatusOK
	if err != nil {
		rec.Status, rec.Error = fileErrorStatus(err), err.Error()
	}
	if err := p.uploads.Record(rec); err != nil {
		log.Printf("platform: uploads: %v", err)
	}
	if err != nil {
		writeAgentError(w, rec.Status, rec.Error)
		return
	}
	writeJSON(w, http.StatusOK, reply)
}

// storedReply answers a successful upload: the remote path of the stored file, or of the
// directory that the archive went into with the number of its entries.
type storedReply struct {
	Stored  string `json:"stored"`
	Entries *int   `json:"entries,omitempty"`
}

func (p *Platform) receiveUpload(r *http.Request, t *fileTree, segments []string, rec *UploadRecord) (*storedReply, error) {
	form, file, err := readForm(r, p.incomingDir, rec)
	if file != nil {
		defer os.Remove(file.Name())
		defer file.Close()
	}
	if err != nil {
		return nil, err
	}
	var archive *zip.Reader
	var readErrors []error
	if form.expand || p.uploads != nil {
		var zipRec *ZipRecord
		archive, zipRec, readErrors, err = readZip(form.file, form.size)
		if err != nil {
			rec.ZipError = err.Error()
		}
		rec.Zip = zipRec
	}
	rel, dir, err := remotePath(segments)
	if err != nil {
		return nil, err
	}
	if !form.expand {
		stored, err := t.storeFile(rel, dir, form.file, form.filename)
		if err != nil {
			return nil, err
		}
		return &storedReply{Stored: stored}, nil
	}
	if archive == nil {
		return nil, refuse("the file part is not a ZIP archive: %s", rec.ZipError)
	}
	n, err := t.expandArchive(rel, archive, func(i int) error { return readErrors[i] })
	if err != nil {
		return nil, err
	}
	return &storedReply{Stored: rel, Entries: &n}, nil
}

// fileErrorStatus is the status that answers err: a refusal's own, else 500.
func fileErrorStatus(err error) int {
	var fe *fileError
	if errors.As(err, &fe) {
		return fe.status
	}
	return http.StatusInternalServerError
}
