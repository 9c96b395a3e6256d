package jsonl

import (
	"os"
	"path/filepath"
	"sync"
	"testing"
)

// A reader polling the file while lines are written sees only whole lines: the lines are
// long enough to cross pages, where a concurrent read can stop inside a write.
func TestReadersNeverSeeHalfALine(t *testing.T) {
	path := filepath.Join(t.TempDir(), "r.jsonl")
	w, err := Open(path)
	if err != nil {
		t.Fatal(err)
	}
	defer w.Close()
	type line struct {
		N    int
		Fill string
	}
	fill := string(make([]byte, 6000))
	const n = 300
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		for i := 0; i < n; i++ {
			if err := w.Write(line{i, fill}); err != nil {
				t.Error(err)
				return
			}
		}
	}()
	for seen := 0; seen < n; {
		got, err := Decode[line](path)
		if err != nil {
			t.Fatal(err)
		}
		for i, l := range got {
			if l.N != i || l.Fill != fill {
				t.Fatalf("line %d read as %d (%d bytes of fill)", i, l.N, len(l.Fill))
			}
		}
		seen = len(got)
	}
	wg.Wait()
}

func TestLinesOfAMissingFileAndAnUnendedLine(t *testing.T) {
	dir := t.TempDir()
	if lines, err := Lines(filepath.Join(dir, "none")); lines != nil || err != nil {
		t.Errorf("missing file: %q %v", lines, err)
	}
	path := filepath.Join(dir, "f")
	os.WriteFile(path, []byte("{\"a\":1}\n\n{\"b\""), 0o644)
	if lines, err := Lines(path); len(lines) != 2 || string(lines[0]) != `{"a":1}` || len(lines[1]) != 0 || err != nil {
		t.Errorf("lines: %q %v", lines, err)
	}
}

// A record opened again goes on after its earlier lines, texts as given; a nil record
// takes values without a file.
func TestRecorderAppendsAndANilOneRecordsNothing(t *testing.T) {
	type event struct {
		Name string `json:"name"`
	}
	path := filepath.Join(t.TempDir(), "events.jsonl")
	for _, name := range []string{"<app>", "b&c"} {
		r, err := OpenRecorder[event](path)
		if err != nil {
			t.Fatal(err)
		}
		if err := r.Record(event{name}); err != nil {
			t.Fatal(err)
		}
		if err := r.Close(); err != nil {
			t.Fatal(err)
		}
	}
	lines, err := Lines(path)
	if err != nil || len(lines) != 2 || string(lines[0]) != `{"name":"<app>"}` ||
		string(lines[1]) != `{"name":"b&c"}` {
		t.Errorf("lines: %q %v", lines, err)
	}

	var none *Recorder[event]
	if err := none.Record(event{"x"}); err != nil {
		t.Error(err)
	}
	if err := none.Close(); err != nil {
		t.Error(err)
	}
}
