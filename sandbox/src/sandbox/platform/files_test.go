package platform

import (
	"archive/zip"
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"hash/crc32"
	"io"
	"io/fs"
	"log"
	"mime/multipart"
	"net/http"
	"net/textproto"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"
	"time"

	"sandbox/jsonl"
)

const (
	v1Files = "/VKOAGENT/v1/files/"
	v2Files = "/VKOAGENT/v2/files/"
)

// filePlatform is a running platform with its record and uploads files.
type filePlatform = started

// startFiles runs a platform that also records uploads.
func startFiles(t *testing.T, state *State) filePlatform {
	t.Helper()
	return startRecorded(t, state)
}

func filesState() *State {
	return &State{Token: token, Apps: []App{
		{Name: "web", GUID: "g-1", Space: "s-1", Files: map[string]string{"app/seeded.txt": "seed", "logs/": ""}},
		{Name: "off", GUID: "g-2", Space: "s-1", State: "STOPPED", Files: map[string]string{"kept": "k"}},
	}}
}

// agentURL is the base URL of the agent of the app with this name.
func (fp filePlatform) agentURL(t *testing.T, name string) string {
	return "http://" + view(t, fp.Platform, name).AgentRoute
}

// body is a request body with its content type.
type body struct {
	contentType string
	data        []byte
}

// part is one part of a form; a file part has a filename and a content type.
type part struct {
	name, filename, contentType, content string
	file                                 bool
}

func filePart(filename, content string) part {
	return part{name: "file", filename: filename, contentType: "application/octet-stream",
		content: content, file: true}
}

func field(name, value string) part { return part{name: name, content: value} }

// form writes the parts with Go's multipart writer.
func form(t *testing.T, parts ...part) body {
	t.Helper()
	var buf bytes.Buffer
	mw := multipart.NewWriter(&buf)
	for _, p := range parts {
		h := textproto.MIMEHeader{}
		if p.file {
			h.Set("Content-Disposition", fmt.Sprintf(`form-data; name="%s"; filename="%s"`, p.name, p.filename))
			h.Set("Content-Type", p.contentType)
		} else {
			h.Set("Content-Disposition", fmt.Sprintf(`form-data; name="%s"`, p.name))
		}
		w, err := mw.CreatePart(h)
		if err != nil {
			t.Fatal(err)
		}
		io.WriteString(w, p.content)
	}
	if err := mw.Close(); err != nil {
		t.Fatal(err)
	}
	return body{mw.FormDataContentType(), buf.Bytes()}
}

// upload is the form that the plug-in sends.
func upload(t *testing.T, filename, content, expand string) body {
	return form(t, filePart(filename, content), field("expand", expand))
}

func jsonBody(s string) body { return body{"application/json", []byte(s)} }

// entry is one entry of an archive written with Go's archive/zip.
type entry struct {
	name     string
	mode     fs.FileMode
	content  string
	modified time.Time // zero: defaultModified
}

var defaultModified = time.Date(2020, 1, 2, 3, 4, 6, 0, time.UTC)

func zipOf(t *testing.T, entries ...entry) string {
	t.Helper()
	var buf bytes.Buffer
	zw := zip.NewWriter(&buf)
	for _, e := range entries {
		h := &zip.FileHeader{Name: e.name, Method: zip.Deflate, Modified: e.modified}
		if h.Modified.IsZero() {
			h.Modified = defaultModified
		}
		h.SetMode(e.mode)
		w, err := zw.CreateHeader(h)
		if err != nil {
			t.Fatal(err)
		}
		io.WriteString(w, e.content)
	}
	if err := zw.Close(); err != nil {
		t.Fatal(err)
	}
	return buf.String()
}

// send sends a request with the token.
func send(t *testing.T, method, url string, b body) reply {
	t.Helper()
	req, err := http.NewRequest(method, url, bytes.NewReader(b.data))
	if err != nil {
		t.Fatal(err)
	}
	req.Header.Set("Authorization", token)
	if b.contentType != "" {
		req.Header.Set("Content-Type", b.contentType)
	}
	res, err := http.DefaultClient.Do(req)
	if err != nil {
		t.Fatalf("%s %s: %v", method, url, err)
	}
	defer res.Body.Close()
	data, err := io.ReadAll(res.Body)
	if err != nil {
		t.Fatal(err)
	}
	return reply{res.StatusCode, strings.TrimSuffix(string(data), "\n")}
}

