// tunnel_probe drives the local tunnel (tests/tunnel_driver, run by cfhost in the
// plug-in's place) through the cases that stress how a forwarding ends and how tunnels
// are made, against the sandbox platform, and prints what each side got.
//
//	tunnel_probe -driver D -cfhost C -platform S [-runs 3] [-bytes 10485760]
//	             [-flood 104857600] [-conns 20] [-cases ending,flood,stalled,latency]
//
// The cases:
//   - ending: the agent sends 1,000,000 bytes and a close frame while the local program
//     still sends; and the local program sends -bytes to the echo and ends its sending
//     half while it reads. The bytes each side received, how the local stream ended, and
//     the agent's record (what ended the tunnel, the close code).
//   - flood: an agent that sends -flood bytes of pings before it reads anything; the
//     driver's peak resident memory (VmHWM), and whether the flood went through (a client
//     that stops reading while its pongs back up stalls it for good).
//   - stalled: the agent leaves the first connection's handshake unanswered; how long a
//     connection made 1 s later waits for its echo.
//   - latency: -conns connections at once with 100 ms of latency per request at the
//     agent; how long the last waits for its echo.
package main

import (
	"bufio"
	"crypto/rand"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"sandbox/benchenv"
	"sandbox/jsonl"
)

const token = "bearer tunnel-probe"

var (
	driver, cfhost, platformBin string
	logFile                     *os.File
)

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "tunnel_probe:", err)
		os.Exit(1)
	}
}

// record holds the fields of the agent's record of a tunnel that are printed here.
type record struct {
	Ended           string `json:"ended"`
	CloseCode       *int   `json:"closeCode"`
	ToService       int64  `json:"toService"`
	ToClient        int64  `json:"toClient"`
	ServiceReceived *int64 `json:"serviceReceived"`
	PingFlood       int64  `json:"pingFlood"`
	Messages        struct {
		Pong int `json:"pong"`
	} `json:"messages"`
	Error string `json:"error"`
}

func (r record) String() string {
	code, received := "none", "?"
	if r.CloseCode != nil {
		code = strconv.Itoa(*r.CloseCode)
	}
	if r.ServiceReceived != nil {
		received = strconv.FormatInt(*r.ServiceReceived, 10)
	}
	s := fmt.Sprintf("agent: ended %s, close code %s, service received %s, sent to the client %d",
		r.Ended, code, received, r.ToClient)
	if r.Error != "" {
		s += ", error " + r.Error
	}
	return s
}

// sandbox is a platform with one application and one tunnel to one of its services.
type sandbox struct {
	work     string
	platform *benchenv.Platform
	tunnels  string
	host     *exec.Cmd
	driver   int
	addr     string
}

// start runs a platform whose application has the given tunnel fault and scripted
// answers (JSON), with extra platform flags, and a tunnel to service.
func start(fault, script, service string, flags ...string) *sandbox {
	work, err := os.MkdirTemp("", "tunnel-probe")
	must(err)
	s := &sandbox{work: work, tunnels: filepath.Join(work, "tunnels.jsonl")}
	if script == "" {
		script = "[]"
	}
	state := fmt.Sprintf(`{"token": %q, "apps": [{"name": "myapp", "guid": "g-1", "space": "s-1",
	  "state": "STARTED", "mode": "dev", "tunnelFault": %q}], "script": %s}`, token, fault, script)
	s.platform, err = benchenv.StartPlatform(platformBin, work, state, logFile,
		append([]string{"-tunnels", s.tunnels}, flags...)...)
	must(err)
	home, hostScript, err := benchenv.Home(work, s.platform.PlainURL, token)
	must(err)
	l, err := net.Listen("tcp", "127.0.0.1:0")
	must(err)
	s.addr = l.Addr().String()
	l.Close()
	port := s.addr[strings.LastIndex(s.addr, ":")+1:]
	s.host = exec.Command(cfhost, "-plugin", driver, "-platform", s.platform.PlainURL, "-script", hostScript,
		"run", "lifecycleTunnel", service, "myapp", "localport="+port)
	s.host.Env = append(os.Environ(), "CF_HOME="+home, "CF_COLOR=false",
		"CF_TRACE="+filepath.Join(work, "trace"))
	s.host.Stderr = logFile
	out, err := s.host.StdoutPipe()
	must(err)
	must(s.host.Start())
	listening := make(chan struct{})
	go func() {
		sc := bufio.NewScanner(out)
		seen := false
		for sc.Scan() {
			if !seen && strings.Contains(sc.Text(), "The local server is listening on") {
				seen = true
				close(listening)
			}
		}
	}()
	select {
	case <-listening:
	case <-time.After(30 * time.Second):
		must(errors.New("the tunnel does not listen after 30 s"))
	}
	s.driver = childOf(s.host.Process.Pid)
	return s
}

