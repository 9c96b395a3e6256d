package platform

import (
	"crypto/sha1"
	"crypto/sha256"
	"crypto/tls"
	"encoding/base64"
	"encoding/hex"
	"fmt"
	"hash"
	"io"
	"log"
	"net"
	"net/http"
	"net/url"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"
	"unsafe"

	"github.com/gorilla/websocket"
)

// tunnelPrefix is the path of the agent's tunnel endpoint, beside (not below) agentPrefix:
//
//	GET /nimbara-tunnel/{id}[?bytes=N]
//
// A WebSocket (version 13) whose every data message goes to the TCP service id
// (tunnelservices.go: echo, sink, source or duplex) and whose every chunk read from the
// service comes back as one binary message. Text and binary messages alike are bytes: text is not checked for
// UTF-8. Pings are answered with pongs; a close frame from the client half-closes the
// service connection and is answered with the same code. When the service ends its
// stream, the agent sends a close frame 1000 and ends when the client answers it.
//
// Before the upgrade, in order: a stopped application's router 404 and a wrong token's
// 401 (agentAnswers); 404 {"error": "unknown tunnel <id>"}; 400 for a "bytes" that is not
// a non-negative integer (source only; 1 MiB without it); 502 when the service cannot be
// reached; then the application's TunnelFault (see parseTunnelFault). Every request
// that gets this far leaves one TunnelRecord, whether or not the handshake succeeds.
const tunnelPrefix = "/nimbara-tunnel/"

// closeWait bounds how long the agent waits for the client's answer to its close frame,
// and for the service to end after the client has gone.
const closeWait = 5 * time.Second

// TunnelFault kinds.
const (
	faultRefuse     = "refuse"
	faultBadAccept  = "bad-accept"
	faultClose      = "close"
	faultReset      = "reset"
	faultCloseFrame = "close-frame"
	faultPingFlood  = "ping-flood"
)

// floodPing is the payload size of the pings of ping-flood: the largest a ping may carry.
const floodPing = 125

// tunnelFault is an App's TunnelFault, parsed.
type tunnelFault struct {
	kind  string // "" for none
	after int64  // bytes sent to the client before close, reset or close-frame; of ping-flood's pings
	code  int    // of close-frame
}

// parseTunnelFault reads the faults that the state can give an application's tunnels:
//
//	refuse                         403 {"error": "tunnel refused"} instead of the upgrade
//	bad-accept                     101 with a wrong Sec-WebSocket-Accept, then nothing
//	close-after:<n>                close the TCP connection (no close frame)
//	reset-after:<n>                reset the TCP connection (SO_LINGER 0, then close)
//	close-frame-after:<n>[:<code>] send a close frame, 1000 unless code is given
//	                               (1000, 1001 or 3000-4999), and end on the client's answer
//	ping-flood:<n>                 right after the handshake, send pings (125 bytes each,
//	                               numbered) until their frames make n bytes, reading
//	                               nothing meanwhile; then relay as ever. A client that
//	                               stops reading while its pongs pile up stalls the flood,
//	                               which then ends only with the connection.
//
// n counts the bytes sent to the client: the agent sends exactly n (cutting the chunk
// that crosses n), then strikes; n = 0 strikes right after the handshake. A reset waits
// (at most closeWait) until the client's side has acknowledged every byte sent, so that
// the client receives all n before the reset.
func parseTunnelFault(s string) (tunnelFault, error) {
	switch s {
	case "":
		return tunnelFault{}, nil
	case faultRefuse, faultBadAccept:
		return tunnelFault{kind: s}, nil
	}
	bad := fmt.Errorf("tunnelFault %q is none of refuse, bad-accept, close-after:<n>, "+
		"reset-after:<n>, close-frame-after:<n>[:<code>], ping-flood:<n>", s)
	if strings.HasPrefix(s, faultPingFlood+":") {
		n, err := strconv.ParseInt(strings.TrimPrefix(s, faultPingFlood+":"), 10, 64)
		if err != nil || n < 0 {
			return tunnelFault{}, bad
		}
		return tunnelFault{kind: faultPingFlood, after: n}, nil
	}
	kind, rest, ok := strings.Cut(s, "-after:")
	if !ok {
		return tunnelFault{}, bad
	}
	f := tunnelFault{kind: kind}
	number, code, hasCode := strings.Cut(rest, ":")
	n, err := strconv.ParseInt(number, 10, 64)
	if err != nil || n < 0 {
		return tunnelFault{}, bad
	}
	f.after = n
	switch kind {
	case faultClose, faultReset:
		if hasCode {
			return tunnelFault{}, bad
		}
	case faultCloseFrame:
		f.code = websocket.CloseNormalClosure
		if hasCode {
			c, err := strconv.Atoi(code)
			if err != nil || !(c == 1000 || c == 1001 || (c >= 3000 && c <= 4999)) {
				return tunnelFault{}, bad
			}
			f.code = c
		}
	default:
		return tunnelFault{}, bad
	}
	return f, nil
}