// tree lists an app's tree through the control interface; app may end in "?space=...".
func tree(t *testing.T, p *Platform, app string) []FileEntry {
	t.Helper()
	query := ""
	if i := strings.IndexByte(app, '?'); i >= 0 {
		app, query = app[:i], app[i:]
	}
	got := do(t, &http.Client{Transport: &http.Transport{DisableKeepAlives: true}}, "GET",
		p.PlainURL()+"/_sandbox/apps/"+app+"/files"+query, "", "")
	var entries []FileEntry
	if got.status != 200 || json.Unmarshal([]byte(got.body), &entries) != nil {
		t.Fatalf("tree of %s: %v", app, got)
	}
	return entries
}

// describe turns a listing into lines "path type perm detail": a file's SHA-256, a
// link's target.
func describe(entries []FileEntry) []string {
	lines := []string{}
	for _, e := range entries {
		line := e.Path + " " + e.Type + " " + e.Perm
		switch e.Type {
		case "file":
			line += " " + e.Sha256
		case "symlink":
			line += " -> " + e.Target
		}
		lines = append(lines, line)
	}
	return lines
}

func sum(s string) string {
	h := sha256.Sum256([]byte(s))
	return hex.EncodeToString(h[:])
}

func file(path, perm, content string) string { return path + " file " + perm + " " + sum(content) }
func dir(path, perm string) string           { return path + " dir " + perm }

