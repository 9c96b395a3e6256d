package main

import (
	"bytes"
	"encoding/binary"
	"mime/multipart"
	"strings"
	"testing"
)

func request(kind byte, payload []byte) []byte {
	out := []byte{kind, 0, 0, 0, 0}
	binary.LittleEndian.PutUint32(out[1:], uint32(len(payload)))
	return append(out, payload...)
}

func formRequest(contentType string, body []byte) []byte {
	payload := make([]byte, 4, 4+len(contentType)+len(body))
	binary.LittleEndian.PutUint32(payload, uint32(len(contentType)))
	payload = append(append(payload, contentType...), body...)
	return request('F', payload)
}

// replyReader takes a reply apart as the fuzz targets do.
type replyReader struct {
	t    *testing.T
	data []byte
}

func (r *replyReader) num() uint64 {
	r.t.Helper()
	if len(r.data) < 8 {
		r.t.Fatalf("reply cut short")
	}
	v := binary.LittleEndian.Uint64(r.data)
	r.data = r.data[8:]
	return v
}

func (r *replyReader) str() string {
	r.t.Helper()
	if len(r.data) < 4 || uint64(binary.LittleEndian.Uint32(r.data))+4 > uint64(len(r.data)) {
		r.t.Fatalf("reply cut short")
	}
	n := binary.LittleEndian.Uint32(r.data) + 4
	s := string(r.data[4:n])
	r.data = r.data[n:]
	return s
}

// replies splits serve's output into its replies.
func replies(t *testing.T, out []byte) []*replyReader {
	var all []*replyReader
	for len(out) > 0 {
		if len(out) < 4 || uint64(binary.LittleEndian.Uint32(out))+4 > uint64(len(out)) {
			t.Fatalf("reply cut short: %q", out)
		}
		n := binary.LittleEndian.Uint32(out) + 4
		all = append(all, &replyReader{t, out[4:n]})
		out = out[n:]
	}
	return all
}

func TestServeAnswersEveryRequestInOrder(t *testing.T) {
	var form bytes.Buffer
	mw := multipart.NewWriter(&form)
	fw, err := mw.CreateFormFile("file", `C:\a "b".zip`)
	if err != nil {
		t.Fatal(err)
	}
	fw.Write([]byte("the archive"))
	mw.WriteField("expand", "true")
	mw.Close()

	var in bytes.Buffer
	in.Write(request('Z', goArchive()))
	in.Write(formRequest(mw.FormDataContentType(), form.Bytes()))
	in.Write(request('Z', []byte("not an archive")))
	in.Write(formRequest("text/plain", nil))
	var out bytes.Buffer
	if err := serve(&in, &out); err != nil {
		t.Fatal(err)
	}
	got := replies(t, out.Bytes())
	if len(got) != 4 {
		t.Fatalf("%d replies to 4 requests", len(got))
	}

	archive := got[0]
	if e := archive.str(); e != "" {
		t.Fatalf("Go's own archive refused: %s", e)
	}
	var names []string
	for n := archive.num(); n > 0; n-- {
		names = append(names, archive.str())
		for i := 0; i < 13; i++ {
			archive.num()
		}
		if e, local := archive.str(), archive.str(); e != "" || local != "" {
			t.Errorf("%s: %s %s", names[len(names)-1], e, local)
		}
		data := archive.str()
		if names[len(names)-1] == "raw.bin" && data != "stored with its sizes up front\n" {
			t.Errorf("raw.bin reads %q", data)
		}
	}
	if strings.Join(names, " ") != "docs/ docs/readme.txt stored.txt raw.bin" || len(archive.data) != 0 {
		t.Errorf("entries %q, %d bytes left over", names, len(archive.data))
	}

	f := got[1]
	if e, b := f.str(), f.str(); e != "" || b != mw.Boundary() {
		t.Fatalf("form: error %q, boundary %q", e, b)
	}
	if n := f.num(); n != 2 {
		t.Fatalf("%d parts", n)
	}
	if name, has, filename, content := f.str(), f.num(), f.str(), f.str(); name != "file" || has != 1 ||
		filename != `C:\a "b".zip` || content != "the archive" {
		t.Errorf("file part %q %d %q %q", name, has, filename, content)
	}
	if name, has, _, content := f.str(), f.num(), f.str(), f.str(); name != "expand" || has != 0 || content != "true" {
		t.Errorf("field %q %d %q", name, has, content)
	}

	if e := got[2].str(); e == "" {
		t.Error("a text read as an archive")
	}
	if e := got[3].str(); !strings.Contains(e, "multipart/form-data") {
		t.Errorf("text/plain read as a form: %q", e)
	}
}

func TestServeRefusesBrokenRequests(t *testing.T) {
	for name, in := range map[string][]byte{
		"unknown kind":        request('X', nil),
		"cut short":           request('Z', []byte("abc"))[:6],
		"form without a type": request('F', []byte{9, 0, 0, 0, 'a'}),
	} {
		var out bytes.Buffer
		if err := serve(bytes.NewReader(in), &out); err == nil || out.Len() != 0 {
			t.Errorf("%s: error %v, %d bytes of reply", name, err, out.Len())
		}
	}
}
