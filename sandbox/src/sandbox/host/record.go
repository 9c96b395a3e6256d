package host

import (
	"bytes"
	"encoding/json"
	"os"
	"sync"
)

// Recorder appends one JSON line {"method": ..., "args": ...} per RPC call to a file.
// A nil *Recorder records nothing.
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

type recordedCall struct {
	Method string      `json:"method"`
	Args   interface{} `json:"args"`
}

// Record writes the call as one whole line, unbuffered, so that a reader sees every call
// that was answered before the plug-in went on.
func (r *Recorder) Record(method string, args interface{}) error {
	if r == nil {
		return nil
	}
	// Texts stay as sent ("<app>", not "\u003capp\u003e"); Encode ends the line.
	var line bytes.Buffer
	enc := json.NewEncoder(&line)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(recordedCall{Method: method, Args: args}); err != nil {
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