func (s *sandbox) stop() {
	if s.driver != 0 {
		syscall.Kill(s.driver, syscall.SIGTERM)
	}
	s.host.Wait()
	s.platform.Stop()
	os.RemoveAll(s.work)
}

// awaitRecord waits for the n-th record of the tunnels file.
func (s *sandbox) awaitRecord(n int, limit time.Duration) (record, error) {
	for deadline := time.Now().Add(limit); time.Now().Before(deadline); time.Sleep(10 * time.Millisecond) {
		recs, err := jsonl.Decode[record](s.tunnels)
		if err == nil && len(recs) >= n {
			return recs[n-1], nil
		}
	}
	return record{}, fmt.Errorf("no record %d within %v", n, limit)
}

func childOf(pid int) int {
	tasks, _ := filepath.Glob(fmt.Sprintf("/proc/%d/task/*/children", pid))
	for _, f := range tasks {
		data, _ := os.ReadFile(f)
		if fields := strings.Fields(string(data)); len(fields) > 0 {
			n, _ := strconv.Atoi(fields[0])
			return n
		}
	}
	return 0
}

func statusKiB(pid int, key string) int64 {
	data, _ := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid))
	for _, line := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(line, key+":") {
			if f := strings.Fields(line[len(key)+1:]); len(f) > 0 {
				n, _ := strconv.ParseInt(f[0], 10, 64)
				return n
			}
		}
	}
	return -1
}

// howEnded names the end of a read: the end of the stream, or the error.
func howEnded(err error) string {
	if err == nil || errors.Is(err, io.EOF) {
		return "end of stream"
	}
	if errors.Is(err, syscall.ECONNRESET) {
		return "reset"
	}
	return err.Error()
}

// program is a local program on the tunnel: it sends (size bytes and then ends its
// sending half, or without end until its reading has ended) while it reads to the end.
func program(addr string, size int64) (received int64, end error) {
	c, err := net.Dial("tcp", addr)
	must(err)
	defer c.Close()
	c.SetDeadline(time.Now().Add(2 * time.Minute))
	data := make([]byte, 256<<10)
	rand.Read(data)
	var stop atomic.Bool
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		for sent := int64(0); !stop.Load() && (size == 0 || sent < size); {
			n := int64(len(data))
			if size > 0 && size-sent < n {
				n = size - sent
			}
			if _, err := c.Write(data[:n]); err != nil {
				return
			}
			sent += n
		}
		if size > 0 {
			c.(*net.TCPConn).CloseWrite()
		}
	}()
	received, end = io.Copy(io.Discard, c)
	stop.Store(true)
	wg.Wait()
	return received, end
}

func ending(runs int, size int64) {
	fmt.Println("== ending while the other side sends")
	const agentSends = 1000000
	s := start(fmt.Sprintf("close-frame-after:%d", agentSends), "", "echo")
	for i := 1; i <= runs; i++ {
		got, end := program(s.addr, 0)
		r, err := s.awaitRecord(i, 30*time.Second)
		must(err)
		fmt.Printf("agent's close frame after %d bytes, program still sending, run %d: the program received %d bytes, then %s; %s\n",
			agentSends, i, got, howEnded(end), r)
	}
	s.stop()
	s = start("", "", "echo")
	for i := 1; i <= runs; i++ {
		got, end := program(s.addr, size)
		r, err := s.awaitRecord(i, 30*time.Second)
		must(err)
		fmt.Printf("program sends %d bytes to the echo and ends its sending half, run %d: it received %d bytes back, then %s; %s\n",
			size, i, got, howEnded(end), r)
	}
	s.stop()
}

