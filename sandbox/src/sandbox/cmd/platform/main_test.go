package main

import (
	"bufio"
	"encoding/json"
	"io"
	"net/http"
	"os"
	"path/filepath"
	"strings"
	"testing"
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
		var stdout, stderr strings.Builder
		if s := run(args, strings.NewReader(""), &stdout, &stderr); s == 0 || stdout.Len() != 0 || stderr.Len() == 0 {
			t.Errorf("%s: status %d, stdout %q, stderr %q", name, s, stdout.String(), stderr.String())
		}
	}
}
