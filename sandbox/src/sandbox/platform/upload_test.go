package platform

import (
	"archive/zip"
	"bytes"
	"encoding/binary"
	"encoding/json"
	"hash/crc32"
	"io"
	"io/fs"
	"mime"
	"net/http"
	"reflect"
	"strings"
	"testing"
	"time"
)

// lastLine decodes the last line of a JSONL file into v.
func lastLine(t *testing.T, path string, v any) {
	t.Helper()
	lines := strings.Split(strings.TrimSuffix(readFile(t, path), "\n"), "\n")
	if err := json.Unmarshal([]byte(lines[len(lines)-1]), v); err != nil {
		t.Fatalf("%s: %v", path, err)
	}
}

func TestLargeBodiesAreRecordedByLengthAndDigest(t *testing.T) {
	state := filesState()
	cutAfter := 2
	state.Script = []ScriptedAnswer{
		{Method: "PUT", Path: v1Files + "scripted", Status: 201, Body: "taken"},
		{Method: "PUT", Path: v1Files + "cut", Body: "abcdef", CutAfter: &cutAfter},
	}
	fp := startFiles(t, state)
	web, off := fp.agentURL(t, "web"), fp.agentURL(t, "off")
	content := strings.Repeat("0123456789", RecordBodyLimit/10+1)
	big := upload(t, "big.bin", content, "false")
	small := upload(t, "small.bin", "small", "false")
	limit := body{"text/plain", bytes.Repeat([]byte("x"), RecordBodyLimit)}
	over := body{"text/plain", bytes.Repeat([]byte("x"), RecordBodyLimit+1)}
	cases := []struct {
		name, method, url string
		body              body
		status            int
		kept              bool
	}{
		{"an upload", "PUT", web + v1Files + "big.bin", big, 200, false},
		{"a small upload", "PUT", web + v1Files + "small.bin", small, 200, true},
		{"a body of the limit", "PUT", fp.PlainURL() + "/v2/x", limit, 404, true},
		{"a byte more", "PUT", fp.PlainURL() + "/v2/x", over, 404, false},
		{"to another endpoint of the agent", "POST", web + "/VKOAGENT/v1/management/runtime/action", over, 400, false},
		{"a refused upload", "PUT", web + v1Files + "x", body{"multipart/form-data; boundary=b", over.data}, 400, false},
		{"to a stopped app", "PUT", off + v1Files + "big.bin", big, 404, false},
		{"a scripted answer", "PUT", web + v1Files + "scripted", big, 201, false},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			if got := send(t, c.method, c.url, c.body); got.status != c.status {
				t.Errorf("%s: got %v, want status %d", c.name, got, c.status)
			}
			var r RecordedRequest
			lastLine(t, fp.recordPath, &r)
			if c.kept && (r.Body != string(c.body.data) || r.BodyLength != 0 || r.BodySha256 != "") ||
				!c.kept && (r.Body != "" || r.BodyBase64 != "" || r.BodyLength != int64(len(c.body.data)) ||
					r.BodySha256 != sum(string(c.body.data)) || r.BodyError != "") ||
				r.Method != c.method || !strings.HasSuffix(c.url, r.Path) {
				r.Body = r.Body[:min(len(r.Body), 40)]
				t.Errorf("%s: recorded %+v", c.name, r)
			}
		})
	}

	// A scripted answer that breaks the connection still comes after the record.
	req, _ := http.NewRequest("PUT", web+v1Files+"cut", bytes.NewReader(big.data))
	req.Header.Set("Content-Type", big.contentType)
	if res, err := http.DefaultClient.Do(req); err == nil {
		_, err = io.ReadAll(res.Body)
		res.Body.Close()
		if err == nil {
			t.Error("the cut answer came whole")
		}
	}
	var r RecordedRequest
	lastLine(t, fp.recordPath, &r)
	if r.Path != v1Files+"cut" || r.BodyLength != int64(len(big.data)) || r.BodySha256 != sum(string(big.data)) {
		t.Errorf("cut answer recorded %+v", r)
	}

	// The upload streamed whole into the tree.
	for _, e := range tree(t, fp.Platform, "web") {
		if e.Path == "big.bin" && (e.Size != int64(len(content)) || e.Sha256 != sum(content)) {
			t.Errorf("big.bin stored as %+v", e)
		}
	}
	if got := paths(t, fp.Platform, "web"); got != "app app/seeded.txt big.bin logs small.bin" {
		t.Errorf("tree: %s", got)
	}
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

