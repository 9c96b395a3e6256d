package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"io"
	"mime/multipart"
	"net/http"
	"os"
	"path/filepath"
	"strings"
	"testing"

	"github.com/gorilla/websocket"
)

func TestReadyLineThenServesUntilStdinCloses(t *testing.T) {
	dir := t.TempDir()
	statePath := filepath.Join(dir, "state.json")
	os.WriteFile(statePath, []byte(`{"token":"t","apps":[{"name":"a","guid":"g"}]}`), 0o644)
	stdinRead, stdinWrite := io.Pipe()
	stdoutRead, stdoutWrite := io.Pipe()
	var stderr strings.Builder
	status := make(chan int, 1)
	go func() {
		status <- run([]string{"-state", statePath, "-record", filepath.Join(dir, "record.jsonl")},
			stdinRead, stdoutWrite, &stderr)
		stdoutWrite.Close()
	}()

	line, err := bufio.NewReader(stdoutRead).ReadString('\n')
	if err != nil {
		t.Fatalf("no ready line: %v (%s)", err, stderr.String())
	}
	var ready Ready
	if err := json.Unmarshal([]byte(line), &ready); err != nil {
		t.Fatalf("ready line %q: %v", line, err)
	}
	if !strings.HasPrefix(ready.PlainURL, "http://127.0.0.1:") ||
		!strings.HasPrefix(ready.HTTPSURL, "https://localhost:") || !filepath.IsAbs(ready.CAFile) {
		t.Errorf("ready line %q", line)
	}
	if pem, err := os.ReadFile(ready.CAFile); err != nil || !strings.HasPrefix(string(pem), "-----BEGIN CERTIFICATE-----") {
		t.Errorf("CA file: %v", err)
	}
	req, _ := http.NewRequest("GET", ready.PlainURL+"/v2/apps/g/summary", nil)
	req.Header.Set("Authorization", "t")
	res, err := http.DefaultClient.Do(req)
	if err != nil || res.StatusCode != 200 {
		t.Fatalf("summary: %v %v", res, err)
	}
	res.Body.Close()

	stdinWrite.Close()
	if s := <-status; s != 0 {
		t.Errorf("status %d: %s", s, stderr.String())
	}
	if _, err := os.Stat(ready.CAFile); !os.IsNotExist(err) {
		t.Errorf("the temporary CA file stays: %v", err)
	}
}

func TestRefusesABadStart(t *testing.T) {
	dir := t.TempDir()
	bad := filepath.Join(dir, "bad.json")
	os.WriteFile(bad, []byte(`{"tokn":"t"}`), 0o644)
	cases := map[string][]string{
		"no state":     {},
		"bad state":    {"-state", bad},
		"no such file": {"-state", filepath.Join(dir, "missing.json")},
	}
	for name, args := range cases {
		t.Run(name, func(t *testing.T) {
			var stdout, stderr strings.Builder
			if s := run(args, strings.NewReader(""), &stdout, &stderr); s == 0 || stdout.Len() != 0 || stderr.Len() == 0 {
				t.Errorf("%s: status %d, stdout %q, stderr %q", name, s, stdout.String(), stderr.String())
			}
		})
	}
}

