// Package jsonl holds the JSON file handling that the sandbox's peers share: record files
// of one JSON object per line, and strictly read input files.
package jsonl

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"sync"
)

// Writer appends one JSON line per value to a file; several goroutines may write at once.
// A nil *Writer writes nothing.
type Writer struct {
	mu sync.Mutex
	f  *os.File
}

// Open opens path for appending, creating it when missing.
func Open(path string) (*Writer, error) {
	f, err := os.OpenFile(path, os.O_WRONLY|os.O_APPEND|os.O_CREATE, 0o644)
	if err != nil {
		return nil, err
	}
	return &Writer{f: f}, nil
}

// Write writes v as one whole line with a single unbuffered write, so that a reader never
// sees part of a line. Texts stay as given ("<app>", not "\u003capp\u003e").
func (w *Writer) Write(v interface{}) error {
	if w == nil {
		return nil
	}
	var line bytes.Buffer
	enc := json.NewEncoder(&line)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil { // Encode ends the line
		return err
	}
	w.mu.Lock()
	defer w.mu.Unlock()
	_, err := w.f.Write(line.Bytes())
	return err
}

// Close closes the file.
func (w *Writer) Close() error {
	if w == nil {
		return nil
	}
	w.mu.Lock()
	defer w.mu.Unlock()
	return w.f.Close()
}

// LoadStrict decodes the JSON file at path into v. Unknown members are an error, so that a
// misspelt key in a test's input does not silently change what it sets up. A decoding
// error is reported as "<what> <path>: <error>"; an error opening the file as it is.
func LoadStrict(path, what string, v interface{}) error {
	f, err := os.Open(path)
	if err != nil {
		return err
	}
	defer f.Close()
	dec := json.NewDecoder(f)
	dec.DisallowUnknownFields()
	if err := dec.Decode(v); err != nil {
		return fmt.Errorf("%s %s: %v", what, path, err)
	}
	return nil
}
