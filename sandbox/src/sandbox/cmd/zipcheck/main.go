// Command zipcheck is Go's side of the tests of the plug-in's ZIP archives: it reads them
// with archive/zip, a reader that is not ours, and writes archives of Go's making.
//
//	zipcheck [-hashlimit N] read <archive>   prints the archive as JSON (Archive below);
//	                                         entries larger than N bytes get no SHA-256
//	zipcheck summary <archive>               prints a short form for archives of many
//	                                         entries (Summary below)
//	zipcheck write <archive>                 writes an archive with Go's zip.Writer
//	zipcheck seeds <dir>                     writes small archives for the fuzzer to start
//	                                         from: go.zip, go_empty.zip, zip64.zip (ZIP64
//	                                         records throughout) and prefixed.zip (data
//	                                         before the archive); each is read back first
//	zipcheck serve                           reads archives and upload forms sent on its
//	                                         standard input, one after the other, for the
//	                                         fuzz targets (see serve.go)
//
// read exits 0 whenever it could print its JSON, an archive that archive/zip refuses
// included (the error field says why).
package main

import (
	"archive/zip"
	"bytes"
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"hash/crc32"
	"io"
	"io/fs"
	"os"
	"path/filepath"
	"time"
)

// Entry is one entry as archive/zip sees it, in the order of the central directory.
type Entry struct {
	Name           string `json:"name"`
	NameHex        string `json:"nameHex"` // the name's bytes: JSON cannot carry invalid UTF-8
	Method         uint16 `json:"method"`
	Flags          uint16 `json:"flags"`
	CreatorVersion uint16 `json:"creatorVersion"`
	ReaderVersion  uint16 `json:"readerVersion"`
	Modified       string `json:"modified"` // FileHeader.Modified in UTC, RFC 3339
	ModifiedUnix   int64  `json:"modifiedUnix"`
	MsDosModified  string `json:"msdosModified"` // the MS-DOS fields as they are, no zone
	Mode           string `json:"mode"`          // FileInfo().Mode().String()
	ExternalAttrs  uint32 `json:"externalAttrs"`
	Size           uint64 `json:"size"`
	CompressedSize uint64 `json:"compressedSize"`
	CRC32          uint32 `json:"crc32"`
	// Whether reading the data through archive/zip succeeded: it checks size and CRC-32.
	DataOK    bool   `json:"dataOk"`
	DataError string `json:"dataError,omitempty"`
	SHA256    string `json:"sha256,omitempty"`
	// What a reader that walks the local headers one after the other would find amiss:
	// a local header that does not follow the previous entry's data, or that disagrees
	// with the central directory (name, flags, method, time, CRC-32, sizes).
	LocalError string `json:"localError,omitempty"`
}

// Archive is what read prints.
type Archive struct {
	Error   string  `json:"error,omitempty"`
	Zip64   bool    `json:"zip64"` // the end record is preceded by a ZIP64 locator
	Entries []Entry `json:"entries"`
}

// Summary is what summary prints: the same checks as read, folded.
type Summary struct {
	Error    string   `json:"error,omitempty"`
	Zip64    bool     `json:"zip64"`
	Count    int      `json:"count"`
	Problems []string `json:"problems"` // the first entries that read or local checks fault
	Names    string   `json:"names"`    // SHA-256 of the names, each followed by "\n"
	Data     string   `json:"data"`     // SHA-256 of all entries' data, one after the other
}

func main() {
	hashLimit := flag.Int64("hashlimit", -1, "entries larger than this get no SHA-256 (-1: none)")
	flag.Usage = func() {
		fmt.Fprintln(os.Stderr, "usage: zipcheck [-hashlimit N] read <archive> | summary <archive> | write <archive> | seeds <dir> | serve")
	}
	flag.Parse()
	if flag.NArg() == 1 && flag.Arg(0) == "serve" {
		if err := serve(os.Stdin, os.Stdout); err != nil {
			fmt.Fprintln(os.Stderr, "zipcheck serve:", err)
			os.Exit(1)
		}
		return
	}
	if flag.NArg() != 2 {
		flag.Usage()
		os.Exit(2)
	}
	var err error
	switch flag.Arg(0) {
	case "read":
		err = json.NewEncoder(os.Stdout).Encode(read(flag.Arg(1), *hashLimit))
	case "summary":
		err = json.NewEncoder(os.Stdout).Encode(summarize(flag.Arg(1)))
	case "write":
		err = os.WriteFile(flag.Arg(1), goArchive(), 0o644)
	case "seeds":
		err = seeds(flag.Arg(1))
	default:
		flag.Usage()
		os.Exit(2)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "zipcheck:", err)
		os.Exit(1)
	}
}

