package platform

import (
	"bytes"
	"errors"
	"io"
	"net"
	"net/http"
	"reflect"
	"strings"
	"syscall"
	"testing"
	"time"
)

// rawExchange writes request on a connection of its own and returns what came back until
// the server closed it, with the error that ended the reading (nil for a close).
func rawExchange(t *testing.T, addr, request string) (string, error) {
	t.Helper()
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(30 * time.Second)) // a platform that hangs fails the case
	if _, err := io.WriteString(conn, request); err != nil {
		t.Fatal(err)
	}
	data, err := io.ReadAll(conn)
	return string(data), err
}

func TestReplyFaultsBreakTheConnection(t *testing.T) {
	state := testState()
	cases := []struct {
		fault  string
		status int
		want   string
		reset  bool
	}{
		{"close-before-headers", 200, "", false},
		{"close-in-headers", 503, "HTTP/1.1 503 Service Unavailable\r\nX-A: b\r\nContent-Len", false},
		{"garbage", 200, garbageReply, false},
		{"slow-reset:50", 200, "", true},
	}
	for _, c := range cases {
		state.Script = append(state.Script, ScriptedAnswer{Path: "/f/" + c.fault, Status: c.status,
			Headers: map[string]string{"X-A": "b"}, Body: "never sent", Fault: c.fault})
	}
	p, recordPath, _ := start(t, state)
	addr := strings.TrimPrefix(p.PlainURL(), "http://")
	for _, c := range cases {
		t.Run(c.fault, func(t *testing.T) {
			got, err := rawExchange(t, addr, "POST /f/"+c.fault+" HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody")
			if got != c.want || c.reset != errors.Is(err, syscall.ECONNRESET) || (!c.reset && err != nil) {
				t.Errorf("%s: got %q, %v; want %q, reset %v", c.fault, got, err, c.want, c.reset)
			}
		})
	}
	// Each faulted request was recorded whole.
	lines := strings.Split(strings.TrimSuffix(readFile(t, recordPath), "\n"), "\n")
	if len(lines) != len(cases) {
		t.Fatalf("record:\n%s", strings.Join(lines, "\n"))
	}
	for i, c := range cases {
		if !strings.Contains(lines[i], `"path":"/f/`+c.fault+`"`) || !strings.Contains(lines[i], `"body":"body"`) {
			t.Errorf("%s recorded as %s", c.fault, lines[i])
		}
	}
}

func TestReplyFaultsThatStillAnswer(t *testing.T) {
	state := testState()
	state.Script = []ScriptedAnswer{
		{Path: "/stall", Status: 201, Headers: map[string]string{"X-A": "b"}, Body: "late", Fault: "stall:20"},
		{Path: "/stall-long", Body: "later", Fault: "stall:600000"},
		{Path: "/body", Status: 502, Body: "abc", Fault: "body:100003"},
		{Path: "/chunked", Fault: "chunked-body:70001"},
	}
	p, _, _ := start(t, state)

	res, err := http.Get(p.PlainURL() + "/stall")
	if err != nil {
		t.Fatal(err)
	}
	data, err := io.ReadAll(res.Body)
	res.Body.Close()
	if err != nil || res.StatusCode != 201 || res.Header.Get("X-A") != "b" || string(data) != "late" {
		t.Errorf("stall: got %d %v %q %v", res.StatusCode, res.Header, data, err)
	}
	// A long stall keeps the connection silent.
	conn, err := net.Dial("tcp", strings.TrimPrefix(p.PlainURL(), "http://"))
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	io.WriteString(conn, "GET /stall-long HTTP/1.1\r\nHost: x\r\n\r\n")
	conn.SetReadDeadline(time.Now().Add(200 * time.Millisecond))
	if n, err := conn.Read(make([]byte, 1)); n != 0 || !isTimeout(err) {
		t.Errorf("stall-long: read %d bytes, %v; want nothing yet", n, err)
	}

	for _, c := range []struct {
		path    string
		status  int
		length  int64
		content string
	}{
		{"/body", 502, 100003, strings.Repeat("abc", 100003/3+1)[:100003]},
		{"/chunked", 200, -1, strings.Repeat("x", 70001)},
	} {
		t.Run(c.path, func(t *testing.T) {
			res, err := http.Get(p.PlainURL() + c.path)
			if err != nil {
				t.Fatal(err)
			}
			data, err := io.ReadAll(res.Body)
			res.Body.Close()
			chunked := reflect.DeepEqual(res.TransferEncoding, []string{"chunked"})
			if err != nil || res.StatusCode != c.status || res.ContentLength != c.length || chunked != (c.length < 0) ||
				!bytes.Equal(data, []byte(c.content)) {
				t.Errorf("%s: got %d, length %d %v, %d bytes (%v)", c.path, res.StatusCode, res.ContentLength,
					res.TransferEncoding, len(data), err)
			}
		})
	}
}

func isTimeout(err error) bool {
	var ne net.Error
	return errors.As(err, &ne) && ne.Timeout()
}

// slow-reset on an upload: the agent reads what had arrived and then a little more, and
// resets the connection; the record holds the body as far as it was read, the agent never
// looked at the form.
func TestSlowResetBreaksAnUploadOff(t *testing.T) {
	state := filesState()
	state.Script = []ScriptedAnswer{{Method: "PUT", Path: v1Files + "slow", Fault: "slow-reset:200"}}
	fp := startFiles(t, state)
	big := upload(t, "big.bin", strings.Repeat("0123456789", 300000), "false")
	req, _ := http.NewRequest("PUT", fp.agentURL(t, "web")+v1Files+"slow", bytes.NewReader(big.data))
	req.Header.Set("Authorization", token)
	req.Header.Set("Content-Type", big.contentType)
	if res, err := http.DefaultClient.Do(req); err == nil {
		res.Body.Close()
		t.Fatalf("the upload got an answer: %d", res.StatusCode)
	}
	var r RecordedRequest
	lastLine(t, fp.recordPath, &r)
	if r.Path != v1Files+"slow" || r.BodyError != errSlowReset.Error() ||
		r.BodyLength <= RecordBodyLimit || r.BodyLength >= int64(len(big.data)) {
		t.Errorf("recorded %+v", r)
	}
	if uploads := readFile(t, fp.uploadsPath); uploads != "" {
		t.Errorf("uploads: %s", uploads)
	}
	if got := paths(t, fp.Platform, "web"); got != "app app/seeded.txt logs" {
		t.Errorf("tree: %s", got)
	}
}