// TunnelRecord is one tunnel request, one JSON line of the tunnels file, written when the
// tunnel has ended.
type TunnelRecord struct {
	App string `json:"app"` // the application's GUID
	ID  string `json:"id"`  // the service: echo, sink or source
	// Headers are the handshake request's headers (canonical names), Authorization,
	// Origin and Sec-WebSocket-Version among them; Query is the raw query.
	Headers map[string][]string `json:"headers"`
	Query   string              `json:"query"`
	// SourceBytes is what the source was asked to send; 0 for the other services.
	SourceBytes int64 `json:"sourceBytes,omitempty"`
	// Fault is the application's TunnelFault as the state gives it; "" for none.
	Fault string `json:"fault"`
	// Status is the handshake's answer: 101, or the refusal's status.
	Status int       `json:"status"`
	Start  time.Time `json:"start"`
	End    time.Time `json:"end"`
	// ToService counts the bytes of the client's data messages written to the service,
	// ToServiceSha256 is their SHA-256 (hex). ToClient counts the bytes sent to the client
	// in ToClientMessages binary messages.
	ToService        int64  `json:"toService"`
	ToServiceSha256  string `json:"toServiceSha256"`
	ToClient         int64  `json:"toClient"`
	ToClientMessages int    `json:"toClientMessages"`
	// ServiceReceived and ServiceSha256 are what the service itself read from its
	// connection; left out when it did not report in time.
	ServiceReceived *int64 `json:"serviceReceived,omitempty"`
	ServiceSha256   string `json:"serviceSha256,omitempty"`
	// Messages counts the client's messages by type.
	Messages TunnelMessages `json:"messages"`
	// PingFlood counts the bytes of the pings that the fault ping-flood sent.
	PingFlood int64 `json:"pingFlood,omitempty"`
	// CloseCode is the code of the client's close frame (1005 for one without code);
	// null when none came.
	CloseCode *int   `json:"closeCode"`
	CloseText string `json:"closeText,omitempty"`
	// Ended tells what ended the tunnel first:
	//	"refused", "bad-accept", "handshake-failed" (the upgrade failed; Error says why),
	//	"service-unreachable", "client-close" (the client's close frame),
	//	"client-gone" (the connection failed or ended without a close frame),
	//	"service-closed" (the service ended its stream; the agent sent 1000),
	//	"fault:close", "fault:reset", "fault:close-frame", "platform-closed".
	Ended string `json:"ended"`
	Error string `json:"error,omitempty"`
}

// TunnelMessages counts messages by type.
type TunnelMessages struct {
	Text   int `json:"text"`
	Binary int `json:"binary"`
	Ping   int `json:"ping"`
	Pong   int `json:"pong"`
	Close  int `json:"close"`
}

// isTunnel tells whether r goes to the tunnel endpoint.
func isTunnel(r *http.Request) bool {
	return strings.HasPrefix(r.URL.EscapedPath(), tunnelPrefix)
}

