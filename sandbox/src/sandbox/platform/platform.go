// Package platform is the sandbox's stand-in for the platform that the plug-in talks to over
// HTTP. It serves on 127.0.0.1, over plain HTTP on one port and over HTTPS on another
// with a throw-away certificate authority, and answers the Cloud Controller's v2 requests
// from a State. Every application with an agent gets a port of its own on which the
// container agent stand-in answers (agent.go). Every request is recorded before it is
// answered, and the TCP connections accepted on each port are counted. Every application
// has a tree of files that its agent's file endpoints change (files.go); uploads to them
// are recorded in a file of their own (upload.go). Each agent also serves WebSocket tunnels
// to the platform's TCP services (tunnel.go, tunnelservices.go), recorded in a third file.
// A UAA stand-in on the control interface issues access tokens that expire (tokens.go);
// the applications stop, start and take their time to run as the control interface
// drives them (control.go).
//
// The order in which a request is served (Platform.serve):
//
//  1. /_sandbox/ on the plain port: the control interface (control.go), not recorded;
//  2. the record (a body larger than RecordBodyLimit by its length and SHA-256 only: it is
//     read to its end first, except on the agent's file endpoints, where it streams to
//     the answer and the record waits until the answer begins);
//  3. a scripted answer for its method and path, on any port, which may also break the
//     connection or stall (fault.go);
//  4. on an agent's port: the agent (agent.go), which checks the token itself, and its
//     tunnels (tunnel.go);
//  5. the token check: Authorization must equal State.Token or carry a token that the
//     platform issued and that has not expired (tokens.go), else 401;
//  6. the Cloud Controller under /v2/ (cloudcontroller.go);
//  7. anything else: 404.
package platform

import (
	"bufio"
	"bytes"
	"context"
	"crypto/sha256"
	"crypto/tls"
	"encoding/json"
	"fmt"
	"hash"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"time"

	"sandbox/jsonl"
)

// The names of the ports, as they appear in the record and in the statistics.
const (
	PlainListener  = "http"
	SecureListener = "https"
	// AgentListener names the ports of all agents; the record and the statistics tell the
	// agents apart by application GUID.
	AgentListener = "agent"
	// ControlListener counts the connections to the plain port whose first request went
	// to the control interface; they are not counted as PlainListener's.
	ControlListener = "control"
)

// Options configure a Platform.
type Options struct {
	State *State
	// Recorder receives every request but those of the control interface, before it is
	// answered, so that a client that got its reply finds its request in the file; may be
	// nil.
	Recorder *jsonl.Recorder[RecordedRequest]
	// Uploads receives every upload to an agent's file endpoint; may be nil.
	Uploads *jsonl.Recorder[UploadRecord]
	// Tunnels receives every tunnel to an agent (tunnel.go); may be nil.
	Tunnels *jsonl.Recorder[TunnelRecord]
	// StatsPath, when set, is rewritten with the Stats (as JSON) after every change, by
	// renaming a complete file into place.
	StatsPath string
	// ErrorLog receives the servers' own complaints (failed TLS handshakes, for example);
	// standard error when nil.
	ErrorLog *log.Logger
	// Latency delays every request but those of the control interface before it is
	// answered, as a distant platform would: the benchmarks' slow network.
	Latency time.Duration
}

// Stats are the platform's counters.
type Stats struct {
	// Connections accepted, by PlainListener, SecureListener, AgentListener (all agents
	// together) and ControlListener. Every TCP connection counts, also one whose TLS
	// handshake fails; a connection to the plain port moves from PlainListener to
	// ControlListener when its first request goes to the control interface, so that
	// the sandbox's own control traffic does not change the plug-in's counts.
	Connections map[string]int `json:"connections"`
	// AgentConnections counts the connections accepted by each agent, by application GUID.
	AgentConnections map[string]int `json:"agentConnections"`
	// TunnelsOpen counts the agents' tunnels open now (from the upgrade until the tunnel
	// has ended), TunnelsMaxOpen the most that were open at once, TunnelsTotal all
	// upgraded tunnels.
	TunnelsOpen    int `json:"tunnelsOpen"`
	TunnelsMaxOpen int `json:"tunnelsMaxOpen"`
	TunnelsTotal   int `json:"tunnelsTotal"`
}

