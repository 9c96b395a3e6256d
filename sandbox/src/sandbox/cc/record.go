package cc

import (
	"bytes"
	"encoding/base64"
	"encoding/json"
	"net/http"
	"os"
	"strings"
	"sync"
	"unicode/utf8"
)

// RecordedRequest is one request as received, one JSON line of the record file.
type RecordedRequest struct {
	// Listener is the port it came in on: PlainListener, SecureListener or AgentListener.
	Listener string `json:"listener"`
	// App is the GUID of the application whose agent received the request; empty for the
	// Cloud Controller's ports.
	App     string              `json:"app,omitempty"`
	Method  string              `json:"method"`
	Path    string              `json:"path"`    // decoded
	RawPath string              `json:"rawPath"` // as sent, percent-encoding kept
	Query   string              `json:"query"`   // raw, as sent
	Host    string              `json:"host"`
	Headers map[string][]string `json:"headers"` // canonical names
	// Body is the body as text when it is valid UTF-8; otherwise BodyBase64 holds it.
	Body       string `json:"body"`
	BodyBase64 string `json:"bodyBase64,omitempty"`
}

func newRecordedRequest(listener, app string, req *http.Request, body []byte) RecordedRequest {
	rawPath := req.RequestURI
	if i := strings.IndexByte(rawPath, '?'); i >= 0 {
		rawPath = rawPath[:i]
	}
	r := RecordedRequest{Listener: listener, App: app, Method: req.Method, Path: req.URL.Path,
		RawPath: rawPath, Query: req.URL.RawQuery, Host: req.Host, Headers: req.Header}
	if utf8.Valid(body) {
		r.Body = string(body)
	} else {
		r.BodyBase64 = base64.StdEncoding.EncodeToString(body)
	}
	return r
}

// Recorder appends one JSON line per request to a file. A nil *Recorder records nothing.
type Recorder struct {
	mu sync.Mutex
	f  *os.File
}

// OpenRecorder opens path for appending, creating it when missing.
func OpenRecorder(path string) (*Recorder, error) {
	f, err := os.OpenFile(path, os.O_WRONLY|os.O_APPEND|os.O_CREATE, 0o644)
	if err != nil {
		return nil, err
	}
	return &Recorder{f: f}, nil
}

// Record writes the request as one whole line, before it is answered, so that a client
// that got its reply finds its request in the file.
func (r *Recorder) Record(req RecordedRequest) error {
	if r == nil {
		return nil
	}
	var line bytes.Buffer
	enc := json.NewEncoder(&line)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(req); err != nil {
		return err
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	_, err := r.f.Write(line.Bytes())
	return err
}

// Close closes the file.
func (r *Recorder) Close() error {
	if r == nil {
		return nil
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.f.Close()
}