// toZip64 rewrites the end of an archive without comment as ZIP64 writers leave it: a
// ZIP64 end-of-central-directory record and its locator before an end record whose
// counts, size and offset point to them.
func toZip64(t *testing.T, data string) string {
	t.Helper()
	end := len(data) - 22
	if data[end:end+4] != "PK\x05\x06" {
		t.Fatal("no end record where expected")
	}
	le := binary.LittleEndian
	records := uint64(le.Uint16([]byte(data[end+10:])))
	size := uint64(le.Uint32([]byte(data[end+12:])))
	offset := uint64(le.Uint32([]byte(data[end+16:])))
	var b bytes.Buffer
	b.WriteString(data[:end])
	put := func(v any) { binary.Write(&b, le, v) }
	zip64End := uint64(b.Len())
	put(uint32(0x06064b50))
	put(uint64(44))
	put(uint16(45))
	put(uint16(45))
	put(uint32(0))
	put(uint32(0))
	put(records)
	put(records)
	put(size)
	put(offset)
	put(uint32(0x07064b50))
	put(uint32(0))
	put(zip64End)
	put(uint32(1))
	put(uint32(0x06054b50))
	put(uint16(0))
	put(uint16(0))
	put(uint16(0xffff))
	put(uint16(0xffff))
	put(uint32(0xffffffff))
	put(uint32(0xffffffff))
	put(uint16(0))
	return b.String()
}

// archiveForTheRecord has entries with known headers: deflated with an extended time
// in a zone, a directory, and two stored raw entries with MS-DOS times only and no Unix
// mode, the second with a wrong CRC-32.
func archiveForTheRecord(t *testing.T) string {
	t.Helper()
	var buf bytes.Buffer
	zw := zip.NewWriter(&buf)
	h := &zip.FileHeader{Name: "bin/run.sh", Method: zip.Deflate,
		Modified: time.Date(2021, 3, 4, 5, 6, 7, 0, time.FixedZone("", 2*3600))}
	h.SetMode(0o755)
	w, _ := zw.CreateHeader(h)
	io.WriteString(w, strings.Repeat("echo hi\n", 100))
	h = &zip.FileHeader{Name: "bin/", Modified: defaultModified}
	h.SetMode(fs.ModeDir | 0o750)
	zw.CreateHeader(h)
	for _, crc := range []uint32{crc32.ChecksumIEEE([]byte("data")), 1} {
		w, err := zw.CreateRaw(&zip.FileHeader{Name: "raw.txt", Method: zip.Store, CRC32: crc,
			CompressedSize64: 4, UncompressedSize64: 4, ModifiedDate: 21092, ModifiedTime: 10435})
		if err != nil {
			t.Fatal(err)
		}
		io.WriteString(w, "data")
	}
	if err := zw.Close(); err != nil {
		t.Fatal(err)
	}
	return buf.String()
}