// The uploads of one session, each on the tree that those before it left.
func TestUploadStoresFilesAndExtractsArchives(t *testing.T) {
	fp := startFiles(t, filesState())
	base := fp.agentURL(t, "web") + v1Files
	t1 := time.Date(2021, 3, 4, 5, 6, 8, 0, time.FixedZone("", 2*3600))
	t2 := time.Date(2019, 7, 8, 9, 10, 12, 0, time.UTC)
	site := zipOf(t,
		entry{name: "index.html", mode: 0o644, content: "<h1>hi</h1>", modified: t1},
		entry{name: "css/", mode: fs.ModeDir | 0o750, modified: t2},
		entry{name: "css/site.css", mode: 0o600, content: "body{}"},
		entry{name: "js", mode: fs.ModeDir | 0o700}, // a directory without "/"
		entry{name: "js/app.js", mode: 0o755, content: "run()"},
		entry{name: "deep/er/file.txt", mode: 0o644, content: "deep"},
		entry{name: "link", mode: fs.ModeSymlink | 0o777, content: "index.html"},
		entry{name: "./dot.txt", mode: 0o644, content: "dot"},
	)
	steps := []struct {
		name, path string
		body       body
		want       reply
	}{
		{"a file and its parents", "docs/readme.txt", upload(t, "local.txt", "v1", "false"),
			reply{200, `{"stored":"docs/readme.txt"}`}},
		{"into a directory named with a slash", "new/", upload(t, "notes.txt", "notes", "false"),
			reply{200, `{"stored":"new/notes.txt"}`}},
		{"into an existing directory", "docs", upload(t, "other.txt", "other", "false"),
			reply{200, `{"stored":"docs/other.txt"}`}},
		{"into the root", "", upload(t, "top.bin", "\x00\xff", "false"), reply{200, `{"stored":"top.bin"}`}},
		{"replacing a file", "docs/readme.txt", upload(t, "x", "v2", "false"),
			reply{200, `{"stored":"docs/readme.txt"}`}},
		{"decoded segment by segment", "a%20b/c%3Fd", upload(t, "x", "odd", "false"),
			reply{200, `{"stored":"a b/c?d"}`}},
		{"empty and dot segments fall away", "docs//./inner.txt", upload(t, "x", "inner", "false"),
			reply{200, `{"stored":"docs/inner.txt"}`}},
		{"an archive stored as it is", "site.zip", upload(t, "site.zip", site, "false"),
			reply{200, `{"stored":"site.zip"}`}},
		{"an archive extracted", "site", upload(t, "site.zip", site, "true"),
			reply{200, `{"stored":"site","entries":8}`}},
		{"extracted into the root", "", upload(t, "r.zip", zipOf(t, entry{name: "rootfile", mode: 0o640, content: "r"}), "true"),
			reply{200, `{"stored":"","entries":1}`}},
		{"extracted over files of the tree", "site", upload(t, "s.zip", zipOf(t,
			entry{name: "index.html", mode: 0o644, content: "<h1>new</h1>"},
			entry{name: "link", mode: 0o644, content: "no longer a link"}), "true"),
			reply{200, `{"stored":"site","entries":2}`}},
		{"a link inside the tree is followed", "app/inside", upload(t, "l.zip", zipOf(t,
			entry{name: "up", mode: fs.ModeSymlink | 0o777, content: "../../docs"}), "true"),
			reply{200, `{"stored":"app/inside","entries":1}`}},
		{"... by a file stored through it", "app/inside/up/through.txt", upload(t, "x", "through", "false"),
			reply{200, `{"stored":"app/inside/up/through.txt"}`}},
	}
	for _, s := range steps {
		if got := send(t, "PUT", base+s.path, s.body); got != s.want {
			t.Errorf("%s: PUT %s: got %v, want %v", s.name, s.path, got, s.want)
		}
	}

	got := tree(t, fp.Platform, "web")
	want := []string{
		dir("a b", "0755"),
		file("a b/c?d", "0644", "odd"),
		dir("app", "0755"),
		dir("app/inside", "0755"),
		"app/inside/up symlink 0777 -> ../../docs",
		file("app/seeded.txt", "0644", "seed"),
		dir("docs", "0755"),
		file("docs/inner.txt", "0644", "inner"),
		file("docs/other.txt", "0644", "other"),
		file("docs/readme.txt", "0644", "v2"),
		file("docs/through.txt", "0644", "through"),
		dir("logs", "0755"),
		dir("new", "0755"),
		file("new/notes.txt", "0644", "notes"),
		file("rootfile", "0640", "r"),
		dir("site", "0755"),
		file("site.zip", "0644", site), // byte order: "." before "/"
		dir("site/css", "0750"),
		file("site/css/site.css", "0600", "body{}"),
		dir("site/deep", "0755"),
		dir("site/deep/er", "0755"),
		file("site/deep/er/file.txt", "0644", "deep"),
		file("site/dot.txt", "0644", "dot"),
		file("site/index.html", "0644", "<h1>new</h1>"),
		dir("site/js", "0700"),
		file("site/js/app.js", "0755", "run()"),
		file("site/link", "0644", "no longer a link"),
		file("top.bin", "0644", "\x00\xff"),
	}
	if lines := describe(got); !reflect.DeepEqual(lines, want) {
		t.Errorf("tree:\n%s\nwant:\n%s", strings.Join(lines, "\n"), strings.Join(want, "\n"))
	}
	// Entries keep their times, directories too although files were written into them
	// after; a stored file is new.
	times := map[string]string{}
	for _, e := range got {
		times[e.Path] = e.Modified
	}
	if times["site/css"] != "2019-07-08T09:10:12Z" || times["site/js/app.js"] != "2020-01-02T03:04:06Z" ||
		times["rootfile"] != "2020-01-02T03:04:06Z" {
		t.Errorf("times of the extracted entries: %v", times)
	}
	if stored, err := time.Parse(time.RFC3339Nano, times["top.bin"]); err != nil || time.Since(stored) > time.Minute {
		t.Errorf("time of a stored file: %q %v", times["top.bin"], err)
	}
	// The first archive's index.html, replaced above, kept its zone's instant.
	fresh := startFiles(t, filesState())
	send(t, "PUT", fresh.agentURL(t, "web")+v1Files+"site", upload(t, "site.zip", site, "true"))
	for _, e := range tree(t, fresh.Platform, "web") {
		if e.Path == "site/index.html" && e.Modified != "2021-03-04T03:06:08Z" {
			t.Errorf("index.html modified %s, want 2021-03-04T03:06:08Z", e.Modified)
		}
	}
}

// badCRC is an archive whose one entry, stored, carries a wrong CRC-32.
func badCRC(t *testing.T) string {
	t.Helper()
	var buf bytes.Buffer
	zw := zip.NewWriter(&buf)
	w, err := zw.CreateRaw(&zip.FileHeader{Name: "bad.txt", Method: zip.Store,
		CRC32: crc32.ChecksumIEEE([]byte("data")) ^ 1, CompressedSize64: 4, UncompressedSize64: 4})
	if err != nil {
		t.Fatal(err)
	}
	io.WriteString(w, "data")
	if err := zw.Close(); err != nil {
		t.Fatal(err)
	}
	return buf.String()
}