func flood(size int64) {
	fmt.Println("== ping flood")
	s := start(fmt.Sprintf("ping-flood:%d", size), "", "echo")
	before := statusKiB(s.driver, "VmHWM")
	c, err := net.Dial("tcp", s.addr)
	must(err)
	begin := time.Now()
	c.Write([]byte("x"))
	// An agent that reads nothing until its flood is out never answers a client that
	// stops reading while its pongs back up.
	c.SetReadDeadline(time.Now().Add(20 * time.Second))
	one := make([]byte, 1)
	_, readErr := io.ReadFull(c, one)
	answered := "the echo answered"
	if readErr != nil {
		answered = "no echo (the flood stalled)"
	}
	peak := statusKiB(s.driver, "VmHWM")
	fmt.Printf("%d bytes of pings: %s after %v; driver VmHWM %.1f MB before the connection, %.1f MB after\n",
		size, answered, time.Since(begin).Round(time.Millisecond), float64(before)/1024, float64(peak)/1024)
	c.Close()
	if r, err := s.awaitRecord(1, 30*time.Second); err == nil {
		fmt.Printf("  the agent sent %d bytes of pings and read %d pongs; %s\n", r.PingFlood, r.Messages.Pong, r)
	}
	s.stop()
}

// echoOnce connects to addr, sends a byte and waits for it to come back: the time it took.
func echoOnce(addr string, limit time.Duration) (time.Duration, error) {
	begin := time.Now()
	c, err := net.Dial("tcp", addr)
	if err != nil {
		return 0, err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(limit))
	if _, err := c.Write([]byte("y")); err != nil {
		return 0, err
	}
	one := make([]byte, 1)
	_, err = io.ReadFull(c, one)
	return time.Since(begin), err
}

func stalled() {
	fmt.Println("== a stalled handshake")
	script := `[{"method": "GET", "path": "/nimbara-tunnel/echo", "status": 200, "times": 1,
	  "fault": "stall:600000"}]`
	s := start("", script, "echo")
	first, err := net.Dial("tcp", s.addr)
	must(err)
	defer first.Close()
	first.Write([]byte("x"))
	time.Sleep(time.Second)
	waited, err := echoOnce(s.addr, 5*time.Minute)
	fmt.Printf("the agent leaves the first connection's handshake unanswered; a connection made 1 s later is served after %v (%v)\n",
		waited.Round(time.Millisecond), err)
	s.stop()
}

func latency(conns int) {
	fmt.Println("== many connections, 100 ms of latency per request at the agent")
	s := start("", "", "echo", "-latency", "100ms")
	var wg sync.WaitGroup
	times := make([]time.Duration, conns)
	for i := 0; i < conns; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			d, err := echoOnce(s.addr, time.Minute)
			if err != nil {
				fmt.Println("  connection", i, err)
			}
			times[i] = d
		}(i)
	}
	wg.Wait()
	var last time.Duration
	for _, d := range times {
		if d > last {
			last = d
		}
	}
	fmt.Printf("%d connections at once: the last was served after %v\n", conns, last.Round(time.Millisecond))
	s.stop()
}

func main() {
	flag.StringVar(&driver, "driver", "", "the tunnel driver (build/default/tests/tunnel_driver)")
	flag.StringVar(&cfhost, "cfhost", "", "the sandbox host")
	flag.StringVar(&platformBin, "platform", "", "the sandbox platform")
	runs := flag.Int("runs", 3, "runs of each ending case")
	size := flag.Int64("bytes", 10<<20, "what the local program sends before it ends its sending half")
	floodSize := flag.Int64("flood", 100<<20, "bytes of pings in the flood")
	conns := flag.Int("conns", 20, "connections at once with latency")
	cases := flag.String("cases", "ending,flood,stalled,latency", "which cases to run")
	flag.Parse()
	if driver == "" || cfhost == "" || platformBin == "" {
		flag.Usage()
		os.Exit(2)
	}
	var err error
	logFile, err = os.Create(filepath.Join(os.TempDir(), "tunnel-probe.log"))
	must(err)
	for _, c := range strings.Split(*cases, ",") {
		switch c {
		case "ending":
			ending(*runs, *size)
		case "flood":
			flood(*floodSize)
		case "stalled":
			stalled()
		case "latency":
			latency(*conns)
		default:
			must(fmt.Errorf("no case %q", c))
		}
	}
}