func TestUploadRecordDescribesTheFormAndTheArchive(t *testing.T) {
	fp := startFiles(t, filesState())
	base := fp.agentURL(t, "web") + v1Files
	archive := archiveForTheRecord(t)
	f := upload(t, "site.zip", archive, "false")
	if got := send(t, "PUT", base+"dir%20x//y", f); got.status != 200 {
		t.Fatalf("upload: %v", got)
	}
	var rec UploadRecord
	lastLine(t, fp.uploadsPath, &rec)
	_, params, _ := mime.ParseMediaType(f.contentType)
	filename, no, value := "site.zip", false, "false"
	wantForm := []UploadPart{
		{Name: "file", Filename: &filename, ContentDisposition: `form-data; name="file"; filename="site.zip"`,
			ContentType: "application/octet-stream", Length: int64(len(archive)), Sha256: sum(archive)},
		{Name: "expand", ContentDisposition: `form-data; name="expand"`, Length: 5, Sha256: sum("false"), Value: &value},
	}
	if rec.App != "g-1" || rec.RemotePath != "dir x//y" || rec.ContentType != f.contentType ||
		rec.ContentLength != int64(len(f.data)) || rec.Boundary != params["boundary"] || rec.Boundary == "" ||
		!reflect.DeepEqual(rec.Form, wantForm) || rec.Expand == nil || *rec.Expand != no ||
		rec.Status != 200 || rec.Error != "" || rec.ZipError != "" || rec.Zip == nil {
		t.Fatalf("record: %+v", rec)
	}
	// Read the deflated size where the central directory keeps it: the offset of the
	// directory is in the end record, the size at byte 20 of the first header.
	le := binary.LittleEndian
	directory := le.Uint32([]byte(archive[len(archive)-6:]))
	deflated := uint64(le.Uint32([]byte(archive[directory+20:])))
	script := strings.Repeat("echo hi\n", 100)
	wantZip := ZipRecord{Zip64: false, EntryCount: 4, Entries: []ZipEntry{
		{Name: "bin/run.sh", Method: 8, Flags: 0x8, Modified: "2021-03-04T05:06:07+02:00",
			ModifiedDate: 41<<9 | 3<<5 | 4, ModifiedTime: 5<<11 | 6<<5 | 7/2, Mode: "-rwxr-xr-x",
			ExternalAttrs: 0o100755 << 16, CreatorVersion: 3<<8 | 20, CompressedSize: deflated,
			UncompressedSize: uint64(len(script)), CRC32: crc32.ChecksumIEEE([]byte(script)), ReadOK: true,
			Sha256: sum(script)},
		{Name: "bin/", Modified: "2020-01-02T03:04:06Z", ModifiedDate: 40<<9 | 1<<5 | 2,
			ModifiedTime: 3<<11 | 4<<5 | 6/2, Mode: "drwxr-x---", ExternalAttrs: 0o40750<<16 | 0x10,
			CreatorVersion: 3<<8 | 20, CRC32: 0, ReadOK: true, Sha256: sum("")},
		{Name: "raw.txt", Modified: "2021-03-04T05:06:06Z", ModifiedDate: 21092, ModifiedTime: 10435,
			Mode: "-rw-rw-rw-", CreatorVersion: 0, CompressedSize: 4, UncompressedSize: 4,
			CRC32: crc32.ChecksumIEEE([]byte("data")), ReadOK: true, Sha256: sum("data")},
		{Name: "raw.txt", Modified: "2021-03-04T05:06:06Z", ModifiedDate: 21092, ModifiedTime: 10435,
			Mode: "-rw-rw-rw-", CreatorVersion: 0, CompressedSize: 4, UncompressedSize: 4, CRC32: 1,
			ReadOK: false, ReadError: "zip: checksum error", Sha256: sum("data")},
	}}
	if !reflect.DeepEqual(*rec.Zip, wantZip) {
		got, _ := json.MarshalIndent(rec.Zip, "", " ")
		want, _ := json.MarshalIndent(wantZip, "", " ")
		t.Errorf("zip:\n%s\nwant:\n%s", got, want)
	}

	// One line per upload that the agent read, refused ones too, with what it saw.
	zip64 := toZip64(t, zipOf(t, entry{name: "only.txt", mode: 0o644, content: "only"}))
	cut := upload(t, "x.txt", strings.Repeat("x", 1000), "true")
	cut.data = cut.data[:600]
	cases := []struct {
		name, path string
		body       body
		check      func(UploadRecord) bool
	}{
		{"not an archive", "plain.txt", upload(t, "plain.txt", "plain", "false"), func(r UploadRecord) bool {
			return r.Status == 200 && r.Zip == nil && r.ZipError == "zip: not a valid zip file" && *r.Expand == false
		}},
		{"ZIP64", "z", upload(t, "z.zip", zip64, "true"), func(r UploadRecord) bool {
			return r.Status == 200 && r.Zip != nil && r.Zip.Zip64 && r.Zip.EntryCount == 1 &&
				r.Zip.Entries[0].Sha256 == sum("only") && *r.Expand == true
		}},
		{"a refused form", "x", upload(t, "x.txt", "x", "yes"), func(r UploadRecord) bool {
			return r.Status == 400 && r.Error == `the field "expand" must be "true" or "false"` && r.Expand == nil &&
				len(r.Form) == 2 && *r.Form[1].Value == "yes" && r.Zip == nil && r.ZipError == ""
		}},
		{"a refused path", "a%2Fb", upload(t, "x.txt", "x", "false"), func(r UploadRecord) bool {
			return r.Status == 400 && r.RemotePath == "a/b" && len(r.Form) == 2 && strings.Contains(r.Error, "holds a")
		}},
		{"cut short", "x", cut, func(r UploadRecord) bool {
			return r.Status == 400 && len(r.Form) == 1 && r.Form[0].Length < 600 &&
				strings.Contains(r.Form[0].Error, "EOF") && r.Expand == nil
		}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			send(t, "PUT", base+c.path, c.body)
			var r UploadRecord
			lastLine(t, fp.uploadsPath, &r)
			if !c.check(r) {
				t.Errorf("%s: recorded %+v", c.name, r)
			}
		})
	}
	if n := strings.Count(readFile(t, fp.uploadsPath), "\n"); n != 1+len(cases) {
		t.Errorf("%d upload records, want %d", n, 1+len(cases))
	}
	if got := paths(t, fp.Platform, "web"); got != "app app/seeded.txt dir x dir x/y logs plain.txt z z/only.txt" {
		t.Errorf("tree: %s", got)
	}
}

func TestZip64LocatorIsFoundOnlyBeforeTheEndRecord(t *testing.T) {
	plain := zipOf(t, entry{name: "a", mode: 0o644, content: "a"})
	zip64 := toZip64(t, plain)
	// The locator's signature inside an entry's data or the comment does not count.
	var buf bytes.Buffer
	zw := zip.NewWriter(&buf)
	w, _ := zw.CreateHeader(&zip.FileHeader{Name: "sig", Method: zip.Store})
	io.WriteString(w, "PK\x06\x07 in the data")
	zw.SetComment("PK\x06\x07 in the comment")
	zw.Close()
	for name, c := range map[string]struct {
		data string
		want bool
	}{
		"plain":                 {plain, false},
		"zip64":                 {zip64, true},
		"signatures elsewhere":  {buf.String(), false},
		"zip64 with a comment":  {zip64[:len(zip64)-2] + "\x03\x00abc", true},
		"too short for an end":  {"PK\x05\x06", false},
		"a comment out of file": {plain[:len(plain)-2] + "\x09\x00", false},
	} {
		t.Run(name, func(t *testing.T) {
			if got := hasZip64Locator(strings.NewReader(c.data), int64(len(c.data))); got != c.want {
				t.Errorf("%s: %v, want %v", name, got, c.want)
			}
		})
	}
}