// Every refused request answers {"error": ...} and changes nothing, in the tree or outside.
func TestRefusedFileRequestsTouchNothing(t *testing.T) {
	fp := startFiles(t, filesState())
	base := fp.agentURL(t, "web")
	outside := t.TempDir()
	// Links are stored whatever they lead to; only the way through one is checked.
	if got := send(t, "PUT", base+v1Files+"esc", upload(t, "l.zip", zipOf(t,
		entry{name: "out", mode: fs.ModeSymlink | 0o777, content: outside},
		entry{name: "in", mode: fs.ModeSymlink | 0o777, content: "../app"},
		entry{name: "nowhere", mode: fs.ModeSymlink | 0o777, content: "missing"}), "true")); got.status != 200 {
		t.Fatalf("links: %v", got)
	}
	before := describe(tree(t, fp.Platform, "web"))

	good := upload(t, "x.txt", "x", "false")
	goodZip := upload(t, "ok.zip", zipOf(t, entry{name: "ok.txt", mode: 0o644, content: "ok"}), "true")
	archive := func(entries ...entry) body { return upload(t, "a.zip", zipOf(t, entries...), "true") }
	ok := entry{name: "ok.txt", mode: 0o644, content: "ok"}
	cut := upload(t, "x.txt", strings.Repeat("x", 1000), "false")
	cut.data = cut.data[:600]
	cases := []struct {
		name, method, path string
		body               body
		status             int
		error              string
	}{
		{"a slash inside a segment", "PUT", v1Files + "app%2Fx", good, 400, `remote path "app/x": the segment "app/x" holds a "/"`},
		{"a .. element", "PUT", v1Files + "app/../x", good, 400, `remote path "app/../x" leaves the app's tree`},
		{"an encoded .. element", "PUT", v1Files + "%2E%2E/x", good, 400, `remote path "../x" leaves the app's tree`},
		{"an absolute path", "PUT", v1Files + "/tmp/x", good, 400, `remote path "/tmp/x" is absolute`},
		{"a NUL", "PUT", v1Files + "a%00b", good, 400, "NUL"},
		{"through a link that leads outside", "PUT", v1Files + "esc/out/x", good, 400,
			`"esc/out" is a symbolic link that leads outside the app's tree`},
		{"extracting into a link that leads outside", "PUT", v1Files + "esc/out", goodZip, 400, "leads outside"},
		{"onto a link that leads outside", "PUT", v1Files + "esc/out", good, 400, "leads outside"},
		{"deleting through a link that leads outside", "DELETE", v1Files + "esc/out/f", body{}, 400, "leads outside"},
		{"listed through a link that leads outside", "PUT", v2Files, jsonBody(`{"delete":["esc/out/f"]}`), 400, "leads outside"},
		{"onto a link to nothing", "PUT", v1Files + "esc/nowhere", good, 400, `"esc/nowhere" is a symbolic link to nothing`},
		{"through a file", "PUT", v1Files + "app/seeded.txt/x", good, 400, `"app/seeded.txt" is not a directory`},
		{"a file where a directory is", "PUT", v1Files, upload(t, "logs", "x", "false"), 400, `"logs" is a directory`},
		{"a filename that names no file", "PUT", v1Files + "logs/", upload(t, "..", "x", "false"), 400,
			`the file part's filename ".." cannot name a file in "logs"`},
		{"a filename with a slash", "PUT", v1Files + "logs/", upload(t, "../x", "x", "false"), 400,
			`the file part's filename "../x" cannot name a file in "logs"`},

		{"not multipart", "PUT", v1Files + "x", body{"application/octet-stream", []byte("x")}, 400, "multipart/form-data"},
		{"multipart/mixed", "PUT", v1Files + "x", body{strings.Replace(good.contentType, "form-data", "mixed", 1), good.data},
			400, "multipart/form-data"},
		{"no file part", "PUT", v1Files + "x", form(t, field("expand", "false")), 400, `the form must start with the file part "file"`},
		{"a file part of another name", "PUT", v1Files + "x", form(t, part{name: "upload", filename: "x", file: true}, field("expand", "false")),
			400, `the form must start with the file part "file"`},
		{"a file part without filename", "PUT", v1Files + "x", form(t, field("file", "x"), field("expand", "false")),
			400, `the form must start with the file part "file"`},
		{"the parts in another order", "PUT", v1Files + "x", form(t, field("expand", "false"), filePart("x.txt", "x")),
			400, `the form must start with the file part "file"`},
		{"no expand", "PUT", v1Files + "x", form(t, filePart("x.txt", "x")), 400, `the form lacks the field "expand"`},
		{"another field", "PUT", v1Files + "x", form(t, filePart("x.txt", "x"), field("expnd", "false")), 400,
			`the part after the file part must be the text field "expand", not "expnd"`},
		{"expand as a file", "PUT", v1Files + "x", form(t, filePart("x.txt", "x"), part{name: "expand", filename: "e", content: "false", file: true}),
			400, `must be the text field "expand"`},
		{"expand yes", "PUT", v1Files + "x", upload(t, "x.txt", "x", "yes"), 400, `the field "expand" must be "true" or "false"`},
		{"expand True", "PUT", v1Files + "x", upload(t, "x.txt", "x", "True"), 400, `must be "true" or "false"`},
		{"a part after expand", "PUT", v1Files + "x", form(t, filePart("x.txt", "x"), field("expand", "false"), field("mode", "0644")),
			400, `unexpected part "mode" after the field "expand"`},
		{"cut short", "PUT", v1Files + "x", cut, 400, "the form is malformed or cut short"},

		{"not an archive", "PUT", v1Files + "x", upload(t, "x.zip", "PK but no archive", "true"), 400, "the file part is not a ZIP archive: zip: not a valid zip file"},
		{"an entry with a .. element", "PUT", v1Files + "x", archive(ok, entry{name: "../evil.txt", mode: 0o644}), 400,
			`archive entry "../evil.txt": name holds a ".." element`},
		{"an entry with a .. element inside", "PUT", v1Files + "x", archive(ok, entry{name: "a/../../evil.txt", mode: 0o644}), 400,
			`name holds a ".." element`},
		{"an absolute entry", "PUT", v1Files + "x", archive(ok, entry{name: "/abs.txt", mode: 0o644}), 400,
			`archive entry "/abs.txt": absolute name`},
		{"through a link of the archive", "PUT", v1Files + "x", archive(ok, entry{name: "l", mode: fs.ModeSymlink | 0o777, content: "sub"},
			entry{name: "l/x", mode: 0o644}), 400, `archive entry "l/x" passes through the symbolic link "l"`},
		{"through a link of the archive that comes later", "PUT", v1Files + "x", archive(entry{name: "l/x", mode: 0o644},
			entry{name: "l", mode: fs.ModeSymlink | 0o777, content: "sub"}), 400, `passes through the symbolic link "l"`},
		{"through a link of the tree", "PUT", v1Files + "esc", archive(ok, entry{name: "in/x", mode: 0o644}), 400,
			`archive entry "in/x" passes through the symbolic link "in"`},
		{"a file onto a directory", "PUT", v1Files, archive(ok, entry{name: "logs", mode: 0o644}), 400,
			`archive entry "logs": a file cannot replace the directory "logs"`},
		{"a directory onto a file", "PUT", v1Files + "app", archive(ok, entry{name: "seeded.txt/", mode: fs.ModeDir | 0o755}), 400,
			`a directory cannot replace the file "seeded.txt"`},
		{"a file below a file", "PUT", v1Files + "app", archive(ok, entry{name: "seeded.txt/x", mode: 0o644}), 400,
			`archive entry "seeded.txt/x" needs "seeded.txt" to be a directory`},
		{"a file and a directory of one name", "PUT", v1Files + "x", archive(entry{name: "d", mode: 0o644}, entry{name: "d/", mode: fs.ModeDir | 0o755}), 400,
			`a directory cannot replace the file "d"`},
		{"a named pipe", "PUT", v1Files + "x", archive(ok, entry{name: "fifo", mode: fs.ModeNamedPipe | 0o644}), 400,
			`archive entry "fifo": cannot extract a file of mode`},
		{"a link without target", "PUT", v1Files + "x", archive(ok, entry{name: "l", mode: fs.ModeSymlink | 0o777}), 400,
			"symbolic link without target"},
		{"a wrong CRC", "PUT", v1Files + "x", upload(t, "bad.zip", badCRC(t), "true"), 400,
			`archive entry "bad.txt" does not read back: zip: checksum error`},
		{"into a file", "PUT", v1Files + "app/seeded.txt", goodZip, 400, `"app/seeded.txt" is not a directory`},

		{"another method", "GET", v1Files + "x", body{}, 405, "method GET not allowed"},
		{"without the slash", "PUT", "/VKOAGENT/v1/files", good, 404, "unknown request /VKOAGENT/v1/files"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			got := send(t, c.method, base+c.path, c.body)
			var answer struct{ Error string }
			dec := json.NewDecoder(strings.NewReader(got.body))
			dec.DisallowUnknownFields()
			if got.status != c.status || dec.Decode(&answer) != nil || !strings.Contains(answer.Error, c.error) {
				t.Errorf("%s: %s %s: got %v, want %d with an error naming %q", c.name, c.method, c.path, got, c.status, c.error)
			}
		})
	}
	if after := describe(tree(t, fp.Platform, "web")); !reflect.DeepEqual(after, before) {
		t.Errorf("tree after the refusals:\n%s\nbefore:\n%s", strings.Join(after, "\n"), strings.Join(before, "\n"))
	}
	if left, _ := os.ReadDir(outside); len(left) != 0 {
		t.Errorf("written outside the tree: %v", left)
	}
	if left, _ := os.ReadDir(fp.incomingDir); len(left) != 0 {
		t.Errorf("uploads left behind: %v", left)
	}
}

