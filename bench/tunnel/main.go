// tunnel_bench measures the local tunnel (tests/tunnel_driver, run by cfhost in the
// plug-in's place) over loopback into the lean agent (bench/leanagent: a WebSocket agent
// in C that unmasks into a sink and counts, or echoes), beside what the same traffic costs
// on other paths measured in the same run on the same machine:
//   - anchors, what a user would run instead: socat as it comes (8 KiB buffers), one
//     (client -> socat -> service) and two in a row (client -> socat -> socat -> service),
//     which cross as many processes as the tunnel does (client -> plug-in -> agent);
//   - limits, what the machine allows: loopback straight to the service, and socat with
//     256 KiB buffers (-b 262144), one and two in a row;
//   - a check: the tunnel to the sandbox platform's agent (Go), which takes the SHA-256 of
//     every byte: its figure is the agent's own, its check is the stream's.
//
// The services behind socat and loopback are the lean agent's own over plain TCP.
//
//	tunnel_bench -driver D -cfhost C -platform S -lean L [-bytes 1073741824] [-runs 5]
//	             [-rtts 20000] [-warmup 1000] [-conns 1000] [-conn-bytes 65536] [-json FILE]
//
// Three figures:
//   - throughput: one connection writes -bytes of a fixed pseudo-random pattern into a
//     sink; after one untimed run of each path, -runs rounds of all of them in turn;
//   - latency: -rtts one-byte round trips on one connection to an echo, after -warmup,
//     timed in -runs alternating blocks; the same through a Go WebSocket client straight
//     to the sandbox's agent shows what the sandbox's side costs by itself;
//   - many connections: -conns connections to the sandbox agent's echo at once, each
//     sending -conn-bytes of its own random bytes and checking every byte that comes back;
//     the driver's peak resident memory (VmHWM) and its open descriptors before, at the
//     peak and after; and the same through socat, whose memory (the proportional set size
//     of the relay and every process it forked, one per connection) is measured while all
//     are open.
//
// Every figure is the median of the rounds, with their spread (lowest-highest), and every
// ratio tarnwick / other is taken round by round. Each tunnel runs in a driver process of
// its own, so that the echo's driver has done nothing but the latency test when the many
// connections start. Everything ends with one table.
package main

import (
	"bufio"
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"net/http"
	"os"
	"os/exec"
	"os/signal"
	"path/filepath"
	"runtime"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"text/tabwriter"
	"time"

	"github.com/gorilla/websocket"
	"sandbox/benchenv"
	"sandbox/benchrow"
)

const token = "bearer tunnel-bench"

// SinkService is the agent's service that reads and counts.
const SinkService = "sink"

// writeChunk is what one Write of the throughput test hands to the kernel.
const writeChunk = 256 << 10

// Everything started here is stopped on the way out, on failure too: the drivers are
// cfhost's children and would outlive it.
var (
	cleanupMu sync.Mutex
	cleanups  []func()
)

func atExit(f func()) {
	cleanupMu.Lock()
	defer cleanupMu.Unlock()
	cleanups = append(cleanups, f)
}

func cleanup() {
	cleanupMu.Lock()
	fs := cleanups
	cleanups = nil
	cleanupMu.Unlock()
	for i := len(fs) - 1; i >= 0; i-- {
		fs[i]()
	}
}

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "tunnel_bench:", err)
		cleanup()
		os.Exit(1)
	}
}

// freePort returns a port of 127.0.0.1 that was free a moment ago.
func freePort() int {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	must(err)
	defer l.Close()
	return l.Addr().(*net.TCPAddr).Port
}

// raiseDescriptorLimit lifts the soft limit of open files to the hard one: the test of
// many connections holds one descriptor per connection here.
func raiseDescriptorLimit() {
	var l syscall.Rlimit
	if syscall.Getrlimit(syscall.RLIMIT_NOFILE, &l) == nil && l.Cur < l.Max {
		l.Cur = l.Max
		syscall.Setrlimit(syscall.RLIMIT_NOFILE, &l)
	}
}

// ---------------------------------------------------------------------------------------
// The pattern of the throughput test.

// pattern is a pseudo-random block, fixed by its seed, that the stream repeats. Its
// length is no multiple of the write size, so that consecutive writes do not repeat.
type pattern struct {
	period int
	buf    []byte // period + writeChunk bytes: any window of writeChunk is contiguous
}

func newPattern() *pattern {
	period := 1<<20 + 4093
	p := &pattern{period: period, buf: make([]byte, period+writeChunk)}
	rand.New(rand.NewSource(20240611)).Read(p.buf[:period])
	copy(p.buf[period:], p.buf[:writeChunk])
	return p
}

// chunk is the stream's bytes [off, off+n), n <= writeChunk.
func (p *pattern) chunk(off int64, n int) []byte {
	start := int(off % int64(p.period))
	return p.buf[start : start+n]
}

// sum is the SHA-256 (hex) of the stream's first size bytes.
func (p *pattern) sum(size int64) string {
	h := sha256.New()
	for off := int64(0); off < size; {
		n := writeChunk
		if size-off < int64(n) {
			n = int(size - off)
		}
		h.Write(p.chunk(off, n))
		off += int64(n)
	}
	return hex.EncodeToString(h.Sum(nil))
}

// send writes the stream's first size bytes to c.
func (p *pattern) send(c net.Conn, size int64) error {
	for off := int64(0); off < size; {
		n := writeChunk
		if size-off < int64(n) {
			n = int(size - off)
		}
		if _, err := c.Write(p.chunk(off, n)); err != nil {
			return fmt.Errorf("after %d bytes: %w", off, err)
		}
		off += int64(n)
	}
	return nil
}

// ---------------------------------------------------------------------------------------
// The far end: the lean agent (bench/leanagent), a WebSocket agent in C that unmasks into
// a sink and counts, or echoes, with the same two services over plain TCP beside it.