// Platform is the running stand-in.
type Platform struct {
	authority *Authority
	// served is the certificate of the HTTPS ports: the authority's server certificate,
	// or the one that the state's TLSFault asks for.
	served    tls.Certificate
	recorder  *jsonl.Recorder[RecordedRequest]
	uploads   *jsonl.Recorder[UploadRecord]
	statsPath string
	latency   time.Duration

	// The TCP services behind the agents' tunnels, and the tunnel record.
	services       *tunnelServices
	tunnelRecorder *jsonl.Recorder[TunnelRecord]

	// The applications' trees of files live below filesDir (see files.go); incomingDir
	// holds uploads while they arrive. Close takes filesMu to remove them after the file
	// requests in progress.
	filesDir, incomingDir string
	filesMu               sync.RWMutex
	filesClosed           bool

	mu               sync.Mutex
	state            *State
	tokens           *tokenIssuer
	answered         []int // how often each scripted answer has answered
	connections      map[string]int
	agentConnections map[string]int
	calls            []ControlCall

	// The open tunnels and the hijacked connections not yet tunnels, which Close ends;
	// tunnelWG counts both until their records are written.
	tunnels                      map[*relay]struct{}
	hijacked                     map[net.Conn]struct{}
	tunnelsClosed                bool
	tunnelsMaxOpen, tunnelsTotal int
	tunnelWG                     sync.WaitGroup

	plain, secure             net.Listener
	plainServer, secureServer *http.Server
	agents                    []*agentServer
	wg                        sync.WaitGroup
}

// Listen creates the certificate authority and opens the Cloud Controller's two ports and
// one port per agent, all on free ports of 127.0.0.1. Serve starts answering.
func Listen(opts Options) (*Platform, error) {
	if opts.State == nil {
		opts.State = &State{}
	}
	if err := opts.State.normalize(); err != nil {
		return nil, err
	}
	authority, err := NewAuthority()
	if err != nil {
		return nil, err
	}
	served, err := authority.FaultyServer(opts.State.TLSFault)
	if err != nil {
		return nil, err
	}
	tokens, err := newTokenIssuer()
	if err != nil {
		return nil, err
	}
	p := &Platform{
		tokens:    tokens,
		authority: authority,
		served:    served,
		recorder:  opts.Recorder,
		uploads:   opts.Uploads,
		statsPath: opts.StatsPath,
		latency:   opts.Latency,
		state:     opts.State,
		answered:  make([]int, len(opts.State.Script)),
		connections: map[string]int{PlainListener: 0, SecureListener: 0, AgentListener: 0,
			ControlListener: 0},
		agentConnections: map[string]int{},
		calls:            []ControlCall{},
		tunnelRecorder:   opts.Tunnels,
		tunnels:          map[*relay]struct{}{},
		hijacked:         map[net.Conn]struct{}{},
	}
	if p.services, err = listenTunnelServices(); err != nil {
		return nil, err
	}
	if p.plain, err = net.Listen("tcp", "127.0.0.1:0"); err != nil {
		p.services.close()
		return nil, err
	}
	if p.secure, err = net.Listen("tcp", "127.0.0.1:0"); err != nil {
		p.plain.Close()
		p.services.close()
		return nil, err
	}
	errorLog := opts.ErrorLog
	if errorLog == nil {
		errorLog = log.New(os.Stderr, "platform: ", 0)
	}
	// HTTP/1.1 only (an empty TLSNextProto map turns HTTP/2 off): the record and the
	// connection counts then mean the same on both ports.
	noHTTP2 := map[string]func(*http.Server, *tls.Conn, http.Handler){}
	p.plainServer = &http.Server{Handler: p.handler(PlainListener, ""), ErrorLog: errorLog,
		TLSNextProto: noHTTP2, ConnContext: markConnection}
	p.secureServer = &http.Server{Handler: p.handler(SecureListener, ""), ErrorLog: errorLog,
		TLSNextProto: noHTTP2, TLSConfig: p.tlsConfig()}
	for i := range p.state.Apps {
		a := &p.state.Apps[i]
		if !a.HasAgent() {
			continue
		}
		agent, err := p.listenAgent(a, errorLog, noHTTP2)
		if err != nil {
			p.closeListeners()
			return nil, err
		}
		p.agents = append(p.agents, agent)
		p.agentConnections[a.GUID] = 0
	}
	if err := p.makeFileTrees(); err != nil {
		p.Close()
		return nil, err
	}
	if err := p.writeStats(); err != nil {
		p.Close()
		return nil, err
	}
	return p, nil
}