// paths lists the paths of an app's tree.
func paths(t *testing.T, p *Platform, app string) string {
	var list []string
	for _, e := range tree(t, p, app) {
		list = append(list, e.Path)
	}
	return strings.Join(list, " ")
}

// The deletions of one session, each on the tree that those before it left.
func TestDeleteRemovesFilesAndLists(t *testing.T) {
	outside := t.TempDir()
	os.WriteFile(filepath.Join(outside, "f"), []byte("f"), 0o644)
	fp := startFiles(t, &State{Token: token, Apps: []App{{Name: "web", GUID: "g-1", Files: map[string]string{
		"a.txt": "a", "b.txt": "b", "d/x": "x", "d/e/y": "y", "k/k": "k", "e/": "", "f/g/h": "h"}}}})
	base := fp.agentURL(t, "web")
	if got := send(t, "PUT", base+v1Files+"k", upload(t, "l.zip", zipOf(t,
		entry{name: "out", mode: fs.ModeSymlink | 0o777, content: outside}), "true")); got.status != 200 {
		t.Fatalf("link: %v", got)
	}
	const shape = `{"error":"the body must be a JSON object {\"delete\": [\"remote path\", ...]}"}`
	steps := []struct {
		name, method, path string
		body               body
		want               reply
		left               string
	}{
		{"a file", "DELETE", v1Files + "a.txt", body{}, reply{200, `{"deleted":"a.txt"}`},
			"b.txt d d/e d/e/y d/x e f f/g f/g/h k k/k k/out"},
		{"a directory with everything below", "DELETE", v1Files + "d/", body{}, reply{200, `{"deleted":"d"}`},
			"b.txt e f f/g f/g/h k k/k k/out"},
		{"a link, not what it leads to", "DELETE", v1Files + "k/out", body{}, reply{200, `{"deleted":"k/out"}`},
			"b.txt e f f/g f/g/h k k/k"},
		{"a missing file", "DELETE", v1Files + "a.txt", body{}, reply{404, `{"error":"a.txt not found"}`}, ""},
		{"below a file", "DELETE", v1Files + "b.txt/x", body{}, reply{404, `{"error":"b.txt/x not found"}`}, ""},
		{"the root", "DELETE", v1Files, body{}, reply{400,
			`{"error":"the remote path names the app's root, which cannot be deleted"}`}, ""},
		{"a .. element", "DELETE", v1Files + "k/../b.txt", body{}, reply{400,
			`{"error":"remote path \"k/../b.txt\" leaves the app's tree"}`}, ""},

		{"a list with a missing path", "PUT", v2Files, jsonBody(`{"delete":["b.txt","nope","k/nope"]}`),
			reply{404, `{"error":"nope not found"}`}, "b.txt e f f/g f/g/h k k/k"},
		{"a list with a bad path after a missing one", "PUT", v2Files, jsonBody(`{"delete":["b.txt","nope","../x"]}`),
			reply{400, `{"error":"remote path \"../x\" leaves the app's tree"}`}, ""},
		{"a list with an absolute path", "PUT", v2Files, jsonBody(`{"delete":["/b.txt"]}`),
			reply{400, `{"error":"remote path \"/b.txt\" is absolute"}`}, ""},
		{"a list with the root", "PUT", v2Files, jsonBody(`{"delete":["b.txt",""]}`),
			reply{400, `{"error":"the remote path \"\" names the app's root, which cannot be deleted"}`}, ""},
		{"an empty list", "PUT", v2Files, jsonBody(`{"delete":[]}`), reply{200, `{"deleted":[]}`}, ""},
		{"a directory and a place inside it", "PUT", v2Files, jsonBody(`{"delete":["f/g","f/g/h"]}`),
			reply{200, `{"deleted":["f/g","f/g/h"]}`}, "b.txt e f k k/k"},
		{"a list", "PUT", v2Files, body{"application/json; charset=utf-8", []byte(`{"delete": ["b.txt", "k/", "./e"]}`)},
			reply{200, `{"deleted":["b.txt","k","e"]}`}, "f"},

		{"not JSON", "PUT", v2Files, jsonBody(`delete f`), reply{400, shape}, ""},
		{"no list", "PUT", v2Files, jsonBody(`{}`), reply{400, shape}, ""},
		{"a null list", "PUT", v2Files, jsonBody(`{"delete":null}`), reply{400, shape}, ""},
		{"a text for a list", "PUT", v2Files, jsonBody(`{"delete":"f"}`), reply{400, shape}, ""},
		{"a number in the list", "PUT", v2Files, jsonBody(`{"delete":["f",1]}`), reply{400, shape}, ""},
		{"another member", "PUT", v2Files, jsonBody(`{"delete":["f"],"force":true}`), reply{400, shape}, ""},
		{"more after the object", "PUT", v2Files, jsonBody(`{"delete":["f"]} {}`), reply{400, shape}, ""},
		{"an array", "PUT", v2Files, jsonBody(`["f"]`), reply{400, shape}, ""},
		{"not sent as JSON", "PUT", v2Files, body{"text/plain", []byte(`{"delete":["f"]}`)},
			reply{400, `{"error":"the body must be application/json"}`}, ""},
		{"another method", "POST", v2Files, jsonBody(`{"delete":["f"]}`), reply{405, `{"error":"method POST not allowed"}`}, ""},
		{"without the slash", "PUT", "/VKOAGENT/v2/files", jsonBody(`{"delete":["f"]}`),
			reply{404, `{"error":"unknown request /VKOAGENT/v2/files"}`}, ""},
		{"below the list", "PUT", v2Files + "f", jsonBody(`{"delete":["f"]}`),
			reply{404, `{"error":"unknown request /VKOAGENT/v2/files/f"}`}, "f"},
	}
	for _, s := range steps {
		if got := send(t, s.method, base+s.path, s.body); got != s.want {
			t.Errorf("%s: %s %s: got %v, want %v", s.name, s.method, s.path, got, s.want)
		}
		if s.left != "" {
			if left := paths(t, fp.Platform, "web"); left != s.left {
				t.Errorf("%s: left %q, want %q", s.name, left, s.left)
			}
		}
	}
	if data, err := os.ReadFile(filepath.Join(outside, "f")); err != nil || string(data) != "f" {
		t.Errorf("the file that the link led to: %q %v", data, err)
	}
}