func read(path string, hashLimit int64) Archive {
	out := Archive{Entries: []Entry{}}
	r, err := zip.OpenReader(path)
	if err != nil {
		out.Error = err.Error()
		return out
	}
	defer r.Close()
	file, err := os.Open(path)
	if err != nil {
		out.Error = err.Error()
		return out
	}
	defer file.Close()
	out.Zip64 = hasZip64Locator(file)

	var next int64 // where the next local header should start
	for _, f := range r.File {
		e := Entry{
			Name:           f.Name,
			NameHex:        hex.EncodeToString([]byte(f.Name)),
			Method:         f.Method,
			Flags:          f.Flags,
			CreatorVersion: f.CreatorVersion,
			ReaderVersion:  f.ReaderVersion,
			Modified:       f.Modified.UTC().Format(time.RFC3339),
			ModifiedUnix:   f.Modified.Unix(),
			MsDosModified:  f.ModTime().Format("2006-01-02T15:04:05"),
			Mode:           f.FileInfo().Mode().String(),
			ExternalAttrs:  f.ExternalAttrs,
			Size:           f.UncompressedSize64,
			CompressedSize: f.CompressedSize64,
			CRC32:          f.CRC32,
		}
		sum, err := readData(f, hashLimit)
		e.DataOK = err == nil
		if err != nil {
			e.DataError = err.Error()
		}
		e.SHA256 = sum
		if err := checkLocal(file, &next, f); err != nil {
			e.LocalError = err.Error()
		}
		out.Entries = append(out.Entries, e)
	}
	return out
}

func summarize(path string) Summary {
	out := Summary{Problems: []string{}}
	r, err := zip.OpenReader(path)
	if err != nil {
		out.Error = err.Error()
		return out
	}
	defer r.Close()
	file, err := os.Open(path)
	if err != nil {
		out.Error = err.Error()
		return out
	}
	defer file.Close()
	out.Zip64 = hasZip64Locator(file)
	out.Count = len(r.File)
	names, data := sha256.New(), sha256.New()
	problem := func(f *zip.File, err error) {
		if len(out.Problems) < 10 {
			out.Problems = append(out.Problems, f.Name+": "+err.Error())
		}
	}
	var next int64
	for _, f := range r.File {
		io.WriteString(names, f.Name+"\n")
		rc, err := f.Open()
		if err == nil {
			_, err = io.Copy(data, rc)
			rc.Close()
		}
		if err != nil {
			problem(f, err)
		}
		if err := checkLocal(file, &next, f); err != nil {
			problem(f, err)
		}
	}
	out.Names = hex.EncodeToString(names.Sum(nil))
	out.Data = hex.EncodeToString(data.Sum(nil))
	return out
}

// readData reads the entry through archive/zip to its end, which verifies its size and
// CRC-32, and returns the SHA-256 of its data (empty above hashLimit).
func readData(f *zip.File, hashLimit int64) (string, error) {
	rc, err := f.Open()
	if err != nil {
		return "", err
	}
	defer rc.Close()
	if hashLimit >= 0 && f.UncompressedSize64 > uint64(hashLimit) {
		_, err = io.Copy(io.Discard, rc)
		return "", err
	}
	h := sha256.New()
	if _, err := io.Copy(h, rc); err != nil {
		return "", err
	}
	return hex.EncodeToString(h.Sum(nil)), nil
}