// makeFileTrees creates the files directory and gives every application its tree, seeded
// from the state.
func (p *Platform) makeFileTrees() error {
	dir, err := os.MkdirTemp("", "platform-files-*")
	if err != nil {
		return err
	}
	p.filesDir = dir
	if dir, err = filepath.EvalSymlinks(dir); err != nil {
		return err
	}
	p.incomingDir = filepath.Join(dir, "incoming")
	if err := os.Mkdir(p.incomingDir, 0o700); err != nil {
		return err
	}
	for i := range p.state.Apps {
		a := &p.state.Apps[i]
		a.files = &fileTree{root: filepath.Join(dir, "apps", strconv.Itoa(i))}
		if err := a.files.seed(a.Files); err != nil {
			return fmt.Errorf("app %q: %w", a.Name, err)
		}
	}
	return nil
}

func (p *Platform) tlsConfig() *tls.Config {
	return &tls.Config{Certificates: []tls.Certificate{p.served}, MinVersion: tls.VersionTLS12}
}

// Serve answers on all ports until Close; it returns at once.
func (p *Platform) Serve() {
	p.services.serve()
	p.wg.Add(2 + len(p.agents))
	go func() {
		defer p.wg.Done()
		p.plainServer.Serve(&countingListener{p.plain, p, PlainListener, ""})
	}()
	go func() {
		defer p.wg.Done()
		p.secureServer.ServeTLS(&countingListener{p.secure, p, SecureListener, ""}, "", "")
	}()
	for _, a := range p.agents {
		a := a
		go func() {
			defer p.wg.Done()
			l := &countingListener{a.listener, p, AgentListener, a.guid}
			if a.tls {
				a.server.ServeTLS(l, "", "")
			} else {
				a.server.Serve(l)
			}
		}()
	}
}

// Close stops all servers and closes their connections.
func (p *Platform) Close() error {
	err := p.plainServer.Close()
	if err2 := p.secureServer.Close(); err == nil {
		err = err2
	}
	for _, a := range p.agents {
		if err2 := a.server.Close(); err == nil {
			err = err2
		}
	}
	p.closeTunnels()
	p.closeListeners()
	p.wg.Wait()
	p.filesMu.Lock()
	defer p.filesMu.Unlock()
	if p.filesDir != "" && !p.filesClosed {
		if err2 := removeAll(p.filesDir); err == nil {
			err = err2
		}
	}
	p.filesClosed = true
	return err
}

func (p *Platform) closeListeners() {
	p.services.close()
	p.plain.Close()
	p.secure.Close()
	for _, a := range p.agents {
		a.listener.Close()
	}
}

// PlainURL is the plain HTTP base URL: "http://127.0.0.1:<port>".
func (p *Platform) PlainURL() string {
	return fmt.Sprintf("http://127.0.0.1:%d", p.plain.Addr().(*net.TCPAddr).Port)
}

// SecureURL is the HTTPS base URL: "https://localhost:<port>", the name that the server
// certificate carries.
func (p *Platform) SecureURL() string {
	return fmt.Sprintf("https://localhost:%d", p.secure.Addr().(*net.TCPAddr).Port)
}

// CACertPEM is the certificate of the authority that issued the server certificate.
func (p *Platform) CACertPEM() []byte { return p.authority.CertPEM }

// Stats returns a copy of the counters.
func (p *Platform) Stats() Stats {
	p.mu.Lock()
	defer p.mu.Unlock()
	return p.statsLocked()
}

func (p *Platform) statsLocked() Stats {
	s := Stats{Connections: map[string]int{}, AgentConnections: map[string]int{},
		TunnelsOpen: len(p.tunnels), TunnelsMaxOpen: p.tunnelsMaxOpen, TunnelsTotal: p.tunnelsTotal}
	for k, v := range p.connections {
		s.Connections[k] = v
	}
	for k, v := range p.agentConnections {
		s.AgentConnections[k] = v
	}
	return s
}

// accepted counts a connection of listener; app is the GUID of an agent's application.
func (p *Platform) accepted(listener, app string) {
	p.mu.Lock()
	defer p.mu.Unlock()
	p.connections[listener]++
	if app != "" {
		p.agentConnections[app]++
	}
	p.statsChangedLocked()
}

// movedToControl counts a plain connection as one of the control interface.
func (p *Platform) movedToControl() {
	p.mu.Lock()
	defer p.mu.Unlock()
	p.connections[PlainListener]--
	p.connections[ControlListener]++
	p.statsChangedLocked()
}

func (p *Platform) statsChangedLocked() {
	if err := p.writeStatsLocked(); err != nil {
		log.Printf("platform: %v", err)
	}
}

func (p *Platform) writeStats() error {
	p.mu.Lock()
	defer p.mu.Unlock()
	return p.writeStatsLocked()
}