// A stopped app's router answers before the agent looks at anything, the token next.
func TestFileEndpointsOfAStoppedAppAndWithoutToken(t *testing.T) {
	fp := startFiles(t, filesState())
	web, off := fp.agentURL(t, "web"), fp.agentURL(t, "off")
	router := "404 Not Found: Requested route ('" + strings.TrimPrefix(off, "http://") + "') has no available endpoints.\n"
	invalid := `{"error":"Invalid Auth Token"}` + "\n"
	f := upload(t, "x.txt", "x", "false")
	cases := []struct {
		name, method, url, auth, body string
		want                          reply
	}{
		{"upload to a stopped app", "PUT", off + v1Files + "x", token, string(f.data), reply{404, router}},
		{"delete of a stopped app", "DELETE", off + v1Files + "kept", token, "", reply{404, router}},
		{"list of a stopped app", "PUT", off + v2Files, token, `{"delete":["kept"]}`, reply{404, router}},
		{"a stopped app without token", "DELETE", off + v1Files + "kept", "", "", reply{404, router}},
		{"upload without token", "PUT", web + v1Files + "x", "", string(f.data), reply{401, invalid}},
		{"delete without token", "DELETE", web + v1Files + "logs", "", "", reply{401, invalid}},
		{"list with another token", "PUT", web + v2Files, "bearer other", `{"delete":["logs"]}`, reply{401, invalid}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			if got := do(t, http.DefaultClient, c.method, c.url, c.auth, c.body); got != c.want {
				t.Errorf("%s: got %v, want %v", c.name, got, c.want)
			}
		})
	}
	if got := paths(t, fp.Platform, "off"); got != "kept" {
		t.Errorf("stopped app's tree: %q", got)
	}
	if got := paths(t, fp.Platform, "web"); got != "app app/seeded.txt logs" {
		t.Errorf("tree: %q", got)
	}
	if data := readFile(t, fp.uploadsPath); data != "" {
		t.Errorf("uploads that the agent did not look at are recorded:\n%s", data)
	}
}

