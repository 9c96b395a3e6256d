package platform

import (
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"strconv"
	"strings"
	"time"
)

// The faults of scripted answers (ScriptedAnswer.Fault).
const (
	faultCloseBeforeHeaders = "close-before-headers"
	faultCloseInHeaders     = "close-in-headers"
	faultGarbage            = "garbage"
	faultStall              = "stall"
	faultBody               = "body"
	faultChunkedBody        = "chunked-body"
	faultSlowReset          = "slow-reset"
)

// replyFault is a ScriptedAnswer's Fault, parsed.
type replyFault struct {
	kind string // "" for none
	n    int64  // milliseconds for stall and slow-reset, bytes for body and chunked-body
}

// parseReplyFault reads the faults that a scripted answer can have:
//
//	close-before-headers  read the request, then close the connection without a byte
//	close-in-headers      the status line and the headers up to the middle of one, then close
//	garbage               bytes that are no HTTP reply, then close
//	stall:<ms>            wait, then answer as scripted (status, headers, body)
//	body:<n>              the scripted status and headers, Content-Length n, then n bytes of
//	                      the scripted body repeated ("x" when it is empty), streamed
//	chunked-body:<n>      the same without Content-Length: the body goes chunked
//	slow-reset:<ms>       read the request's body slowly (slowReadChunk bytes every
//	                      slowReadPause) until ms have passed, then reset the connection
//	                      (SO_LINGER 0) without an answer
//
// A reply cut after complete headers is CutAfter 0, not a fault. The request is recorded
// as ever, before the fault strikes: whole, except that slow-reset records a body that
// streams to an agent's file endpoint as far as it was read, with the reset as its error.
func parseReplyFault(s string) (replyFault, error) {
	switch s {
	case "":
		return replyFault{}, nil
	case faultCloseBeforeHeaders, faultCloseInHeaders, faultGarbage:
		return replyFault{kind: s}, nil
	}
	bad := fmt.Errorf("fault %q is none of %s, %s, %s, %s:<ms>, %s:<n>, %s:<n>, %s:<ms>", s,
		faultCloseBeforeHeaders, faultCloseInHeaders, faultGarbage, faultStall, faultBody,
		faultChunkedBody, faultSlowReset)
	kind, number, ok := strings.Cut(s, ":")
	if !ok {
		return replyFault{}, bad
	}
	switch kind {
	case faultStall, faultBody, faultChunkedBody, faultSlowReset:
	default:
		return replyFault{}, bad
	}
	n, err := strconv.ParseInt(number, 10, 64)
	if err != nil || n < 0 {
		return replyFault{}, bad
	}
	return replyFault{kind: kind, n: n}, nil
}

// The pace of slow-reset's reading.
const (
	slowReadChunk = 16 << 10
	slowReadPause = 20 * time.Millisecond
)

// garbageReply is what the fault garbage sends: another protocol's greeting and binary
// bytes, no status line.
const garbageReply = "SSH-2.0-sandbox\r\n\x00\xff\xfe\x01 this is not HTTP\r\n\r\n"

// errSlowReset is the body error of a request that slow-reset broke off.
var errSlowReset = errors.New("the platform reset the connection (fault slow-reset)")

// writeFault answers r with the scripted answer a, whose fault is set.
func writeFault(w http.ResponseWriter, r *http.Request, a ScriptedAnswer) {
	switch a.fault.kind {
	case faultCloseBeforeHeaders:
		if conn, _, err := w.(http.Hijacker).Hijack(); err == nil {
			conn.Close()
		}
	case faultCloseInHeaders:
		head := fmt.Sprintf("HTTP/1.1 %d %s\r\n", a.Status, http.StatusText(a.Status))
		for name, value := range a.Headers {
			head += fmt.Sprintf("%s: %s\r\n", name, value)
		}
		writeRaw(w, head+"Content-Len")
	case faultGarbage:
		writeRaw(w, garbageReply)
	case faultStall:
		timer := time.NewTimer(time.Duration(a.fault.n) * time.Millisecond)
		defer timer.Stop()
		select {
		case <-timer.C:
			writeScripted(w, r, ScriptedAnswer{Status: a.Status, Headers: a.Headers, Body: a.Body})
		case <-r.Context().Done(): // the client has gone
		}
	case faultBody, faultChunkedBody:
		writeLongBody(w, a, a.fault.kind == faultBody)
	case faultSlowReset:
		slowReset(w, r, time.Duration(a.fault.n)*time.Millisecond)
	}
}

// writeRaw takes the connection over, writes text and closes it.
func writeRaw(w http.ResponseWriter, text string) {
	conn, buf, err := w.(http.Hijacker).Hijack()
	if err != nil {
		return
	}
	defer conn.Close()
	buf.WriteString(text)
	buf.Flush()
}

// writeLongBody answers with the scripted status and headers and a body of a.fault.n
// bytes, the scripted body repeated, written piece by piece; with Content-Length when
// announce is set, chunked otherwise.
func writeLongBody(w http.ResponseWriter, a ScriptedAnswer, announce bool) {
	unit := a.Body
	if unit == "" {
		unit = "x"
	}
	piece := []byte(strings.Repeat(unit, (32<<10)/len(unit)+1))
	for name, value := range a.Headers {
		w.Header().Set(name, value)
	}
	left := a.fault.n
	if announce {
		w.Header().Set("Content-Length", strconv.FormatInt(left, 10))
	}
	w.WriteHeader(a.Status)
	for offset := 0; left > 0; {
		k := len(piece) - offset
		if int64(k) > left {
			k = int(left)
		}
		if _, err := w.Write(piece[offset : offset+k]); err != nil {
			return // the client has gone
		}
		left -= int64(k)
		// The next piece goes on where the scripted body's repetition stopped.
		offset = (offset + k) % len(unit)
	}
}

// slowReset reads r's body slowly until d has passed (or it has ended, and then waits out
// d), and then resets the connection. What was received before goes at once: the slow
// pace is that of the reads from the connection.
func slowReset(w http.ResponseWriter, r *http.Request, d time.Duration) {
	deadline := time.Now().Add(d)
	if body, ok := r.Body.(*digestReader); ok && body.n < body.kept {
		io.CopyN(io.Discard, body, body.kept-body.n)
	}
	chunk := make([]byte, slowReadChunk)
	for reading, waiting := true, true; waiting && time.Now().Before(deadline); {
		if reading {
			_, err := r.Body.Read(chunk)
			reading = err == nil
		}
		pause := time.Until(deadline)
		if reading && pause > slowReadPause {
			pause = slowReadPause
		}
		select {
		case <-time.After(pause):
		case <-r.Context().Done(): // the client has gone
			waiting = false
		}
	}
	conn, err := hijackUnread(w, errSlowReset)
	if err != nil {
		return
	}
	tcp := tcpConn(conn)
	tcp.SetLinger(0)
	tcp.Close()
}

// hijackUnread takes the connection over without reading the rest of the request's body:
// a body that streams to an agent's file endpoint is recorded as far as it was read, with
// reason as its error.
func hijackUnread(w http.ResponseWriter, reason error) (net.Conn, error) {
	if rw, ok := w.(*recordingWriter); ok {
		rw.once.Do(func() { rw.recordUnread(reason) })
		w = rw.ResponseWriter
	}
	conn, _, err := w.(http.Hijacker).Hijack()
	return conn, err
}