// serveTunnel answers the tunnel endpoint of a, once the router and the token let the
// request through.
func (p *Platform) serveTunnel(w http.ResponseWriter, r *http.Request, a *App) {
	escaped := strings.TrimPrefix(r.URL.EscapedPath(), tunnelPrefix)
	id, err := url.PathUnescape(escaped)
	if err != nil || strings.Contains(escaped, "/") || !p.services.known(id) {
		writeAgentError(w, http.StatusNotFound, "unknown tunnel "+strings.TrimPrefix(r.URL.Path, tunnelPrefix))
		return
	}
	rec := TunnelRecord{App: a.GUID, ID: id, Headers: r.Header.Clone(), Query: r.URL.RawQuery,
		Fault: a.TunnelFault, Start: time.Now()}
	if id == SourceService {
		rec.SourceBytes = DefaultSourceBytes
		if v, ok := r.URL.Query()["bytes"]; ok {
			n, err := strconv.ParseInt(v[0], 10, 64)
			if err != nil || n < 0 {
				writeAgentError(w, http.StatusBadRequest, fmt.Sprintf("bytes %q is not a number of bytes", v[0]))
				return
			}
			rec.SourceBytes = n
		}
	}
	finish := func(status int, ended string, err error) {
		rec.Status, rec.Ended, rec.End = status, ended, time.Now()
		if err != nil {
			rec.Error = err.Error()
		}
		p.recordTunnel(rec)
	}

	fault := a.tunnelFault
	switch fault.kind {
	case faultRefuse:
		writeAgentError(w, http.StatusForbidden, "tunnel refused")
		finish(http.StatusForbidden, "refused", nil)
		return
	case faultBadAccept:
		finish(http.StatusSwitchingProtocols, "bad-accept", p.badAccept(w, r))
		return
	}

	svc, link, err := p.services.dial(id, rec.SourceBytes)
	report := func(svc net.Conn, link *serviceLink) {
		if r, ok := p.services.awaitReport(svc, link); ok {
			rec.ServiceReceived, rec.ServiceSha256 = &r.received, r.sha256
		}
	}
	if err != nil {
		writeAgentError(w, http.StatusBadGateway, "service "+id+" unreachable: "+err.Error())
		finish(http.StatusBadGateway, "service-unreachable", err)
		return
	}
	status := http.StatusSwitchingProtocols
	upgrader := websocket.Upgrader{
		CheckOrigin: func(*http.Request) bool { return true }, // the client's Origin is recorded
		Error: func(w http.ResponseWriter, r *http.Request, s int, reason error) {
			status = s
			writeAgentError(w, s, reason.Error())
		},
	}
	ws, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		svc.Close()
		report(svc, link)
		finish(status, "handshake-failed", err)
		return
	}

	t := &relay{ws: ws, svc: svc, fault: fault, hash: sha256.New()}
	if !p.openTunnel(t) {
		ws.Close()
		svc.Close()
		report(svc, link)
		finish(status, "platform-closed", nil)
		return
	}
	if fault.kind == faultPingFlood {
		rec.PingFlood = flood(ws, fault.after)
	}
	t.run()
	svc.Close()
	report(svc, link)
	rec.ToService, rec.ToServiceSha256 = t.toService, hex.EncodeToString(t.hash.Sum(nil))
	rec.ToClient, rec.ToClientMessages = t.toClient, t.toClientMessages
	rec.Messages, rec.CloseCode, rec.CloseText = t.messages, t.closeCode, t.closeText
	finish(status, t.ended, t.err)
	// Counted as open until recorded, so that a closing platform's record is whole.
	p.closeTunnel(t)
}

func (p *Platform) recordTunnel(rec TunnelRecord) {
	if err := p.tunnelRecorder.Record(rec); err != nil {
		log.Printf("platform: tunnels: %v", err)
	}
}

// openTunnel counts t as open, unless the platform is closing.
func (p *Platform) openTunnel(t *relay) bool {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.tunnelsClosed {
		return false
	}
	p.tunnelWG.Add(1)
	p.tunnels[t] = struct{}{}
	p.tunnelsTotal++
	if len(p.tunnels) > p.tunnelsMaxOpen {
		p.tunnelsMaxOpen = len(p.tunnels)
	}
	p.statsChangedLocked()
	return true
}

func (p *Platform) closeTunnel(t *relay) {
	p.mu.Lock()
	defer p.mu.Unlock()
	delete(p.tunnels, t)
	p.statsChangedLocked()
	p.tunnelWG.Done()
}