// leanReport is what one of the lean agent's services read on one connection, and when
// it read the end (the close frame, or the end of the stream).
type leanReport struct {
	received int64
	end      time.Time
}

type leanAgent struct {
	cmd                  *exec.Cmd
	stdin                io.WriteCloser
	ws, tcpSink, tcpEcho int
	// The reports of the WebSocket sink and of the TCP sink; the echoes' are dropped.
	sink, tcpSinkReports chan leanReport
}

func startLeanAgent(binary string, logFile *os.File) *leanAgent {
	a := &leanAgent{cmd: exec.Command(binary), sink: make(chan leanReport, 64),
		tcpSinkReports: make(chan leanReport, 64)}
	a.cmd.Stderr = logFile
	stdin, err := a.cmd.StdinPipe()
	must(err)
	a.stdin = stdin
	stdout, err := a.cmd.StdoutPipe()
	must(err)
	must(a.cmd.Start())
	atExit(func() { a.stdin.Close(); a.cmd.Wait() })
	sc := bufio.NewScanner(stdout)
	if !sc.Scan() {
		must(errors.New("the lean agent did not start"))
	}
	if _, err := fmt.Sscanf(sc.Text(), "ports %d %d %d", &a.ws, &a.tcpSink, &a.tcpEcho); err != nil {
		must(fmt.Errorf("the lean agent's first line %q: %v", sc.Text(), err))
	}
	go func() {
		for sc.Scan() {
			var service string
			var n, ns int64
			if _, err := fmt.Sscanf(sc.Text(), "%s %d %d", &service, &n, &ns); err != nil {
				continue
			}
			r := leanReport{received: n, end: time.Unix(0, ns)}
			switch service {
			case "sink":
				a.sink <- r
			case "tcp-sink":
				a.tcpSinkReports <- r
			}
		}
	}()
	return a
}

// socat relays 127.0.0.1:port to target, one forked process per connection.
type socat struct {
	cmd  *exec.Cmd
	port int
}

func startSocat(target int, logFile *os.File, options ...string) *socat {
	port := freePort()
	cmd := exec.Command("socat", append(options,
		fmt.Sprintf("TCP-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr,nodelay,backlog=4096", port),
		fmt.Sprintf("TCP:127.0.0.1:%d,nodelay", target))...)
	cmd.Stdout, cmd.Stderr = logFile, logFile
	must(cmd.Start())
	s := &socat{cmd: cmd, port: port}
	atExit(s.stop)
	// Ready when it accepts; the probing connection reaches the server and ends at once.
	for deadline := time.Now().Add(10 * time.Second); ; time.Sleep(10 * time.Millisecond) {
		c, err := net.Dial("tcp", fmt.Sprintf("127.0.0.1:%d", port))
		if err == nil {
			c.Close()
			break
		}
		if time.Now().After(deadline) {
			must(fmt.Errorf("socat does not listen on %d: %v", port, err))
		}
	}
	return s
}

// stop waits (a while) for the forked relays of ended connections to exit, so that the
// parent reaps them, and then ends the parent.
func (s *socat) stop() {
	for deadline := time.Now().Add(5 * time.Second); childOf(s.cmd.Process.Pid) != 0 && time.Now().Before(deadline); {
		time.Sleep(10 * time.Millisecond)
	}
	s.cmd.Process.Signal(syscall.SIGTERM)
	s.cmd.Wait()
}

// ---------------------------------------------------------------------------------------
// The sandbox: the platform, and cfhost running the driver.

type platform struct {
	*benchenv.Platform
	tunnels string // the -tunnels file
}

// startPlatform serves myapp with the sandbox's agent, and leanapp, whose route is the
// lean agent's (on leanPort).
func startPlatform(binary, dir string, leanPort int, logFile *os.File) *platform {
	state := `{"token": "` + token + `", "apps": [{"name": "myapp", "guid": "g-1", "space": "s-1",
	  "state": "STARTED", "mode": "dev", "runtime": "running"},
	  {"name": "leanapp", "guid": "g-2", "space": "s-1", "state": "STARTED", "mode": "dev",
	  "agent": false, "routes": [{"host": "127.0.0.1:` + strconv.Itoa(leanPort) + `"}]}]}`
	tunnels := filepath.Join(dir, "tunnels.jsonl")
	p, err := benchenv.StartPlatform(binary, dir, state, logFile, "-tunnels", tunnels)
	must(err)
	atExit(p.Stop)
	return &platform{Platform: p, tunnels: tunnels}
}

// tunnelRecord holds the fields of the platform's record of one tunnel that are read here.
type tunnelRecord struct {
	ID              string    `json:"id"`
	Status          int       `json:"status"`
	End             time.Time `json:"end"`
	ToService       int64     `json:"toService"`
	ServiceReceived *int64    `json:"serviceReceived"`
	ServiceSha256   string    `json:"serviceSha256"`
	Ended           string    `json:"ended"`
	Error           string    `json:"error"`
}

func (p *platform) records() []tunnelRecord {
	data, err := os.ReadFile(p.tunnels)
	if err != nil && !errors.Is(err, os.ErrNotExist) {
		must(err)
	}
	var out []tunnelRecord
	for _, line := range bytes.Split(data, []byte("\n")) {
		if len(bytes.TrimSpace(line)) == 0 {
			continue
		}
		var r tunnelRecord
		must(json.Unmarshal(line, &r))
		out = append(out, r)
	}
	return out
}

// awaitRecord waits for a record of service id after the first skip records.
func (p *platform) awaitRecord(id string, skip int, limit time.Duration) (tunnelRecord, error) {
	for deadline := time.Now().Add(limit); time.Now().Before(deadline); time.Sleep(5 * time.Millisecond) {
		recs := p.records()
		for i := skip; i < len(recs); i++ {
			if recs[i].ID == id {
				return recs[i], nil
			}
		}
	}
	return tunnelRecord{}, fmt.Errorf("no record of a %s tunnel within %v", id, limit)
}