// writeStatsLocked replaces the stats file whole, so that a reader never sees half of it.
func (p *Platform) writeStatsLocked() error {
	if p.statsPath == "" {
		return nil
	}
	data, err := json.Marshal(p.statsLocked())
	if err != nil {
		return err
	}
	tmp, err := os.CreateTemp(filepath.Dir(p.statsPath), ".stats-*")
	if err != nil {
		return err
	}
	if _, err := tmp.Write(append(data, '\n')); err != nil {
		tmp.Close()
		os.Remove(tmp.Name())
		return err
	}
	if err := tmp.Close(); err != nil {
		os.Remove(tmp.Name())
		return err
	}
	return os.Rename(tmp.Name(), p.statsPath)
}

// countingListener counts the connections that it accepts.
type countingListener struct {
	net.Listener
	platform *Platform
	name     string
	app      string // the GUID of an agent's application
}

func (l *countingListener) Accept() (net.Conn, error) {
	conn, err := l.Listener.Accept()
	if err == nil {
		l.platform.accepted(l.name, l.app)
	}
	return conn, err
}

// connectionMark remembers whether a connection has carried a request yet. Requests of
// one HTTP/1.1 connection are served one after the other on its own goroutine, so the
// mark needs no lock.
type connectionMark struct{ used bool }

type connectionMarkKey struct{}

func markConnection(ctx context.Context, _ net.Conn) context.Context {
	return context.WithValue(ctx, connectionMarkKey{}, &connectionMark{})
}

// firstRequest tells whether r is the first request of its connection.
func firstRequest(r *http.Request) bool {
	mark, ok := r.Context().Value(connectionMarkKey{}).(*connectionMark)
	if !ok || mark.used {
		return false
	}
	mark.used = true
	return true
}

// handler serves the port listener; app is the GUID of an agent's application.
func (p *Platform) handler(listener, app string) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		p.serve(listener, app, w, r)
	})
}

func (p *Platform) serve(listener, app string, w http.ResponseWriter, r *http.Request) {
	first := firstRequest(r)
	if listener == PlainListener && strings.HasPrefix(r.URL.Path, controlPrefix) {
		if first {
			p.movedToControl()
		}
		p.serveControl(w, r)
		return
	}
	if p.latency > 0 {
		time.Sleep(p.latency)
	}
	head, err := io.ReadAll(io.LimitReader(r.Body, RecordBodyLimit+1))
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return
	}
	if len(head) <= RecordBodyLimit {
		p.record(newRecordedRequest(listener, app, r, head))
		r.Body = io.NopCloser(bytes.NewReader(head))
		p.answer(listener, app, w, r, head)
		return
	}
	body := &digestReader{r: io.MultiReader(bytes.NewReader(head), r.Body), h: sha256.New(),
		kept: int64(len(head))}
	r.Body = body
	record := func() {
		body.drain()
		p.record(newDigestedRequest(listener, app, r, body))
	}
	if listener != AgentListener || !streamsBody(r) {
		record()
		p.answer(listener, app, w, r, nil)
		return
	}
	rw := &recordingWriter{ResponseWriter: w, record: record, recordUnread: func(reason error) {
		if body.err == nil {
			body.err = reason
		}
		p.record(newDigestedRequest(listener, app, r, body))
	}}
	p.answer(listener, app, rw, r, nil)
	rw.once.Do(record)
}

// RecordBodyLimit is the largest body that the record keeps; a larger one is recorded by
// its length and SHA-256.
const RecordBodyLimit = 1 << 20

// streamsBody tells whether r goes to one of the agent's file endpoints, which read large
// bodies as they arrive and answer without holding p.mu.
func streamsBody(r *http.Request) bool {
	segments, ok := agentSegments(r.URL.EscapedPath())
	if !ok {
		return false
	}
	_, _, ok = filesRoute(segments)
	return ok
}

func (p *Platform) record(req RecordedRequest) {
	if err := p.recorder.Record(req); err != nil {
		log.Printf("platform: record: %v", err)
	}
}

// answer serves a recorded request; body is its body, nil when it was too large to keep.
func (p *Platform) answer(listener, app string, w http.ResponseWriter, r *http.Request, body []byte) {
	if answer, ok := p.scripted(r.Method, r.URL.Path); ok {
		writeScripted(w, r, answer)
		return
	}
	if listener == AgentListener {
		p.serveAgent(app, w, r, body)
		return
	}
	if !p.authorized(r) {
		writeError(w, http.StatusUnauthorized, 1000, "Invalid Auth Token", "CF-InvalidAuthToken")
		return
	}
	switch {
	case strings.HasPrefix(r.URL.Path, "/v2/"):
		p.serveCloudController(w, r)
	default:
		writeNotFound(w)
	}
}