// checkLocal reads the local header at *next as a streaming reader would, checks it
// against the central directory's view f, and moves *next past the entry's data.
func checkLocal(file io.ReaderAt, next *int64, f *zip.File) error {
	at := *next
	var h [30]byte
	if _, err := file.ReadAt(h[:], at); err != nil {
		return fmt.Errorf("no local header at %d: %w", at, err)
	}
	le := binary.LittleEndian
	if le.Uint32(h[0:]) != 0x04034b50 {
		return fmt.Errorf("no local header signature at %d", at)
	}
	flags, method := le.Uint16(h[6:]), le.Uint16(h[8:])
	dosTime, dosDate := le.Uint16(h[10:]), le.Uint16(h[12:])
	crc := le.Uint32(h[14:])
	csize, usize := uint64(le.Uint32(h[18:])), uint64(le.Uint32(h[22:]))
	nameLen, extraLen := int64(le.Uint16(h[26:])), int64(le.Uint16(h[28:]))
	rest := make([]byte, nameLen+extraLen)
	if _, err := file.ReadAt(rest, at+30); err != nil {
		return fmt.Errorf("local header at %d cut short: %w", at, err)
	}
	if string(rest[:nameLen]) != f.Name {
		return fmt.Errorf("local name %q, central name %q", rest[:nameLen], f.Name)
	}
	if flags != f.Flags || method != f.Method {
		return fmt.Errorf("local flags/method %#x/%d, central %#x/%d", flags, method, f.Flags, f.Method)
	}
	if dosTime != f.ModifiedTime || dosDate != f.ModifiedDate {
		return fmt.Errorf("local MS-DOS time %#x %#x, central %#x %#x", dosDate, dosTime, f.ModifiedDate, f.ModifiedTime)
	}
	var localTime, centralTime []byte
	extra := rest[nameLen:]
	for len(extra) >= 4 {
		id, size := le.Uint16(extra), int(le.Uint16(extra[2:]))
		if size > len(extra)-4 {
			return fmt.Errorf("local extra field %#x runs past its end", id)
		}
		field := extra[4 : 4+size]
		switch id {
		case 0x0001:
			if usize == 0xFFFFFFFF {
				if len(field) < 8 {
					return errors.New("local ZIP64 field without the size")
				}
				usize, field = le.Uint64(field), field[8:]
			}
			if csize == 0xFFFFFFFF {
				if len(field) < 8 {
					return errors.New("local ZIP64 field without the compressed size")
				}
				csize = le.Uint64(field)
			}
		case 0x5455:
			localTime = field
		}
		extra = extra[4+size:]
	}
	for extra := f.Extra; len(extra) >= 4; {
		id, size := le.Uint16(extra), int(le.Uint16(extra[2:]))
		if size > len(extra)-4 {
			break
		}
		if id == 0x5455 {
			centralTime = extra[4 : 4+size]
		}
		extra = extra[4+size:]
	}
	if len(centralTime) >= 5 && (len(localTime) < 5 || !bytes.Equal(localTime[:5], centralTime[:5])) {
		return fmt.Errorf("local extended timestamp %x, central %x", localTime, centralTime)
	}
	dataAt := at + 30 + nameLen + extraLen
	if offset, err := f.DataOffset(); err != nil || offset != dataAt {
		return fmt.Errorf("the central directory puts the data at %d, the local headers at %d", offset, dataAt)
	}
	end := dataAt + int64(f.CompressedSize64)
	if flags&0x8 == 0 {
		if crc != f.CRC32 || csize != f.CompressedSize64 || usize != f.UncompressedSize64 {
			return fmt.Errorf("local CRC-32 %#x and sizes %d/%d, central %#x and %d/%d",
				crc, csize, usize, f.CRC32, f.CompressedSize64, f.UncompressedSize64)
		}
	} else { // a data descriptor follows the data
		var sig [4]byte
		if _, err := file.ReadAt(sig[:], end); err != nil {
			return fmt.Errorf("no data descriptor at %d", end)
		}
		if le.Uint32(sig[:]) == 0x08074b50 {
			end += 4
		}
		end += 4 + 8
		if f.CompressedSize64 >= 0xFFFFFFFF || f.UncompressedSize64 >= 0xFFFFFFFF {
			end += 8
		}
	}
	*next = end
	return nil
}

// hasZip64Locator finds the end record as archive/zip does (the last one whose comment
// fits) and tells whether a ZIP64 locator precedes it.
func hasZip64Locator(file *os.File) bool {
	info, err := file.Stat()
	if err != nil {
		return false
	}
	n := info.Size()
	if n > 22+65535 {
		n = 22 + 65535
	}
	tail := make([]byte, n)
	if _, err := file.ReadAt(tail, info.Size()-n); err != nil {
		return false
	}
	for i := len(tail) - 22; i >= 0; i-- {
		if binary.LittleEndian.Uint32(tail[i:]) == 0x06054b50 &&
			i+22+int(binary.LittleEndian.Uint16(tail[i+20:])) <= len(tail) {
			at := info.Size() - n + int64(i) - 20
			var sig [4]byte
			if at < 0 {
				return false
			}
			if _, err := file.ReadAt(sig[:], at); err != nil {
				return false
			}
			return binary.LittleEndian.Uint32(sig[:]) == 0x07064b50
		}
	}
	return false
}

var when = time.Date(2024, time.March, 9, 10, 11, 12, 0, time.UTC)

// goArchive is an archive as Go writes it: a directory, a deflated file and a stored one
// (both with data descriptors), a stored file without one, and a comment.
func goArchive() []byte {
	var buf bytes.Buffer
	w := zip.NewWriter(&buf)
	must(w.SetComment("written by Go's archive/zip"))
	dir := &zip.FileHeader{Name: "docs/", Modified: when}
	dir.SetMode(fs.ModeDir | 0o755)
	_, err := w.CreateHeader(dir)
	must(err)
	readme := &zip.FileHeader{Name: "docs/readme.txt", Method: zip.Deflate, Modified: when}
	fw, err := w.CreateHeader(readme)
	must(err)
	_, err = fw.Write(bytes.Repeat([]byte("All work and no play. "), 40))
	must(err)
	stored := &zip.FileHeader{Name: "stored.txt", Method: zip.Store, Modified: when}
	fw, err = w.CreateHeader(stored)
	must(err)
	_, err = fw.Write([]byte("stored with a data descriptor\n"))
	must(err)
	data := []byte("stored with its sizes up front\n")
	raw := &zip.FileHeader{Name: "raw.bin", Method: zip.Store, Modified: when,
		CRC32: crc32.ChecksumIEEE(data), CompressedSize64: uint64(len(data)),
		UncompressedSize64: uint64(len(data))}
	fw, err = w.CreateRaw(raw)
	must(err)
	_, err = fw.Write(data)
	must(err)
	must(w.Close())
	return buf.Bytes()
}