type tunnel struct {
	app     string
	service string
	port    int
	cmd     *exec.Cmd
	driver  int // the driver's process id
	done    chan struct{}

	mu   sync.Mutex
	tail []string // the last lines of its output
}

// startTunnel runs `cfhost ... run lifecycleTunnel <service> <app> localport=<port>` and
// waits until the driver listens. Its output is read all along: the driver writes a few
// lines per connection and would stall on a full pipe.
func startTunnel(cfhost, driver, work string, p *platform, app, service string, logFile *os.File) *tunnel {
	t := &tunnel{app: app, service: service, port: freePort(), done: make(chan struct{})}
	t.cmd = exec.Command(cfhost, "-plugin", driver, "-platform", p.PlainURL,
		"-script", filepath.Join(work, "script.json"),
		"run", "lifecycleTunnel", service, app, fmt.Sprintf("localport=%d", t.port))
	t.cmd.Env = append(os.Environ(), "CF_HOME="+filepath.Join(work, "home"), "CF_COLOR=false", "CF_TRACE=")
	t.cmd.Stderr = logFile
	stdout, err := t.cmd.StdoutPipe()
	must(err)
	must(t.cmd.Start())
	atExit(t.stop)
	listening := make(chan struct{})
	go func() {
		defer close(t.done)
		sc := bufio.NewScanner(stdout)
		seen := false
		for sc.Scan() {
			line := sc.Text()
			t.mu.Lock()
			t.tail = append(t.tail, line)
			if len(t.tail) > 20 {
				t.tail = t.tail[1:]
			}
			t.mu.Unlock()
			if !seen && strings.Contains(line, fmt.Sprintf("The local server is listening on 127.0.0.1:%d", t.port)) {
				seen = true
				close(listening)
			}
		}
	}()
	select {
	case <-listening:
	case <-t.done:
		must(fmt.Errorf("the %s tunnel to %s ended before listening:\n%s", service, app, t.output()))
	case <-time.After(30 * time.Second):
		must(fmt.Errorf("the %s tunnel to %s does not listen after 30 s:\n%s", service, app, t.output()))
	}
	t.driver = childOf(t.cmd.Process.Pid)
	if t.driver == 0 {
		must(fmt.Errorf("no driver process below cfhost %d", t.cmd.Process.Pid))
	}
	return t
}

func (t *tunnel) output() string {
	t.mu.Lock()
	defer t.mu.Unlock()
	return strings.Join(t.tail, "\n")
}

// stop ends the driver, which cfhost then follows.
func (t *tunnel) stop() {
	if t.driver == 0 {
		t.driver = childOf(t.cmd.Process.Pid)
	}
	if t.driver != 0 {
		syscall.Kill(t.driver, syscall.SIGTERM)
	} else {
		t.cmd.Process.Signal(syscall.SIGTERM)
	}
	exited := make(chan struct{})
	go func() { t.cmd.Wait(); close(exited) }()
	select {
	case <-exited:
	case <-time.After(10 * time.Second):
		if t.driver != 0 {
			syscall.Kill(t.driver, syscall.SIGKILL)
		}
		t.cmd.Process.Kill()
		<-exited
	}
}

func (t *tunnel) addr() string { return fmt.Sprintf("127.0.0.1:%d", t.port) }

// childOf finds a child process of pid, 0 when it has none (cfhost runs exactly one:
// the plug-in).
func childOf(pid int) int {
	if children := childrenOf(pid); len(children) > 0 {
		return children[0]
	}
	return 0
}

// childrenOf lists the processes that pid has started and not yet reaped.
func childrenOf(pid int) []int {
	var children []int
	tasks, _ := filepath.Glob(fmt.Sprintf("/proc/%d/task/*/children", pid))
	for _, f := range tasks {
		data, err := os.ReadFile(f)
		if err != nil {
			continue
		}
		for _, field := range strings.Fields(string(data)) {
			if child, err := strconv.Atoi(field); err == nil {
				children = append(children, child)
			}
		}
	}
	return children
}

// treePssKiB is the proportional set size of pid and its children together: the memory
// they take, each page shared between them counted once.
func treePssKiB(pid int) int64 {
	var total int64
	for _, p := range append([]int{pid}, childrenOf(pid)...) {
		data, err := os.ReadFile(fmt.Sprintf("/proc/%d/smaps_rollup", p))
		if err != nil {
			continue
		}
		for _, line := range strings.Split(string(data), "\n") {
			if fields := strings.Fields(line); len(fields) >= 2 && fields[0] == "Pss:" {
				n, _ := strconv.ParseInt(fields[1], 10, 64)
				total += n
			}
		}
	}
	return total
}

// statusKiB reads a "<key>: <n> kB" line of /proc/<pid>/status.
func statusKiB(pid int, key string) int64 {
	data, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid))
	if err != nil {
		return -1
	}
	for _, line := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(line, key+":") {
			fields := strings.Fields(line[len(key)+1:])
			if len(fields) > 0 {
				n, _ := strconv.ParseInt(fields[0], 10, 64)
				return n
			}
		}
	}
	return -1
}

func openDescriptors(pid int) int {
	entries, err := os.ReadDir(fmt.Sprintf("/proc/%d/fd", pid))
	if err != nil {
		return -1
	}
	return len(entries)
}

// ---------------------------------------------------------------------------------------
// Throughput.