func TestControlListsTheTreesAsSeeded(t *testing.T) {
	state := filesState()
	state.Apps = append(state.Apps, App{Name: "web", GUID: "g-3", Space: "s-2", Files: map[string]string{"b/": "", "a": "", "b/c/d": "x"}},
		App{Name: "bare", GUID: "g-4", Space: "s-1"})
	fp := startFiles(t, state)
	client := &http.Client{Transport: &http.Transport{DisableKeepAlives: true}}
	cases := []struct{ app, want string }{
		{"web", "app app/seeded.txt logs"}, // the first app of the name
		{"web?space=s-2", "a b b/c b/c/d"},
		{"g-3", "a b b/c b/c/d"}, // a GUID when no app has that name
		{"off", "kept"},          // a stopped app's tree too
		{"bare", ""},             // never written
	}
	for _, c := range cases {
		t.Run(c.app, func(t *testing.T) {
			if got := paths(t, fp.Platform, c.app); got != c.want {
				t.Errorf("tree of %s: %q, want %q", c.app, got, c.want)
			}
		})
	}
	for _, target := range []string{"nope/files", "g-3/files?space=s-2"} {
		if got := do(t, client, "GET", fp.PlainURL()+"/_sandbox/apps/"+target, "", ""); got.status != 404 {
			t.Errorf("tree of %s: %v", target, got)
		}
	}
	if got := do(t, client, "PUT", fp.PlainURL()+"/_sandbox/apps/web/files", "", ""); got.status != 404 {
		t.Errorf("PUT to the tree: %v", got)
	}

	entries := tree(t, fp.Platform, "web")
	seeded, logs := entries[1], entries[2]
	modified, err := time.Parse(time.RFC3339Nano, seeded.Modified)
	seeded.Modified, logs.Modified = "", ""
	if seeded != (FileEntry{Path: "app/seeded.txt", Type: "file", Mode: "-rw-r--r--", Perm: "0644", Size: 4, Sha256: sum("seed")}) ||
		logs != (FileEntry{Path: "logs", Type: "dir", Mode: "drwxr-xr-x", Perm: "0755"}) ||
		err != nil || time.Since(modified) > time.Minute {
		t.Errorf("entries: %+v %+v, modified %v", seeded, logs, err)
	}

	// The trees go with the platform.
	filesDir := fp.filesDir
	if _, err := os.Stat(filesDir); err != nil {
		t.Fatal(err)
	}
	fp.Close()
	if _, err := os.Stat(filesDir); !os.IsNotExist(err) {
		t.Errorf("the trees outlive the platform: %v", err)
	}
}