func goEmptyArchive() []byte {
	var buf bytes.Buffer
	must(zip.NewWriter(&buf).Close())
	return buf.Bytes()
}

// zip64Archive is a small archive with ZIP64 records wherever they can be: a file whose
// local and central sizes and central offset are in ZIP64 fields, a directory entry
// (no trailing slash) whose offset is, and ZIP64 end records.
func zip64Archive() []byte {
	le := binary.LittleEndian
	var out bytes.Buffer
	put := func(v ...any) {
		for _, x := range v {
			must(binary.Write(&out, le, x))
		}
	}
	type entry struct {
		name   string
		data   []byte
		attrs  uint32
		offset uint64
	}
	entries := []entry{
		{name: "a.txt", data: []byte("hello, ZIP64\n"), attrs: 0o100644 << 16},
		{name: "dir", attrs: 0o040755<<16 | 0x10},
	}
	dosDate, dosTime := uint16((2024-1980)<<9|3<<5|9), uint16(10<<11|11<<5|6)
	for i := range entries {
		e := &entries[i]
		e.offset = uint64(out.Len())
		if e.data != nil {
			put(uint32(0x04034b50), uint16(45), uint16(0), uint16(0), dosTime, dosDate,
				crc32.ChecksumIEEE(e.data), uint32(0xFFFFFFFF), uint32(0xFFFFFFFF),
				uint16(len(e.name)), uint16(20))
			out.WriteString(e.name)
			put(uint16(1), uint16(16), uint64(len(e.data)), uint64(len(e.data)))
			out.Write(e.data)
		} else {
			put(uint32(0x04034b50), uint16(20), uint16(0), uint16(0), dosTime, dosDate,
				uint32(0), uint32(0), uint32(0), uint16(len(e.name)), uint16(0))
			out.WriteString(e.name)
		}
	}
	start := uint64(out.Len())
	for _, e := range entries {
		size32, extra := uint32(0), []uint64{e.offset}
		if e.data != nil {
			size32, extra = 0xFFFFFFFF, []uint64{uint64(len(e.data)), uint64(len(e.data)), e.offset}
		}
		put(uint32(0x02014b50), uint16(3<<8|45), uint16(45), uint16(0), uint16(0), dosTime, dosDate,
			crc32.ChecksumIEEE(e.data), size32, size32, uint16(len(e.name)),
			uint16(4+8*len(extra)), uint16(0), uint16(0), uint16(0), e.attrs, uint32(0xFFFFFFFF))
		out.WriteString(e.name)
		put(uint16(1), uint16(8*len(extra)), extra)
	}
	end64 := uint64(out.Len())
	count := uint64(len(entries))
	put(uint32(0x06064b50), uint64(44), uint16(3<<8|45), uint16(45), uint32(0), uint32(0),
		count, count, end64-start, start)
	put(uint32(0x07064b50), uint32(0), end64, uint32(1))
	put(uint32(0x06054b50), uint16(0), uint16(0), uint16(0xFFFF), uint16(0xFFFF),
		uint32(0xFFFFFFFF), uint32(0xFFFFFFFF), uint16(0))
	return out.Bytes()
}

func seeds(dir string) error {
	prefixed := append([]byte("#!/bin/sh\necho a self-extracting archive\nexit 0\n"), goArchive()...)
	for name, data := range map[string][]byte{
		"go.zip":       goArchive(),
		"go_empty.zip": goEmptyArchive(),
		"zip64.zip":    zip64Archive(),
		"prefixed.zip": prefixed,
	} {
		path := filepath.Join(dir, name)
		if err := os.WriteFile(path, data, 0o644); err != nil {
			return err
		}
		got := read(path, -1)
		if got.Error != "" {
			return fmt.Errorf("%s: %s", name, got.Error)
		}
		for _, e := range got.Entries {
			// A streaming reader cannot find the first entry after a prefix.
			if !e.DataOK || (e.LocalError != "" && name != "prefixed.zip") {
				return fmt.Errorf("%s: %s: %s%s", name, e.Name, e.DataError, e.LocalError)
			}
		}
	}
	return nil
}

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "zipcheck:", err)
		os.Exit(1)
	}
}