// throughputTunnel sends size bytes through the sink tunnel and returns the time from
// the dial until the agent's sink had read everything.
//
// The tunnel ends a forwarding as soon as either direction ends, so our write side's end
// closes the local connection at once, while the last bytes may still be on their way:
// waiting for that close would stop the clock early. The platform's record of the tunnel
// is written only once the sink service has read its stream to the end, and carries
// what the sink read (count and SHA-256) and the moment the tunnel ended; that moment,
// on the same clock as ours, stops the clock. It is a little late rather than early: it
// also holds the agent's bookkeeping after the sink's end.
func throughputTunnel(p *platform, t *tunnel, pat *pattern, size int64, want string) (time.Duration, error) {
	skip := len(p.records())
	start := time.Now()
	c, err := net.Dial("tcp", t.addr())
	if err != nil {
		return 0, err
	}
	defer c.Close()
	if err := pat.send(c, size); err != nil {
		return 0, fmt.Errorf("tunnel write: %w", err)
	}
	c.(*net.TCPConn).CloseWrite()
	rec, err := p.awaitRecord(SinkService, skip, 5*time.Minute)
	if err != nil {
		return 0, err
	}
	if rec.ServiceReceived == nil || *rec.ServiceReceived != size || rec.ServiceSha256 != want {
		got := int64(-1)
		if rec.ServiceReceived != nil {
			got = *rec.ServiceReceived
		}
		return 0, fmt.Errorf("the sink received %d bytes (sha256 %s), sent %d (sha256 %s); record: ended %q, error %q, toService %d",
			got, rec.ServiceSha256, size, want, rec.Ended, rec.Error, rec.ToService)
	}
	return rec.End.Sub(start), nil
}

// throughputLean sends size bytes to addr (the lean agent's sink, through the tunnel, socat
// or straight) and returns the time from the dial until the sink had read everything, as
// its report says. Reports of nothing are readiness probes' connections, and skipped.
func throughputLean(addr string, reports chan leanReport, pat *pattern, size int64) (time.Duration, error) {
	start := time.Now()
	c, err := net.Dial("tcp", addr)
	if err != nil {
		return 0, err
	}
	defer c.Close()
	if err := pat.send(c, size); err != nil {
		return 0, fmt.Errorf("write: %w", err)
	}
	c.(*net.TCPConn).CloseWrite()
	timeout := time.After(5 * time.Minute)
	for {
		select {
		case r := <-reports:
			if r.received == 0 && size > 0 {
				continue
			}
			if r.received != size {
				return 0, fmt.Errorf("the lean sink received %d bytes, sent %d", r.received, size)
			}
			return r.end.Sub(start), nil
		case <-timeout:
			return 0, errors.New("the lean sink reported nothing within 5 minutes")
		}
	}
}

// ---------------------------------------------------------------------------------------
// Latency.

// echoConn is one connection to an echo, timed one byte at a time.
type echoConn struct {
	// trip sends b and reads one byte back.
	trip  func(b byte) (byte, error)
	close func()
	sent  int
	rtts  []time.Duration
}

func dialEcho(addr string) (*echoConn, error) {
	c, err := net.Dial("tcp", addr)
	if err != nil {
		return nil, err
	}
	c.SetDeadline(time.Now().Add(10 * time.Minute))
	buf := make([]byte, 1)
	trip := func(b byte) (byte, error) {
		buf[0] = b
		if _, err := c.Write(buf); err != nil {
			return 0, err
		}
		_, err := io.ReadFull(c, buf)
		return buf[0], err
	}
	return &echoConn{trip: trip, close: func() { c.Close() }}, nil
}

// dialAgentEcho goes straight to the agent's echo tunnel with a Go WebSocket client, one
// binary message per byte each way: what the agent and its service cost by themselves.
func dialAgentEcho(p *platform) (*echoConn, error) {
	route, err := p.AgentRoute("myapp")
	if err != nil {
		return nil, err
	}
	ws, _, err := websocket.DefaultDialer.Dial("ws://"+route+"/nimbara-tunnel/echo",
		http.Header{"Authorization": {token}})
	if err != nil {
		return nil, err
	}
	ws.UnderlyingConn().SetDeadline(time.Now().Add(10 * time.Minute))
	trip := func(b byte) (byte, error) {
		if err := ws.WriteMessage(websocket.BinaryMessage, []byte{b}); err != nil {
			return 0, err
		}
		_, data, err := ws.ReadMessage()
		if err != nil {
			return 0, err
		}
		if len(data) != 1 {
			return 0, fmt.Errorf("a message of %d bytes", len(data))
		}
		return data[0], nil
	}
	return &echoConn{trip: trip, close: func() { ws.Close() }}, nil
}

// roundTrips makes n one-byte round trips, keeping their times when keep is set.
func (e *echoConn) roundTrips(n int, keep bool) error {
	for i := 0; i < n; i++ {
		want := byte(e.sent*7 + 1)
		e.sent++
		start := time.Now()
		got, err := e.trip(want)
		elapsed := time.Since(start)
		if err != nil {
			return fmt.Errorf("round trip %d: %w", e.sent, err)
		}
		if got != want {
			return fmt.Errorf("round trip %d: sent %#x, got %#x", e.sent, want, got)
		}
		if keep {
			e.rtts = append(e.rtts, elapsed)
		}
	}
	return nil
}