func TestSeedsThatCannotBeWrittenStopTheStart(t *testing.T) {
	p, err := Listen(Options{State: &State{Apps: []App{{GUID: "g", Files: map[string]string{"a": "1", "a/b": "2"}}}},
		ErrorLog: log.New(io.Discard, "", 0)})
	if err == nil {
		p.Close()
		t.Fatal("a file below a file was seeded")
	}
	if !strings.Contains(err.Error(), `"a/b"`) {
		t.Errorf("error %v does not name the path", err)
	}
}

// An agent that discards uploads reads each to its end and answers with its length,
// storing and recording nothing.
func TestDiscardingAgentReadsUploadsWhole(t *testing.T) {
	state := filesState()
	state.Apps[0].DiscardUploads = true
	fp := startFiles(t, state)
	data := bytes.Repeat([]byte("x"), 3<<20)
	got := send(t, http.MethodPut, fp.agentURL(t, "web")+v1Files+"srv/f",
		body{"application/octet-stream", data})
	if got.status != http.StatusOK || got.body != fmt.Sprintf(`{"discarded":%d}`, len(data)) {
		t.Errorf("reply: %+v", got)
	}
	if lines, err := jsonl.Lines(fp.uploadsPath); err != nil || len(lines) != 0 {
		t.Errorf("uploads recorded: %q %v", lines, err)
	}
}
