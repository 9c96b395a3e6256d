// Package jsonl holds the JSON file handling that the sandbox's peers share: record files
// of one JSON object per line, and strictly read input files.
package jsonl

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io/fs"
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
func (w *Writer) Write(v any) error {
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

// Recorder is the record of one kind of event (the requests a peer received, the uploads,
// the tunnels, the host's calls): a Writer that takes only values of that kind, one JSON
// line each. A nil *Recorder records nothing.
type Recorder[T any] Writer

// OpenRecorder opens path for appending, creating it when missing.
func OpenRecorder[T any](path string) (*Recorder[T], error) {
	w, err := Open(path)
	return (*Recorder[T])(w), err
}

// Record writes v as one whole line (see Writer.Write).
func (r *Recorder[T]) Record(v T) error {
	return (*Writer)(r).Write(v)
}

// Close closes the file.
func (r *Recorder[T]) Close() error {
	return (*Writer)(r).Close()
}

// Lines returns the complete lines of the file at path, each without its line end; a
// missing file has none. A write to a regular file is not atomic for a reader on another
// descriptor: one that reads while a line is being written can see its first part only.
// So a last line without its line end is left for the next read, and a reader that polls
// the file while the platform runs never decodes half a line.
func Lines(path string) ([][]byte, error) {
	data, err := os.ReadFile(path)
	if errors.Is(err, fs.ErrNotExist) {
		return nil, nil
	}
	if err != nil {
		return nil, err
	}
	var lines [][]byte
	for {
		end := bytes.IndexByte(data, '\n')
		if end < 0 {
			return lines, nil
		}
		lines = append(lines, data[:end])
		data = data[end+1:]
	}
}

// Decode decodes each complete line of the file at path (see Lines) as one T.
func Decode[T any](path string) ([]T, error) {
	lines, err := Lines(path)
	if err != nil {
		return nil, err
	}
	values := make([]T, 0, len(lines))
	for _, line := range lines {
		var v T
		if err := json.Unmarshal(line, &v); err != nil {
			return nil, fmt.Errorf("%s: line %q: %w", path, line, err)
		}
		values = append(values, v)
	}
	return values, nil
}

// LoadStrict decodes the JSON file at path into v. Unknown members are an error, so that a
// misspelt key in a test's input does not silently change what it sets up. A decoding
// error is reported as "<what> <path>: <error>"; an error opening the file as it is.
func LoadStrict(path, what string, v any) error {
	f, err := os.Open(path)
	if err != nil {
		return err
	}
	defer f.Close()
	dec := json.NewDecoder(f)
	dec.DisallowUnknownFields()
	if err := dec.Decode(v); err != nil {
		return fmt.Errorf("%s %s: %w", what, path, err)
	}
	return nil
}