// closeTunnels ends the open tunnels and waits until they are recorded.
func (p *Platform) closeTunnels() {
	p.mu.Lock()
	p.tunnelsClosed = true
	for t := range p.tunnels {
		t.end("platform-closed", nil)
		t.ws.UnderlyingConn().Close()
	}
	for c := range p.hijacked {
		c.Close()
	}
	p.mu.Unlock()
	p.tunnelWG.Wait()
}

// badAccept answers the upgrade by hand with an accept value made without the protocol's
// GUID, then waits (at most closeWait) until the client hangs up.
func (p *Platform) badAccept(w http.ResponseWriter, r *http.Request) error {
	conn, buf, err := w.(http.Hijacker).Hijack()
	if err != nil {
		return err
	}
	if !p.openHijacked(conn) {
		conn.Close()
		return nil
	}
	defer p.closeHijacked(conn)
	sum := sha1.Sum([]byte(r.Header.Get("Sec-WebSocket-Key")))
	fmt.Fprintf(buf, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"+
		"Sec-WebSocket-Accept: %s\r\n\r\n", base64.StdEncoding.EncodeToString(sum[:]))
	if err := buf.Flush(); err != nil {
		conn.Close()
		return err
	}
	conn.SetReadDeadline(time.Now().Add(closeWait))
	io.Copy(io.Discard, conn)
	return conn.Close()
}

// openHijacked and closeHijacked keep a hijacked connection that is no tunnel (yet) for
// closeTunnels.
func (p *Platform) openHijacked(c net.Conn) bool {
	p.mu.Lock()
	defer p.mu.Unlock()
	if p.tunnelsClosed {
		return false
	}
	p.tunnelWG.Add(1)
	p.hijacked[c] = struct{}{}
	return true
}

func (p *Platform) closeHijacked(c net.Conn) {
	p.mu.Lock()
	defer p.mu.Unlock()
	delete(p.hijacked, c)
	p.tunnelWG.Done()
}

// relay joins one accepted WebSocket to its service connection.
type relay struct {
	ws    *websocket.Conn
	svc   *net.TCPConn
	fault tunnelFault

	mu    sync.Mutex
	ended string
	err   error

	// Client to service, kept by run's goroutine.
	toService  int64
	hash       hash.Hash
	messages   TunnelMessages
	closeCode  *int
	closeText  string
	writeError error // of the service connection

	// Service to client, kept by toClient.
	toClient         int64
	toClientMessages int
}

// end tells what ended the tunnel, when nothing has yet; it reports whether it did.
func (t *relay) end(how string, err error) bool {
	t.mu.Lock()
	defer t.mu.Unlock()
	if t.ended != "" {
		return false
	}
	t.ended, t.err = how, err
	return true
}

func (t *relay) hasEnded() bool {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.ended != ""
}

// run relays in both directions until the tunnel has ended and the service has stopped
// sending.
func (t *relay) run() {
	done := make(chan struct{})
	go func() {
		defer close(done)
		t.toClientLoop()
	}()
	t.fromClient()
	// The service reads its end of the stream; what it still sends is read and dropped
	// by toClientLoop until it ends too.
	t.svc.CloseWrite()
	t.svc.SetReadDeadline(time.Now().Add(closeWait))
	<-done
	t.ws.Close()
}

func (t *relay) fromClient() {
	ws := t.ws
	ws.SetPingHandler(func(data string) error {
		t.messages.Ping++
		ws.WriteControl(websocket.PongMessage, []byte(data), time.Now().Add(closeWait))
		return nil
	})
	ws.SetPongHandler(func(string) error {
		t.messages.Pong++
		return nil
	})
	ws.SetCloseHandler(func(code int, text string) error {
		t.messages.Close++
		t.closeCode, t.closeText = &code, text
		t.end("client-close", nil)
		ws.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(code, ""),
			time.Now().Add(closeWait))
		return nil
	})
	buf := make([]byte, 32<<10)
	for {
		kind, rd, err := ws.NextReader()
		if err != nil {
			t.end("client-gone", err)
			return
		}
		if kind == websocket.TextMessage {
			t.messages.Text++
		} else {
			t.messages.Binary++
		}
		for {
			n, err := rd.Read(buf)
			if n > 0 && t.writeError == nil {
				if _, werr := t.svc.Write(buf[:n]); werr != nil {
					t.writeError = werr
				} else {
					t.hash.Write(buf[:n])
					t.toService += int64(n)
				}
			}
			if err == io.EOF {
				break
			}
			if err != nil {
				t.end("client-gone", err)
				return
			}
		}
	}
}