// sorted returns the kept times, sorted.
func (e *echoConn) sorted() []time.Duration {
	s := append([]time.Duration(nil), e.rtts...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return s
}

// quantile of sorted d: the smallest value with at least q of the values at or below it.
func quantile(d []time.Duration, q float64) time.Duration {
	i := int(float64(len(d))*q+0.999999) - 1
	if i < 0 {
		i = 0
	}
	if i >= len(d) {
		i = len(d) - 1
	}
	return d[i]
}

// ---------------------------------------------------------------------------------------
// Many connections.

type manyResult struct {
	ok      int      // connections that got every byte back right
	reached int      // connections open and forwarding when the sample was taken
	errs    []string // the first few failures
	elapsed time.Duration
}

// manyConnections opens conns connections to the echo at addr at once. Each sends size
// bytes of its own in four writes and reads them back: the first quarter, then a
// barrier, at which every connection is open and has carried data both ways, where
// sample runs once; then the rest, written and read concurrently. Nothing is closed
// before everything has come back: the tunnel ends a forwarding when either direction
// ends.
func manyConnections(addr string, conns, size int, sample func(reached int)) manyResult {
	var res manyResult
	var mu sync.Mutex
	fail := func(i int, err error) {
		mu.Lock()
		defer mu.Unlock()
		if len(res.errs) < 5 {
			res.errs = append(res.errs, fmt.Sprintf("connection %d: %v", i, err))
		}
	}
	var ok, reached, arrived int64
	arrivedAll := make(chan struct{})
	arrive := func() {
		if atomic.AddInt64(&arrived, 1) == int64(conns) {
			close(arrivedAll)
		}
	}
	release := make(chan struct{})
	quarter := size / 4
	var wg sync.WaitGroup
	start := time.Now()
	for i := 0; i < conns; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			counted := false // at the barrier
			defer func() {
				if !counted {
					arrive()
				}
			}()
			data := make([]byte, size)
			rand.New(rand.NewSource(int64(i) + 1)).Read(data)
			got := make([]byte, size)
			c, err := net.DialTimeout("tcp", addr, time.Minute)
			if err != nil {
				fail(i, err)
				return
			}
			defer c.Close()
			c.SetDeadline(time.Now().Add(3 * time.Minute))
			if _, err := c.Write(data[:quarter]); err != nil {
				fail(i, fmt.Errorf("write: %w", err))
				return
			}
			if _, err := io.ReadFull(c, got[:quarter]); err != nil {
				fail(i, fmt.Errorf("read of the first %d bytes: %w", quarter, err))
				return
			}
			atomic.AddInt64(&reached, 1)
			counted = true
			arrive()
			<-release
			written := make(chan error, 1)
			go func() {
				for off := quarter; off < size; off += quarter {
					end := off + quarter
					if end > size || size-end < quarter {
						end = size
					}
					if _, err := c.Write(data[off:end]); err != nil {
						written <- err
						return
					}
					if end == size {
						break
					}
				}
				written <- nil
			}()
			n, err := io.ReadFull(c, got[quarter:])
			if werr := <-written; werr != nil {
				fail(i, fmt.Errorf("write: %w", werr))
				return
			}
			if err != nil {
				fail(i, fmt.Errorf("read after %d of %d bytes: %w", quarter+n, size, err))
				return
			}
			if !bytes.Equal(got, data) {
				for k := range got {
					if got[k] != data[k] {
						fail(i, fmt.Errorf("byte %d differs: sent %#x, got %#x", k, data[k], got[k]))
						break
					}
				}
				return
			}
			atomic.AddInt64(&ok, 1)
		}(i)
	}
	select {
	case <-arrivedAll:
	case <-time.After(3 * time.Minute):
	}
	sample(int(atomic.LoadInt64(&reached)))
	close(release)
	wg.Wait()
	res.elapsed = time.Since(start)
	res.ok, res.reached = int(ok), int(reached)
	return res
}

// ---------------------------------------------------------------------------------------

func cpuModel() string {
	data, _ := os.ReadFile("/proc/cpuinfo")
	for _, line := range strings.Split(string(data), "\n") {
		if k, v, ok := strings.Cut(line, ":"); ok && strings.TrimSpace(k) == "model name" {
			return strings.TrimSpace(v)
		}
	}
	return "unknown"
}

// loadAverage is the first three fields of /proc/loadavg: how busy the machine was.
func loadAverage() string {
	data, _ := os.ReadFile("/proc/loadavg")
	f := strings.Fields(string(data))
	if len(f) < 3 {
		return "unknown"
	}
	return strings.Join(f[:3], " ")
}

func mbps(size int64, d time.Duration) float64 { return float64(size) / 1e6 / d.Seconds() }