// digestReader passes a body on and keeps its length and SHA-256.
type digestReader struct {
	r    io.Reader
	h    hash.Hash
	n    int64
	err  error // the first error but the end
	kept int64 // the bytes at the start of r that were received before, kept in memory
}

func (d *digestReader) Read(b []byte) (int, error) {
	n, err := d.r.Read(b)
	d.h.Write(b[:n])
	d.n += int64(n)
	if err != nil && err != io.EOF && d.err == nil {
		d.err = err
	}
	return n, err
}

// Close leaves the connection's body to the server, which closes it.
func (d *digestReader) Close() error { return nil }

// drain reads what is left of the body.
func (d *digestReader) drain() { io.Copy(io.Discard, d) }

// recordingWriter writes the record of a request whose body streams to the handler when
// the answer begins, after reading what is left of the body: the record still comes
// before the answer. recordUnread records the body as far as it was read, with reason as
// its error, for an answer that breaks the connection off (hijackUnread).
type recordingWriter struct {
	http.ResponseWriter
	once         sync.Once
	record       func()
	recordUnread func(reason error)
}

func (w *recordingWriter) WriteHeader(status int) {
	w.once.Do(w.record)
	w.ResponseWriter.WriteHeader(status)
}

func (w *recordingWriter) Write(b []byte) (int, error) {
	w.once.Do(w.record)
	return w.ResponseWriter.Write(b)
}

// Hijack serves the scripted answers that break the connection.
func (w *recordingWriter) Hijack() (net.Conn, *bufio.ReadWriter, error) {
	w.once.Do(w.record)
	return w.ResponseWriter.(http.Hijacker).Hijack()
}

// scripted returns the first scripted answer for method and path that has answers left,
// and counts it.
func (p *Platform) scripted(method, path string) (ScriptedAnswer, bool) {
	p.mu.Lock()
	defer p.mu.Unlock()
	for i, a := range p.state.Script {
		if (a.Method != "" && a.Method != method) || a.Path != path {
			continue
		}
		if a.Times > 0 && p.answered[i] >= a.Times {
			continue
		}
		p.answered[i]++
		return a, true
	}
	return ScriptedAnswer{}, false
}

func (p *Platform) authorized(r *http.Request) bool {
	p.mu.Lock()
	defer p.mu.Unlock()
	return p.authorizedLocked(r)
}

func (p *Platform) authorizedLocked(r *http.Request) bool {
	values := r.Header.Values("Authorization")
	return len(values) == 1 && (values[0] == p.state.Token || p.tokens.accepts(values[0], time.Now()))
}

func writeScripted(w http.ResponseWriter, r *http.Request, a ScriptedAnswer) {
	if a.fault.kind != "" {
		writeFault(w, r, a)
		return
	}
	if a.CutAfter != nil && *a.CutAfter < len(a.Body) {
		writeCut(w, a)
		return
	}
	for name, value := range a.Headers {
		w.Header().Set(name, value)
	}
	w.WriteHeader(a.Status)
	io.WriteString(w, a.Body)
}

// writeCut announces the whole body and sends only the first CutAfter bytes of it, then
// closes the connection.
func writeCut(w http.ResponseWriter, a ScriptedAnswer) {
	conn, buf, err := w.(http.Hijacker).Hijack()
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	defer conn.Close()
	fmt.Fprintf(buf, "HTTP/1.1 %d %s\r\n", a.Status, http.StatusText(a.Status))
	for name, value := range a.Headers {
		fmt.Fprintf(buf, "%s: %s\r\n", name, value)
	}
	fmt.Fprintf(buf, "Content-Length: %d\r\n\r\n", len(a.Body))
	n := *a.CutAfter
	if n < 0 {
		n = 0
	}
	buf.WriteString(a.Body[:n])
	buf.Flush()
}

// apiError is the Cloud Controller's error body.
type apiError struct {
	Code        int    `json:"code"`
	Description string `json:"description"`
	ErrorCode   string `json:"error_code"`
}

func writeError(w http.ResponseWriter, status, code int, description, errorCode string) {
	writeJSON(w, status, apiError{Code: code, Description: description, ErrorCode: errorCode})
}

func writeNotFound(w http.ResponseWriter) {
	writeError(w, http.StatusNotFound, 10000, "Unknown request", "CF-NotFound")
}

func writeJSON(w http.ResponseWriter, status int, value any) {
	data, err := json.Marshal(value)
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json;charset=utf-8")
	w.WriteHeader(status)
	w.Write(append(data, '\n'))
}