// toClientLoop sends what the service sends as binary messages, strikes the fault when
// its count is reached, and reads the service to its end.
func (t *relay) toClientLoop() {
	striking := t.fault.kind == faultClose || t.fault.kind == faultReset || t.fault.kind == faultCloseFrame
	writing := true
	if striking && t.fault.after == 0 {
		t.strike()
		writing = false
	}
	buf := make([]byte, 32<<10)
	for {
		n, err := t.svc.Read(buf)
		if n > 0 && writing && !t.hasEnded() {
			chunk := buf[:n]
			if striking && int64(n) > t.fault.after-t.toClient {
				chunk = chunk[:t.fault.after-t.toClient]
			}
			if werr := t.ws.WriteMessage(websocket.BinaryMessage, chunk); werr != nil {
				t.end("client-gone", werr)
				writing = false
			} else {
				t.toClient += int64(len(chunk))
				t.toClientMessages++
				if striking && t.toClient >= t.fault.after {
					t.strike()
					writing = false
				}
			}
		}
		if err != nil {
			if err != io.EOF && t.hasEnded() {
				return
			}
			code := websocket.CloseInternalServerErr
			if err == io.EOF {
				err, code = nil, websocket.CloseNormalClosure
			}
			if t.end("service-closed", err) {
				t.ws.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(code, ""),
					time.Now().Add(closeWait))
				t.ws.SetReadDeadline(time.Now().Add(closeWait))
			}
			return
		}
	}
}

// flood sends numbered pings whose frames make size bytes (the last one cut to fit), and
// returns how many bytes it sent; it stops early when a write fails.
func flood(ws *websocket.Conn, size int64) int64 {
	payload := make([]byte, floodPing)
	var sent int64
	for n := 0; sent < size; n++ {
		frame := int64(2 + floodPing)
		if size-sent < frame {
			frame = size - sent
		}
		if frame < 2 {
			break
		}
		for i := range payload {
			payload[i] = '.'
		}
		copy(payload, strconv.Itoa(n))
		if err := ws.WriteControl(websocket.PingMessage, payload[:frame-2], time.Time{}); err != nil {
			break
		}
		sent += frame
	}
	return sent
}

// strike applies the fault.
func (t *relay) strike() {
	if !t.end("fault:"+t.fault.kind, nil) {
		return
	}
	tcp := tcpConn(t.ws.UnderlyingConn())
	switch t.fault.kind {
	case faultClose:
		tcp.Close()
	case faultReset:
		waitAcknowledged(tcp, closeWait)
		tcp.SetLinger(0)
		tcp.Close()
	case faultCloseFrame:
		t.ws.WriteControl(websocket.CloseMessage, websocket.FormatCloseMessage(t.fault.code, ""),
			time.Now().Add(closeWait))
		t.ws.SetReadDeadline(time.Now().Add(closeWait))
	}
}

// tcpConn is the TCP connection beneath c, which may be a TLS connection.
func tcpConn(c net.Conn) *net.TCPConn {
	if t, ok := c.(*tls.Conn); ok {
		c = t.NetConn()
	}
	return c.(*net.TCPConn)
}

// waitAcknowledged waits until the peer has acknowledged everything sent on c (the
// kernel's send queue, SIOCOUTQ, is empty), at most limit.
func waitAcknowledged(c *net.TCPConn, limit time.Duration) {
	raw, err := c.SyscallConn()
	if err != nil {
		return
	}
	for deadline := time.Now().Add(limit); time.Now().Before(deadline); time.Sleep(time.Millisecond) {
		var queued int
		var errno syscall.Errno
		raw.Control(func(fd uintptr) {
			_, _, errno = syscall.Syscall(syscall.SYS_IOCTL, fd, syscall.TIOCOUTQ,
				uintptr(unsafe.Pointer(&queued)))
		})
		if errno != 0 || queued == 0 {
			return
		}
	}
}
