package platform

import (
	"encoding/base64"
	"encoding/hex"
	"net/http"
	"strings"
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
	// A body larger than RecordBodyLimit is recorded by its length and SHA-256 (in hex)
	// alone, with Body and BodyBase64 empty; BodyError tells why it ended before its
	// announced end, when it did. The three are left out for a body that is kept.
	BodyLength int64  `json:"bodyLength,omitempty"`
	BodySha256 string `json:"bodySha256,omitempty"`
	BodyError  string `json:"bodyError,omitempty"`
}

func newRecordedRequest(listener, app string, req *http.Request, body []byte) RecordedRequest {
	r := recordedHead(listener, app, req)
	if utf8.Valid(body) {
		r.Body = string(body)
	} else {
		r.BodyBase64 = base64.StdEncoding.EncodeToString(body)
	}
	return r
}

// newDigestedRequest records a request whose body was too large to keep, after the body
// was read to its end.
func newDigestedRequest(listener, app string, req *http.Request, body *digestReader) RecordedRequest {
	r := recordedHead(listener, app, req)
	r.BodyLength, r.BodySha256 = body.n, hex.EncodeToString(body.h.Sum(nil))
	if body.err != nil {
		r.BodyError = body.err.Error()
	}
	return r
}

func recordedHead(listener, app string, req *http.Request) RecordedRequest {
	rawPath := req.RequestURI
	if i := strings.IndexByte(rawPath, '?'); i >= 0 {
		rawPath = rawPath[:i]
	}
	return RecordedRequest{Listener: listener, App: app, Method: req.Method, Path: req.URL.Path,
		RawPath: rawPath, Query: req.URL.RawQuery, Host: req.Host, Headers: req.Header}
}