func TestUploadsFlagRecordsUploads(t *testing.T) {
	dir := t.TempDir()
	statePath, uploadsPath := filepath.Join(dir, "state.json"), filepath.Join(dir, "uploads.jsonl")
	os.WriteFile(statePath, []byte(`{"token":"t","apps":[{"name":"a","guid":"g","files":{"seeded":"s"}}]}`), 0o644)
	stdinRead, stdinWrite := io.Pipe()
	stdoutRead, stdoutWrite := io.Pipe()
	var stderr strings.Builder
	status := make(chan int, 1)
	go func() {
		status <- run([]string{"-state", statePath, "-uploads", uploadsPath}, stdinRead, stdoutWrite, &stderr)
		stdoutWrite.Close()
	}()
	line, err := bufio.NewReader(stdoutRead).ReadString('\n')
	var ready Ready
	if err != nil || json.Unmarshal([]byte(line), &ready) != nil {
		t.Fatalf("ready line %q: %v (%s)", line, err, stderr.String())
	}
	defer func() {
		stdinWrite.Close()
		<-status
	}()

	res, err := http.Get(ready.PlainURL + "/_sandbox/apps/a")
	if err != nil {
		t.Fatal(err)
	}
	var app struct{ AgentRoute string }
	json.NewDecoder(res.Body).Decode(&app)
	res.Body.Close()
	var body bytes.Buffer
	mw := multipart.NewWriter(&body)
	w, _ := mw.CreateFormFile("file", "x.txt")
	io.WriteString(w, "x")
	mw.WriteField("expand", "false")
	mw.Close()
	req, _ := http.NewRequest("PUT", "http://"+app.AgentRoute+"/VKOAGENT/v1/files/d/", &body)
	req.Header.Set("Authorization", "t")
	req.Header.Set("Content-Type", mw.FormDataContentType())
	if res, err = http.DefaultClient.Do(req); err != nil || res.StatusCode != 200 {
		t.Fatalf("upload: %v %v", res, err)
	}
	res.Body.Close()

	var rec struct {
		App        string
		RemotePath string
		Status     int
	}
	if data, err := os.ReadFile(uploadsPath); err != nil || json.Unmarshal(data, &rec) != nil ||
		rec.App != "g" || rec.RemotePath != "d/" || rec.Status != 200 {
		t.Errorf("uploads file: %s %v", data, err)
	}
	res, err = http.Get(ready.PlainURL + "/_sandbox/apps/a/files")
	if err != nil {
		t.Fatal(err)
	}
	var entries []struct{ Path string }
	json.NewDecoder(res.Body).Decode(&entries)
	res.Body.Close()
	if len(entries) != 3 || entries[0].Path != "d" || entries[1].Path != "d/x.txt" || entries[2].Path != "seeded" {
		t.Errorf("tree: %+v", entries)
	}
}

// The tunnel record is written when the tunnel has ended, so a client that saw the end
// may still have to wait for it; the file must also be whole once run returns.
func TestTunnelsFlagRecordsTunnelsAndStatsCountThem(t *testing.T) {
	dir := t.TempDir()
	statePath, tunnelsPath, statsPath := filepath.Join(dir, "state.json"), filepath.Join(dir, "tunnels.jsonl"),
		filepath.Join(dir, "stats.json")
	os.WriteFile(statePath, []byte(`{"token":"t","apps":[{"name":"a","guid":"g"}]}`), 0o644)
	stdinRead, stdinWrite := io.Pipe()
	stdoutRead, stdoutWrite := io.Pipe()
	var stderr strings.Builder
	status := make(chan int, 1)
	go func() {
		status <- run([]string{"-state", statePath, "-tunnels", tunnelsPath, "-stats", statsPath},
			stdinRead, stdoutWrite, &stderr)
		stdoutWrite.Close()
	}()
	line, err := bufio.NewReader(stdoutRead).ReadString('\n')
	var ready Ready
	if err != nil || json.Unmarshal([]byte(line), &ready) != nil {
		t.Fatalf("ready line %q: %v (%s)", line, err, stderr.String())
	}
	res, err := http.Get(ready.PlainURL + "/_sandbox/apps/a")
	if err != nil {
		t.Fatal(err)
	}
	var app struct{ AgentRoute string }
	json.NewDecoder(res.Body).Decode(&app)
	res.Body.Close()

	ws, _, err := websocket.DefaultDialer.Dial("ws://"+app.AgentRoute+"/nimbara-tunnel/sink",
		http.Header{"Authorization": {"t"}, "Origin": {"http://localhost/"}})
	if err != nil {
		t.Fatal(err)
	}
	ws.WriteMessage(websocket.TextMessage, []byte("abc"))
	ws.WriteMessage(websocket.CloseMessage, websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""))
	if _, _, err := ws.ReadMessage(); !websocket.IsCloseError(err, websocket.CloseNormalClosure) {
		t.Errorf("answer to the close: %v", err)
	}
	ws.Close()
	stdinWrite.Close()
	if s := <-status; s != 0 {
		t.Fatalf("status %d: %s", s, stderr.String())
	}

	var rec struct {
		App, ID, Ended string
		ToService      int64
		CloseCode      int
	}
	if data, err := os.ReadFile(tunnelsPath); err != nil || json.Unmarshal(data, &rec) != nil ||
		rec.App != "g" || rec.ID != "sink" || rec.ToService != 3 || rec.CloseCode != 1000 || rec.Ended != "client-close" {
		t.Errorf("tunnels file: %s %v", data, err)
	}
	var stats struct{ TunnelsOpen, TunnelsMaxOpen, TunnelsTotal int }
	if data, err := os.ReadFile(statsPath); err != nil || json.Unmarshal(data, &stats) != nil ||
		stats.TunnelsOpen != 0 || stats.TunnelsMaxOpen != 1 || stats.TunnelsTotal != 1 {
		t.Errorf("stats file: %s %v", data, err)
	}
}