func median(d []time.Duration) time.Duration {
	s := append([]time.Duration(nil), d...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return s[len(s)/2]
}

func micros(d time.Duration) string { return fmt.Sprintf("%.1f µs", float64(d.Nanoseconds())/1e3) }

func verdict(met bool) string {
	if met {
		return "met"
	}
	return "MISSED"
}

// series is one path's figure over the rounds, alternating with the other paths'.
type series struct {
	name string
	// kind is "anchor" (what a user would run instead), "limit" (what the machine allows)
	// or "check" (the sandbox's agent: it checks every byte, its speed is its own).
	kind string
	vals []float64
}

func (s *series) median() float64 {
	v := append([]float64(nil), s.vals...)
	sort.Float64s(v)
	return v[len(v)/2]
}

// spread is "lowest-highest" of the rounds.
func spread(v []float64, format string) string {
	lo, hi := v[0], v[0]
	for _, x := range v {
		if x < lo {
			lo = x
		}
		if x > hi {
			hi = x
		}
	}
	return fmt.Sprintf(format+"-"+format, lo, hi)
}

// ratios are ours / theirs, round by round.
func ratios(ours, theirs *series) []float64 {
	r := make([]float64, len(ours.vals))
	for i := range r {
		r[i] = ours.vals[i] / theirs.vals[i]
	}
	return r
}

func main() {
	driver := flag.String("driver", "", "the tunnel driver (build/default/tests/tunnel_driver)")
	cfhost := flag.String("cfhost", "", "the sandbox host")
	platformBin := flag.String("platform", "", "the sandbox platform")
	leanBin := flag.String("lean", "", "the lean agent (build/default/bench/lean_agent)")
	size := flag.Int64("bytes", 1<<30, "bytes sent on the throughput connection")
	runs := flag.Int("runs", 5, "rounds of throughput and of round trips")
	rtts := flag.Int("rtts", 20000, "timed one-byte round trips")
	warmup := flag.Int("warmup", 1000, "round trips before timing")
	conns := flag.Int("conns", 1000, "connections at once")
	connBytes := flag.Int("conn-bytes", 64<<10, "bytes each of those sends and reads back")
	jsonOut := flag.String("json", "", "write the figures for the report here")
	flag.Parse()
	if *driver == "" || *cfhost == "" || *platformBin == "" || *leanBin == "" || *runs < 1 ||
		*rtts < *runs || *conns < 1 || *connBytes < 4 {
		flag.Usage()
		os.Exit(2)
	}
	if _, err := exec.LookPath("socat"); err != nil {
		must(errors.New("socat is needed for the comparison (scripts/deps.sh installs it)"))
	}
	raiseDescriptorLimit()
	loadBefore := loadAverage()
	defer cleanup()
	interrupted := make(chan os.Signal, 1)
	signal.Notify(interrupted, syscall.SIGINT, syscall.SIGTERM)
	go func() {
		<-interrupted
		cleanup()
		os.Exit(1)
	}()

	work, err := os.MkdirTemp("", "tunnel-bench")
	must(err)
	atExit(func() { os.RemoveAll(work) })
	logPath := filepath.Join(os.TempDir(), "tunnel-bench.log")
	logFile, err := os.Create(logPath)
	must(err)
	atExit(func() { logFile.Close() })

	// The far ends, the sandbox and the tunnels: to the lean agent, the measure; to the
	// sandbox's agent, which checks every byte (SHA-256) and whose figure is its own.
	lean := startLeanAgent(*leanBin, logFile)
	p := startPlatform(*platformBin, work, lean.ws, logFile)
	_, _, err = benchenv.Home(work, p.PlainURL, token)
	must(err)
	leanSink := startTunnel(*cfhost, *driver, work, p, "leanapp", SinkService, logFile)
	leanEcho := startTunnel(*cfhost, *driver, work, p, "leanapp", "echo", logFile)
	sinkTunnel := startTunnel(*cfhost, *driver, work, p, "myapp", SinkService, logFile)
	echoTunnel := startTunnel(*cfhost, *driver, work, p, "myapp", "echo", logFile)

	// The anchors: socat as it comes (8 KiB buffers), one and two in a row, which cross as
	// many processes as the tunnel does. The limits: loopback straight to the lean agent's
	// TCP services, and socat with 256 KiB buffers, one and two in a row.
	loop := func(port int) string { return fmt.Sprintf("127.0.0.1:%d", port) }
	big := []string{"-b", "262144"}
	echoRelay := startSocat(lean.tcpEcho, logFile)
	echoRelay2 := startSocat(echoRelay.port, logFile)
	echoBig := startSocat(lean.tcpEcho, logFile, big...)
	echoBig2 := startSocat(echoBig.port, logFile, big...)
	sinkRelay := startSocat(lean.tcpSink, logFile)
	sinkRelay2 := startSocat(sinkRelay.port, logFile)
	sinkBig := startSocat(lean.tcpSink, logFile, big...)
	sinkBig2 := startSocat(sinkBig.port, logFile, big...)

	fail := func(what string, t *tunnel, err error) {
		msg := fmt.Sprintf("%s: %v", what, err)
		if t != nil {
			msg += fmt.Sprintf("\nlast output of the %s tunnel to %s:\n%s", t.service, t.app, t.output())
		}
		msg += "\n(the platform's, cfhost's, socat's and the lean agent's standard error: " + logPath + ")"
		must(errors.New(msg))
	}

	// Throughput, in alternating rounds. Every path but the sandbox's goes into the lean
	// sink; the sandbox's agent checks the stream's SHA-256.
	pat := newPattern()
	want := pat.sum(*size)
	type path struct {
		series
		tunnel *tunnel
		run    func(size int64, sum string) (time.Duration, error)
	}
	toLean := func(addr string, reports chan leanReport) func(int64, string) (time.Duration, error) {
		return func(size int64, _ string) (time.Duration, error) {
			return throughputLean(addr, reports, pat, size)
		}
	}
	paths := []*path{
		{series{name: "tarnwick to the lean agent", kind: "tarnwick"}, leanSink, toLean(leanSink.addr(), lean.sink)},
		{series{name: "tarnwick to the sandbox's agent (checked)", kind: "check"}, sinkTunnel,
			func(size int64, sum string) (time.Duration, error) {
				return throughputTunnel(p, sinkTunnel, pat, size, sum)
			}},
		{series{name: "socat relay", kind: "anchor"}, nil, toLean(loop(sinkRelay.port), lean.tcpSinkReports)},
		{series{name: "two socat relays in a row", kind: "anchor"}, nil, toLean(loop(sinkRelay2.port), lean.tcpSinkReports)},
		{series{name: "loopback", kind: "limit"}, nil, toLean(loop(lean.tcpSink), lean.tcpSinkReports)},
		{series{name: "socat -b 262144", kind: "limit"}, nil, toLean(loop(sinkBig.port), lean.tcpSinkReports)},
		{series{name: "two socat -b 262144 in a row", kind: "limit"}, nil, toLean(loop(sinkBig2.port), lean.tcpSinkReports)},
	}
	// One untimed run of each first, of at most 64 MiB: the first connection of a fresh
	// process runs against cold caches and a Go heap still growing.
	warm := *size
	if warm > 64<<20 {
		warm = 64 << 20
	}
	warmSum := pat.sum(warm)
	for _, pa := range paths {
		if _, err := pa.run(warm, warmSum); err != nil {
			fail("throughput, "+pa.name+" (warm-up)", pa.tunnel, err)
		}
	}
	for i := 0; i < *runs; i++ {
		fmt.Printf("throughput round %d:", i+1)
		for _, pa := range paths {
			d, err := pa.run(*size, want)
			if err != nil {
				fail("throughput, "+pa.name, pa.tunnel, err)
			}
			pa.vals = append(pa.vals, mbps(*size, d))
			fmt.Printf(" %s %.0f MB/s;", pa.name, mbps(*size, d))
		}
		fmt.Println()
	}

	// Latency: one connection each, warmed up, then timed in alternating blocks (one per
	// round), so that all see the machine in the same state (on a small machine, round
	// trips depend much on where and how soon the processes are woken).
	type echoPath struct {
		name   string
		kind   string
		tunnel *tunnel
		conn   *echoConn
		p50    series
		p99    series
	}
	echoes := []*echoPath{
		{name: "tarnwick to the lean agent", kind: "tarnwick", tunnel: leanEcho},
		{name: "tarnwick to the sandbox's agent", kind: "check", tunnel: echoTunnel},
		{name: "socat relay", kind: "anchor"},
		{name: "two socat relays in a row", kind: "anchor"},
		{name: "loopback", kind: "limit"},
		{name: "socat -b 262144", kind: "limit"},
		{name: "two socat -b 262144 in a row", kind: "limit"},
		{name: "the sandbox's agent alone (Go WebSocket client)", kind: "check"},
	}
	addrs := []string{leanEcho.addr(), echoTunnel.addr(), loop(echoRelay.port), loop(echoRelay2.port),
		loop(lean.tcpEcho), loop(echoBig.port), loop(echoBig2.port)}
	for i, e := range echoes {
		var err error
		if i < len(addrs) {
			e.conn, err = dialEcho(addrs[i])
		} else {
			e.conn, err = dialAgentEcho(p)
		}
		if err == nil {
			err = e.conn.roundTrips(*warmup, false)
		}
		if err != nil {
			fail("round trips, "+e.name, e.tunnel, err)
		}
	}
	for b := 0; b < *runs; b++ {
		n := *rtts / *runs
		if b == 0 {
			n += *rtts % *runs
		}
		for _, e := range echoes {
			e.conn.rtts = nil
			if err := e.conn.roundTrips(n, true); err != nil {
				fail("round trips, "+e.name, e.tunnel, err)
			}
			sorted := e.conn.sorted()
			e.p50.vals = append(e.p50.vals, float64(quantile(sorted, 0.5).Nanoseconds())/1e3)
			e.p99.vals = append(e.p99.vals, float64(quantile(sorted, 0.99).Nanoseconds())/1e3)
		}
	}
	for _, e := range echoes {
		e.conn.close()
		e.p50.name, e.p99.name, e.p50.kind, e.p99.kind = e.name, e.name, e.kind, e.kind
		fmt.Printf("round trips, %s: median %.1f µs (rounds %s), p99 %.1f µs (rounds %s)\n", e.name,
			e.p50.median(), spread(e.p50.vals, "%.1f"), e.p99.median(), spread(e.p99.vals, "%.1f"))
	}

	// Many connections through the tunnel, the driver watched all along.
	pid := echoTunnel.driver
	time.Sleep(200 * time.Millisecond) // the latency connection's end settles
	fdBefore := openDescriptors(pid)
	rssBefore := statusKiB(pid, "VmRSS")
	var fdPeak int64
	stopWatch := make(chan struct{})
	watched := make(chan struct{})
	go func() {
		defer close(watched)
		for {
			if n := int64(openDescriptors(pid)); n > atomic.LoadInt64(&fdPeak) {
				atomic.StoreInt64(&fdPeak, n)
			}
			select {
			case <-stopWatch:
				return
			case <-time.After(10 * time.Millisecond):
			}
		}
	}()
	var hwmOpen, rssOpen int64
	var fdOpen int
	many := manyConnections(echoTunnel.addr(), *conns, *connBytes, func(reached int) {
		hwmOpen, rssOpen, fdOpen = statusKiB(pid, "VmHWM"), statusKiB(pid, "VmRSS"), openDescriptors(pid)
		fmt.Printf("%d connections open and forwarding: driver VmRSS %.1f MB, VmHWM %.1f MB, %d descriptors\n",
			reached, float64(rssOpen)*1024/1e6, float64(hwmOpen)*1024/1e6, fdOpen)
	})
	hwmEnd := statusKiB(pid, "VmHWM")
	fdAfter := openDescriptors(pid)
	for deadline := time.Now().Add(10 * time.Second); fdAfter > fdBefore && time.Now().Before(deadline); {
		time.Sleep(50 * time.Millisecond)
		fdAfter = openDescriptors(pid)
	}
	close(stopWatch)
	<-watched
	if n := int64(fdOpen); n > fdPeak {
		fdPeak = n
	}
	rssAfter := statusKiB(pid, "VmRSS")
	fmt.Printf("%d connections through the tunnel in %v: %d with every byte right", *conns,
		many.elapsed.Round(time.Millisecond), many.ok)
	if len(many.errs) > 0 {
		fmt.Printf("; first failures:\n  %s", strings.Join(many.errs, "\n  "))
	}
	fmt.Printf("\ndriver: VmRSS %.1f MB before, %.1f MB after; VmHWM %.1f MB at the end\n",
		float64(rssBefore)*1024/1e6, float64(rssAfter)*1024/1e6, float64(hwmEnd)*1024/1e6)
	if many.ok != *conns {
		fmt.Printf("last output of the echo tunnel:\n%s\n", echoTunnel.output())
	}

	// The same connections through socat, which checks the harness itself.
	var relayPss int64
	relayMany := manyConnections(fmt.Sprintf("127.0.0.1:%d", echoRelay.port), *conns, *connBytes, func(reached int) {
		relayPss = treePssKiB(echoRelay.cmd.Process.Pid)
		fmt.Printf("%d connections open through socat: %d processes, %.1f MB (PSS)\n", reached,
			1+len(childrenOf(echoRelay.cmd.Process.Pid)), float64(relayPss)*1024/1e6)
	})
	fmt.Printf("%d connections through socat in %v: %d with every byte right\n", *conns,
		relayMany.elapsed.Round(time.Millisecond), relayMany.ok)
	for _, e := range relayMany.errs {
		fmt.Println("  " + e)
	}

	// The table: tarnwick to the lean agent against every other path, median of the rounds
	// and the spread of the rounds; ratios round by round.
	host, _ := os.Hostname()
	fmt.Printf("\nmachine: %s, %d CPUs (nproc), %s; %s\n", host, runtime.NumCPU(), cpuModel(),
		time.Now().Format("2006-01-02 15:04:05 MST"))
	fmt.Printf("load average (1, 5, 15 min): %s at the start, %s at the end\n", loadBefore, loadAverage())
	fmt.Printf("throughput: %d bytes on one connection, %d rounds; latency: %d round trips after %d, in %d rounds; %d connections of %d bytes each\n\n",
		*size, *runs, *rtts, *warmup, *runs, *conns, *connBytes)
	fmt.Println("tarnwick: the tunnel to the lean agent; anchor: what a user would run instead; limit: what the machine allows")
	tw := tabwriter.NewWriter(os.Stdout, 0, 0, 2, ' ', 0)
	fmt.Fprintln(tw, "figure\tagainst\tkind\ttarnwick (rounds)\tother (rounds)\tratio (rounds)")
	var rows []benchrow.Row
	var notes []string
	compare := func(figure, unit, format string, ours *series, others []*series, goals map[string]func(r float64) (string, bool)) {
		for _, o := range others {
			kind := o.kind
			r := ratios(ours, o)
			fmt.Fprintf(tw, "%s\t%s\t%s\t"+format+" %s (%s)\t"+format+" %s (%s)\t%.2f (%s)\n", figure, o.name, kind,
				ours.median(), unit, spread(ours.vals, format), o.median(), unit, spread(o.vals, format),
				ours.median()/o.median(), spread(r, "%.2f"))
			row := benchrow.Of("tunnel: "+figure, unit, ours.median(), o.median(), kind+": "+o.name)
			if g, ok := goals[o.name]; ok {
				goal, met := g(ours.median() / o.median())
				row = row.WithGoal(goal, met)
			}
			rows = append(rows, row)
			notes = append(notes, fmt.Sprintf("tunnel: %s against %s (%s): tarnwick %s, %s %s %s; ratio %s over %d rounds",
				figure, o.name, kind, spread(ours.vals, format), o.name, spread(o.vals, format), unit, spread(r, "%.2f"), len(r)))
		}
	}
	var others []*series
	for _, pa := range paths[1:] {
		others = append(others, &pa.series)
	}
	compare("throughput, one connection", "MB/s", "%.0f", &paths[0].series, others,
		map[string]func(float64) (string, bool){
			"socat relay":                  func(r float64) (string, bool) { return ">= 0.5 x anchor", r >= 0.5 },
			"two socat relays in a row":    func(r float64) (string, bool) { return ">= anchor", r >= 1 },
			"two socat -b 262144 in a row": func(r float64) (string, bool) { return ">= limit", r >= 1 },
		})
	var p50s, p99s []*series
	for _, e := range echoes[1:] {
		p50s, p99s = append(p50s, &e.p50), append(p99s, &e.p99)
	}
	compare("1-byte round trip, median", "µs", "%.1f", &echoes[0].p50, p50s,
		map[string]func(float64) (string, bool){
			"two socat relays in a row": func(r float64) (string, bool) { return "<= anchor", r <= 1 },
		})
	compare("1-byte round trip, p99", "µs", "%.1f", &echoes[0].p99, p99s,
		map[string]func(float64) (string, bool){
			"socat relay": func(r float64) (string, bool) { return "<= 2 x anchor", r <= 2 },
		})
	peakMB := float64(hwmEnd) * 1024 / 1e6
	relayMB := float64(relayPss) * 1024 / 1e6
	fmt.Fprintf(tw, "memory, %d connections (driver peak RSS; socat PSS)\tsocat relay\tanchor\t%.1f MB\t%.1f MB\t%.2f (< 100 MB: %s)\n", *conns, peakMB,
		relayMB, peakMB/relayMB, verdict(hwmEnd > 0 && peakMB < 100))
	fmt.Fprintf(tw, "connections with every byte right\tsocat relay\tanchor\t%d / %d\t%d / %d\t- (%d: %s)\n", many.ok, *conns,
		relayMany.ok, *conns, *conns, verdict(many.ok == *conns))
	fmt.Fprintf(tw, "driver descriptors before / peak / after\t-\t-\t%d / %d / %d\t-\t- (after = before: %s)\n",
		fdBefore, fdPeak, fdAfter, verdict(fdAfter == fdBefore))
	tw.Flush()

	rows = append(rows,
		benchrow.Of(fmt.Sprintf("tunnel: memory at %d connections", *conns), "MB", peakMB, relayMB,
			"anchor: socat and its forks (PSS)").WithGoal("< 100 MB", hwmEnd > 0 && peakMB < 100),
		benchrow.Of(fmt.Sprintf("tunnel: connections of %d with every byte right", *conns), "",
			float64(many.ok), float64(relayMany.ok), "anchor: socat relay").WithGoal("all", many.ok == *conns))
	notes = append([]string{
		fmt.Sprintf("tunnel: throughput is %d bytes on one connection into the lean agent's sink (bench/leanagent: C, "+
			"unmasks and counts), medians of %d alternating rounds; the sandbox's agent (Go, SHA-256 of every byte) "+
			"checks the stream; round trips: %d after %d, in %d alternating blocks, to the lean agent's echo",
			*size, *runs, *rtts, *warmup, *runs),
		fmt.Sprintf("tunnel: %d connections at once to the sandbox's echo, %d bytes each, echoed and checked; plug-in "+
			"descriptors before / peak / after: %d / %d / %d", *conns, *connBytes, fdBefore, fdPeak, fdAfter),
	}, notes...)
	must(benchrow.Write(*jsonOut, benchrow.File{Bench: "tunnel", Rows: rows, Notes: notes}))
}
