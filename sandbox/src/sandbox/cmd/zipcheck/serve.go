package main

// serve: one long-running zipcheck for the fuzz targets, which ask it thousands of times a
// second to read what the plug-in wrote; starting a process per question would cost more
// than the question.
//
// Requests come on standard input, replies go to standard output, one reply per request,
// until standard input ends. Integers are little-endian.
//
//	request:  kind (1 byte) + length (uint32) + payload
//	  'Z' payload: a ZIP archive
//	  'F' payload: the Content-Type (uint32 length + bytes), then the body
//	reply:    length (uint32) + payload, a sequence of
//	  str: uint32 length + bytes
//	  num: uint64
//
// 'Z' reply (archive/zip's view; see archiveReply):
//
//	str error of zip.NewReader ("" when it read the archive), num entries, then per entry:
//	str name, num flags, method, creator version, external attributes, Mode(),
//	MS-DOS date, MS-DOS time, Modified.Unix() (two's complement), extended timestamp
//	present (0/1), its value, uncompressed size, compressed size, name is UTF-8 (0/1),
//	str error of reading the data (which checks size and CRC-32), str what a streaming
//	reader finds amiss in the local header (checkLocal), str the data
//
// 'F' reply (the form read as the agent reads it; see formReply):
//
//	str error (of the Content-Type, the reader or a part; "" when the form read to its
//	end), str boundary, num parts, then per part: str FormName(), num has a filename
//	(0/1), str filename (Content-Disposition's parameter as mime.ParseMediaType gives
//	it), str content
//
// A request of another kind ends serve with an error.

import (
	"archive/zip"
	"bufio"
	"bytes"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"mime"
	"net/http"
	"unicode/utf8"
)

type replyWriter struct{ buf bytes.Buffer }

func (w *replyWriter) num(v uint64) {
	var b [8]byte
	binary.LittleEndian.PutUint64(b[:], v)
	w.buf.Write(b[:])
}

func (w *replyWriter) flag(v bool) {
	if v {
		w.num(1)
	} else {
		w.num(0)
	}
}

func (w *replyWriter) str(s []byte) {
	var b [4]byte
	binary.LittleEndian.PutUint32(b[:], uint32(len(s)))
	w.buf.Write(b[:])
	w.buf.Write(s)
}

func errText(err error) []byte {
	if err == nil {
		return nil
	}
	return []byte(err.Error())
}

func serve(in io.Reader, out io.Writer) error {
	r := bufio.NewReaderSize(in, 1<<20)
	w := bufio.NewWriterSize(out, 1<<20)
	for {
		var head [5]byte
		if _, err := io.ReadFull(r, head[:]); err != nil {
			if err == io.EOF {
				return nil
			}
			return fmt.Errorf("request cut short: %w", err)
		}
		payload := make([]byte, binary.LittleEndian.Uint32(head[1:]))
		if _, err := io.ReadFull(r, payload); err != nil {
			return fmt.Errorf("request cut short: %w", err)
		}
		var reply *replyWriter
		switch head[0] {
		case 'Z':
			reply = archiveReply(payload)
		case 'F':
			if len(payload) < 4 || uint64(binary.LittleEndian.Uint32(payload))+4 > uint64(len(payload)) {
				return errors.New("form request without its Content-Type")
			}
			n := binary.LittleEndian.Uint32(payload) + 4
			reply = formReply(string(payload[4:n]), payload[n:])
		default:
			return fmt.Errorf("unknown request kind %q", head[0])
		}
		var size [4]byte
		binary.LittleEndian.PutUint32(size[:], uint32(reply.buf.Len()))
		w.Write(size[:])
		w.Write(reply.buf.Bytes())
		if err := w.Flush(); err != nil {
			return err
		}
	}
}

// extendedTime is the modification time of the extended timestamp in extra, when it has
// one (flag bit 0), as archive/zip reads it.
func extendedTime(extra []byte) (uint32, bool) {
	le := binary.LittleEndian
	for len(extra) >= 4 {
		id, size := le.Uint16(extra), int(le.Uint16(extra[2:]))
		if size > len(extra)-4 {
			break
		}
		field := extra[4 : 4+size]
		if id == 0x5455 && len(field) >= 5 && field[0]&1 != 0 {
			return le.Uint32(field[1:]), true
		}
		extra = extra[4+size:]
	}
	return 0, false
}

func archiveReply(archive []byte) *replyWriter {
	reply := &replyWriter{}
	zr, err := zip.NewReader(bytes.NewReader(archive), int64(len(archive)))
	reply.str(errText(err))
	if err != nil {
		reply.num(0)
		return reply
	}
	file := bytes.NewReader(archive)
	reply.num(uint64(len(zr.File)))
	var next int64
	for _, f := range zr.File {
		reply.str([]byte(f.Name))
		for _, v := range []uint64{uint64(f.Flags), uint64(f.Method), uint64(f.CreatorVersion),
			uint64(f.ExternalAttrs), uint64(f.Mode()), uint64(f.ModifiedDate), uint64(f.ModifiedTime),
			uint64(f.Modified.Unix())} {
			reply.num(v)
		}
		ext, hasExt := extendedTime(f.Extra)
		reply.flag(hasExt)
		reply.num(uint64(ext))
		reply.num(f.UncompressedSize64)
		reply.num(f.CompressedSize64)
		reply.flag(utf8.ValidString(f.Name))
		var data []byte
		rc, err := f.Open()
		if err == nil {
			data, err = io.ReadAll(rc)
			rc.Close()
		}
		reply.str(errText(err))
		reply.str(errText(checkLocal(file, &next, f)))
		reply.str(data)
	}
	return reply
}

// formReply reads body as the agent reads an upload (the sandbox's readForm): the media
// type and boundary from contentType, then http.Request.MultipartReader and NextPart, the
// filename from Content-Disposition through mime.ParseMediaType.
func formReply(contentType string, body []byte) *replyWriter {
	type part struct {
		name, filename, content []byte
		hasFilename             bool
	}
	var parts []part
	boundary, err := func() (string, error) {
		mediaType, params, err := mime.ParseMediaType(contentType)
		if err != nil || mediaType != "multipart/form-data" || params["boundary"] == "" {
			return "", fmt.Errorf("not multipart/form-data with a boundary: %q", contentType)
		}
		req, err := http.NewRequest(http.MethodPut, "http://agent/", bytes.NewReader(body))
		if err != nil {
			return "", err
		}
		req.Header.Set("Content-Type", contentType)
		reader, err := req.MultipartReader()
		if err != nil {
			return params["boundary"], err
		}
		for {
			p, err := reader.NextPart()
			if err == io.EOF {
				return params["boundary"], nil
			}
			if err != nil {
				return params["boundary"], err
			}
			got := part{name: []byte(p.FormName())}
			if _, dp, err := mime.ParseMediaType(p.Header.Get("Content-Disposition")); err == nil {
				var filename string
				filename, got.hasFilename = dp["filename"]
				got.filename = []byte(filename)
			}
			got.content, err = io.ReadAll(p)
			parts = append(parts, got)
			if err != nil {
				return params["boundary"], err
			}
		}
	}()
	reply := &replyWriter{}
	reply.str(errText(err))
	reply.str([]byte(boundary))
	reply.num(uint64(len(parts)))
	for _, p := range parts {
		reply.str(p.name)
		reply.flag(p.hasFilename)
		reply.str(p.filename)
		reply.str(p.content)
	}
	return reply
}
