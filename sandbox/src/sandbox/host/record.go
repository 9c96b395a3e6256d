package host

import "sandbox/jsonl"

// Recorder appends one JSON line {"method": ..., "args": ...} per RPC call to a file.
// A nil *Recorder records nothing.
type Recorder jsonl.Writer

// OpenRecorder opens path for appending, creating it when missing.
func OpenRecorder(path string) (*Recorder, error) {
	w, err := jsonl.Open(path)
	return (*Recorder)(w), err
}

type recordedCall struct {
	Method string      `json:"method"`
	Args   interface{} `json:"args"`
}

// Record writes the call as one whole line, unbuffered, so that a reader sees every call
// that was answered before the plug-in went on.
func (r *Recorder) Record(method string, args interface{}) error {
	return (*jsonl.Writer)(r).Write(recordedCall{Method: method, Args: args})
}

// Close closes the file.
func (r *Recorder) Close() error {
	return (*jsonl.Writer)(r).Close()
}
