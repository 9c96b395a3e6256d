// upload_bench measures `cf update-file` of a whole directory over loopback, each figure
// beside what a user would do by hand (the anchor) and beside what this machine allows at
// most (the limit), all measured in the same run, in alternating rounds.
//
//	upload_bench -plugin P -cfhost C -platform S -sink K -send D -readfloor R
//	             [-mb 1000] [-small 20000] [-tiny 200000] [-n 5] [-check=true]
//	             [-keep DIR] [-json FILE]
//
// Two trees, random bytes (nothing compresses): "large", `small` files of 4 KiB in 200
// folders and three large files that bring it to `mb` megabytes (10^6 bytes); and "tiny",
// `tiny` files of 64 bytes in the same folders.
//
// The receiver is upload_sink (bench/uploadsink), twice: over plain HTTP and over TLS with
// a self-signed certificate made for the run. It reads the form into a 1 MiB buffer,
// counts and discards it, and answers as the agent answers. The sandbox's Cloud Controller
// names a sink as the route of the application that the upload goes to, so the plug-in's
// other requests (the application's summary, the dev-mode marker) go to the sandbox and the
// upload alone to the sink.
//
// In every round, into the same sink, plain and TLS:
//   - the plug-in, as cf runs it (the sandbox host; the time is the host's whole run);
//   - the anchor: `zip -0 -r -y -q`, then curl sending the archive as the same form (file
//     part "files.zip", expand "true"); zip runs once per round, its time counted in both;
//   - the limit: upload_send sending the plug-in's own form, saved by the sink from an
//     upload before the rounds, with sendfile (plain) or SSL_write (TLS); for the tiny tree
//     also upload_readfloor, which reads every file of the tree on one thread.
//
// Every upload is checked at the sink (as many bytes as announced, the form's closing
// boundary last). With -check, each tree also goes once to the sandbox's agent, which
// extracts it, and every file it holds then is compared with the tree (path, size,
// SHA-256): correctness, not speed.
package main

import (
	"bufio"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"math"
	"math/big"
	mrand "math/rand"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"syscall"
	"time"

	"sandbox/benchenv"
	"sandbox/benchrow"
)

const token = "bearer upload-bench"

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "upload_bench:", err)
		os.Exit(1)
	}
}

func writeRandom(path string, size int64, rnd *mrand.Rand, buf []byte) {
	f, err := os.Create(path)
	must(err)
	for size > 0 {
		n := int64(len(buf))
		if n > size {
			n = size
		}
		rnd.Read(buf[:n])
		_, err := f.Write(buf[:n])
		must(err)
		size -= n
	}
	must(f.Close())
}

// makeTree writes count files of size bytes in 200 x 7 folders below root, and when
// totalMB is above what they make, three large files that bring the tree to it.
func makeTree(root string, count int, size int64, totalMB int) {
	rnd := rand1()
	buf := make([]byte, 1<<20)
	var total int64
	for i := 0; i < count; i++ {
		dir := filepath.Join(root, fmt.Sprintf("pkg%03d", i%200), fmt.Sprintf("mod%02d", i%7))
		must(os.MkdirAll(dir, 0o755))
		writeRandom(filepath.Join(dir, fmt.Sprintf("file%06d.js", i)), size, rnd, buf)
		total += size
	}
	if rest := int64(totalMB)*1000*1000 - total; totalMB > 0 && rest > 0 {
		must(os.MkdirAll(filepath.Join(root, "assets"), 0o755))
		for i := 0; i < 3; i++ {
			writeRandom(filepath.Join(root, "assets", fmt.Sprintf("blob%d.bin", i)), rest/3, rnd, buf)
		}
	}
}

func maxInt(a, b int64) int64 {
	if a > b {
		return a
	}
	return b
}

func rand1() *mrand.Rand { return mrand.New(mrand.NewSource(1)) }

// tree is one tree of the benchmark.
type tree struct {
	name, dir string
	label     string // for the report: "upload of 1000 MB in 20,003 files"
	files     map[string]fileSum
	bytes     int64
}

type fileSum struct {
	size   int64
	sha256 string
}

// survey reads the tree: every regular file's size and SHA-256, by "/"-separated path.
func survey(name, dir string) tree {
	t := tree{name: name, dir: dir, files: map[string]fileSum{}}
	must(filepath.Walk(dir, func(p string, info os.FileInfo, err error) error {
		if err != nil || !info.Mode().IsRegular() {
			return err
		}
		f, err := os.Open(p)
		if err != nil {
			return err
		}
		defer f.Close()
		h := sha256.New()
		if _, err := io.Copy(h, f); err != nil {
			return err
		}
		rel, _ := filepath.Rel(dir, p)
		t.files[filepath.ToSlash(rel)] = fileSum{info.Size(), hex.EncodeToString(h.Sum(nil))}
		t.bytes += info.Size()
		return nil
	}))
	size := thousands(int64(float64(t.bytes)/1e6 + 0.5))
	if t.bytes < 100e6 {
		size = fmt.Sprintf("%.3g", float64(t.bytes)/1e6)
	}
	t.label = fmt.Sprintf("upload of %s MB in %s files", size, thousands(int64(len(t.files))))
	return t
}

func thousands(n int64) string {
	s := strconv.FormatInt(n, 10)
	for i := len(s) - 3; i > 0; i -= 3 {
		s = s[:i] + "," + s[i:]
	}
	return s
}

// makeCert writes a self-signed certificate for localhost and its key into dir.
func makeCert(dir string) (cert, key string) {
	priv, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	must(err)
	template := &x509.Certificate{
		SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "upload-bench sink"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(24 * time.Hour),
		IsCA: true, BasicConstraintsValid: true, DNSNames: []string{"localhost"},
		KeyUsage:    x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &priv.PublicKey, priv)
	must(err)
	keyDER, err := x509.MarshalPKCS8PrivateKey(priv)
	must(err)
	cert, key = filepath.Join(dir, "sink-cert.pem"), filepath.Join(dir, "sink-key.pem")
	must(os.WriteFile(cert, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), 0o644))
	must(os.WriteFile(key, pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: keyDER}), 0o600))
	return
}

// sink is a running upload_sink.
type sink struct {
	cmd   *exec.Cmd
	stdin io.WriteCloser
	port  string
	lines chan string
}

func startSink(binary string, args ...string) *sink {
	cmd := exec.Command(binary, args...)
	stdin, err := cmd.StdinPipe()
	must(err)
	stdout, err := cmd.StdoutPipe()
	must(err)
	cmd.Stderr = os.Stderr
	must(cmd.Start())
	s := &sink{cmd: cmd, stdin: stdin, lines: make(chan string, 16)}
	scanner := bufio.NewScanner(stdout)
	if !scanner.Scan() {
		must(fmt.Errorf("%s did not start", binary))
	}
	s.port = scanner.Text()[strings.LastIndexByte(scanner.Text(), ':')+1:]
	go func() {
		for scanner.Scan() {
			s.lines <- scanner.Text()
		}
		close(s.lines)
	}()
	return s
}

func (s *sink) stop() {
	s.stdin.Close()
	s.cmd.Wait()
}

// received checks the sink's line for the upload to target and returns its body's bytes.
func (s *sink) received(target string) int64 {
	var line string
	select {
	case l, ok := <-s.lines:
		if !ok {
			must(fmt.Errorf("the sink ended"))
		}
		line = l
	case <-time.After(10 * time.Second):
		must(fmt.Errorf("the sink told nothing of %s", target))
	}
	fields := strings.Fields(line)
	if len(fields) != 5 || fields[1] != target {
		must(fmt.Errorf("the sink got %q, expected the upload to %s", line, target))
	}
	got, _ := strconv.ParseInt(strings.TrimPrefix(fields[2], "got="), 10, 64)
	declared, _ := strconv.ParseInt(strings.TrimPrefix(fields[3], "declared="), 10, 64)
	if (declared >= 0 && got != declared) || fields[4] != "end=ok" {
		must(fmt.Errorf("the upload to %s did not arrive whole: %s", target, line))
	}
	return got
}

type usage struct {
	MaxRSSKiB   int64   `json:"maxRssKiB"`
	UserSeconds float64 `json:"userSeconds"`
	SysSeconds  float64 `json:"sysSeconds"`
}

// maxRSSKiB is the peak resident memory of a command that has ended.
func maxRSSKiB(cmd *exec.Cmd) int64 {
	if u, ok := cmd.ProcessState.SysUsage().(*syscall.Rusage); ok {
		return u.Maxrss
	}
	return 0
}

// bench holds what every measurement needs.
type bench struct {
	plugin, cfhost, script, home, work, cert string
	send, readfloor                          string
	plain, tls                               *sink
	runs                                     int
}

func (b *bench) pluginEnv() []string {
	return append(os.Environ(), "CF_HOME="+b.home, "CF_COLOR=false", "CF_TRACE=", "TMPDIR="+b.work,
		"SSL_CERT_FILE="+b.cert)
}

// upload runs the plug-in's update-file of t to remote of app, and returns its wall time
// and usage.
func (b *bench) upload(t tree, app, remote string) (time.Duration, usage) {
	usageFile := filepath.Join(b.work, "usage.json")
	cmd := exec.Command(b.cfhost, "-plugin", b.plugin, "-script", b.script, "-usage-out", usageFile,
		"run", "update-file", app, remote, t.dir)
	cmd.Env = b.pluginEnv()
	start := time.Now()
	out, err := cmd.CombinedOutput()
	elapsed := time.Since(start)
	if err != nil || !strings.Contains(string(out), "Use 'cf restart-inplace'") {
		must(fmt.Errorf("the plug-in failed: %v\n%s", err, out))
	}
	var u usage
	data, err := os.ReadFile(usageFile)
	must(err)
	must(json.Unmarshal(data, &u))
	return elapsed, u
}

func run(cmd *exec.Cmd) time.Duration {
	start := time.Now()
	out, err := cmd.CombinedOutput()
	elapsed := time.Since(start)
	if err != nil {
		must(fmt.Errorf("%s: %v\n%s", strings.Join(cmd.Args, " "), err, out))
	}
	return elapsed
}

// series are the times of one contender, round by round.
type series []time.Duration

func (s series) median() time.Duration {
	v := append(series(nil), s...)
	sort.Slice(v, func(i, j int) bool { return v[i] < v[j] })
	if len(v)%2 == 0 {
		return (v[len(v)/2-1] + v[len(v)/2]) / 2
	}
	return v[len(v)/2]
}

func (s series) spread() string {
	lo, hi := s[0], s[0]
	for _, d := range s {
		if d < lo {
			lo = d
		}
		if d > hi {
			hi = d
		}
	}
	return fmt.Sprintf("%.3f-%.3f s", lo.Seconds(), hi.Seconds())
}

// ratios are s / other round by round, as "lo-hi".
func (s series) ratios(other series) string {
	lo, hi := 1e9, 0.0
	for i := range s {
		r := s[i].Seconds() / other[i].Seconds()
		lo, hi = math.Min(lo, r), math.Max(hi, r)
	}
	return fmt.Sprintf("%.2f-%.2f", lo, hi)
}

// measured is what the rounds of one tree gave.
type measured struct {
	pluginPlain, pluginTLS, sendPlain, sendTLS, zip, curlPlain, curlTLS, readFloor series
	handPlain, handTLS                                                             series
	peak, handPeak                                                                 int64 // KiB
	formBytes                                                                      int64
}

// rounds measures t: a first upload whose form the plain sink saves, then b.runs rounds.
func (b *bench) rounds(t tree, withFloor bool) measured {
	var m measured
	formTarget := "/VKOAGENT/v1/files/save/" + t.name
	b.upload(t, "sink", "/save/"+t.name)
	m.formBytes = b.plain.received(formTarget)
	head, body := filepath.Join(b.work, t.name+".head"), filepath.Join(b.work, t.name+".body")
	defer os.Remove(body)
	archive := filepath.Join(b.work, "files.zip")
	plainURL := "http://127.0.0.1:" + b.plain.port
	tlsURL := "https://localhost:" + b.tls.port

	for i := 0; i < b.runs; i++ {
		steps := []func(){
			func() {
				target := fmt.Sprintf("/VKOAGENT/v1/files/bench/p%d", i)
				d, u := b.upload(t, "sink", target[len("/VKOAGENT/v1/files"):])
				if got := b.plain.received(target); got != m.formBytes {
					must(fmt.Errorf("the plug-in's form was %d bytes, then %d", m.formBytes, got))
				}
				m.pluginPlain, m.peak = append(m.pluginPlain, d), maxInt(m.peak, u.MaxRSSKiB)
				fmt.Printf("    plug-in, plain        %7.3f s (CPU %.2f s user, %.2f s system, %.1f MB)\n",
					d.Seconds(), u.UserSeconds, u.SysSeconds, float64(u.MaxRSSKiB)/1024)
			},
			func() {
				target := fmt.Sprintf("/VKOAGENT/v1/files/bench/t%d", i)
				d, u := b.upload(t, "sinktls", target[len("/VKOAGENT/v1/files"):])
				b.tls.received(target)
				m.pluginTLS, m.peak = append(m.pluginTLS, d), maxInt(m.peak, u.MaxRSSKiB)
				fmt.Printf("    plug-in, TLS          %7.3f s (CPU %.2f s user, %.2f s system, %.1f MB)\n",
					d.Seconds(), u.UserSeconds, u.SysSeconds, float64(u.MaxRSSKiB)/1024)
			},
			func() {
				target := fmt.Sprintf("/VKOAGENT/v1/files/bench/s%d", i)
				d := run(exec.Command(b.send, "-target", target, head, body, "127.0.0.1:"+b.plain.port))
				b.plain.received(target)
				m.sendPlain = append(m.sendPlain, d)
				fmt.Printf("    form sent, sendfile   %7.3f s\n", d.Seconds())
			},
			func() {
				target := fmt.Sprintf("/VKOAGENT/v1/files/bench/u%d", i)
				d := run(exec.Command(b.send, "-tls", b.cert, "-target", target, head, body,
					"127.0.0.1:"+b.tls.port))
				b.tls.received(target)
				m.sendTLS = append(m.sendTLS, d)
				fmt.Printf("    form sent, SSL_write  %7.3f s\n", d.Seconds())
			},
			func() {
				os.Remove(archive)
				zip := exec.Command("zip", "-0", "-r", "-y", "-q", archive, ".")
				zip.Dir = t.dir
				z := run(zip)
				m.handPeak = maxInt(m.handPeak, maxRSSKiB(zip))
				curl := func(base, target string, extra ...string) (time.Duration, *exec.Cmd) {
					args := append([]string{"-sS", "-f", "-o", "/dev/null", "-X", "PUT",
						"-H", "Authorization: " + token,
						"-F", "file=@" + archive + ";filename=files.zip;type=application/octet-stream",
						"-F", "expand=true"}, extra...)
					cmd := exec.Command("curl", append(args, base+target)...)
					return run(cmd), cmd
				}
				target := fmt.Sprintf("/VKOAGENT/v1/files/bench/h%d", i)
				c, cmd := curl(plainURL, target)
				b.plain.received(target)
				m.handPeak = maxInt(m.handPeak, maxRSSKiB(cmd))
				target = fmt.Sprintf("/VKOAGENT/v1/files/bench/k%d", i)
				ct, cmd := curl(tlsURL, target, "--cacert", b.cert)
				b.tls.received(target)
				m.handPeak = maxInt(m.handPeak, maxRSSKiB(cmd))
				os.Remove(archive)
				m.zip, m.curlPlain, m.curlTLS = append(m.zip, z), append(m.curlPlain, c), append(m.curlTLS, ct)
				m.handPlain, m.handTLS = append(m.handPlain, z+c), append(m.handTLS, z+ct)
				fmt.Printf("    zip %.3f s, then curl: plain %.3f s, TLS %.3f s\n", z.Seconds(), c.Seconds(), ct.Seconds())
			},
		}
		if withFloor {
			steps = append(steps, func() {
				cmd := exec.Command(b.readfloor, t.dir)
				d := run(cmd)
				m.readFloor = append(m.readFloor, d)
				fmt.Printf("    tree read on one thread %7.3f s\n", d.Seconds())
			})
		}
		fmt.Printf("  round %d:\n", i+1)
		// Every other round in the reverse order, so that no contender always follows
		// the same one.
		for j := range steps {
			if i%2 == 1 {
				j = len(steps) - 1 - j
			}
			steps[j]()
		}
	}
	return m
}

// check uploads t into the sandbox's agent, which extracts it, and compares what the
// agent then holds with t. It returns the time and the number of files that arrived right.
func (b *bench) check(p *benchenv.Platform, t tree) (time.Duration, int) {
	remote := "/check/" + t.name
	d, _ := b.upload(t, "myapp", remote)
	var entries []struct {
		Path   string `json:"path"`
		Type   string `json:"type"`
		Size   int64  `json:"size"`
		Sha256 string `json:"sha256"`
	}
	must(p.Control("/_sandbox/apps/myapp/files", &entries))
	prefix := strings.TrimPrefix(remote, "/") + "/"
	right, extra := 0, 0
	for _, e := range entries {
		if e.Type != "file" || !strings.HasPrefix(e.Path, prefix) {
			continue
		}
		if want, ok := t.files[strings.TrimPrefix(e.Path, prefix)]; ok && want.size == e.Size && want.sha256 == e.Sha256 {
			right++
		} else {
			extra++
		}
	}
	fmt.Printf("  into the sandbox's agent, which extracts it: %.3f s, %d of %d files right, %d others\n",
		d.Seconds(), right, len(t.files), extra)
	if extra > 0 {
		right = 0 // a file that the tree does not hold, or holds otherwise, fails the check
	}
	return d, right
}

func main() {
	var b bench
	flag.StringVar(&b.plugin, "plugin", "", "the plug-in binary")
	flag.StringVar(&b.cfhost, "cfhost", "", "the sandbox host")
	platformBin := flag.String("platform", "", "the sandbox platform")
	sinkBin := flag.String("sink", "", "upload_sink")
	flag.StringVar(&b.send, "send", "", "upload_send")
	flag.StringVar(&b.readfloor, "readfloor", "", "upload_readfloor")
	mb := flag.Int("mb", 1000, "size of the large tree in MB")
	small := flag.Int("small", 20000, "number of files of 4 KiB in the large tree")
	tiny := flag.Int("tiny", 200000, "number of files of 64 bytes in the tiny tree")
	flag.IntVar(&b.runs, "n", 5, "rounds")
	check := flag.Bool("check", true, "send each tree once to the sandbox's agent, which extracts it, and compare")
	keep := flag.String("keep", "", "build the trees here (kept, and used again by a run of the same sizes)")
	jsonOut := flag.String("json", "", "write the figures for the report here")
	flag.Parse()
	if b.plugin == "" || b.cfhost == "" || *platformBin == "" || *sinkBin == "" || b.send == "" ||
		b.readfloor == "" || b.runs < 1 {
		flag.Usage()
		os.Exit(2)
	}
	for _, tool := range []string{"zip", "curl"} {
		if _, err := exec.LookPath(tool); err != nil {
			must(fmt.Errorf("%s is needed for the comparison (apt-get install zip curl)", tool))
		}
	}

	work, err := os.MkdirTemp("", "upload-bench")
	must(err)
	defer os.RemoveAll(work)
	b.work = work
	trees := *keep
	if trees == "" {
		trees = filepath.Join(work, "trees")
	}
	// Each tree in a folder named by its shape, made whole before its mark is written, so
	// that trees of other sizes (a quick run's) stay beside it.
	made := func(name string, count int, size int64, totalMB int) string {
		dir := filepath.Join(trees, name)
		if _, err := os.Stat(dir + ".made"); err != nil {
			must(os.RemoveAll(dir))
			makeTree(dir, count, size, totalMB)
			must(os.WriteFile(dir+".made", nil, 0o644))
		}
		return dir
	}
	large := survey("large", made(fmt.Sprintf("large-%dMB-%d", *mb, *small), *small, 4096, *mb))
	small64 := survey("tiny", made(fmt.Sprintf("tiny-%d", *tiny), *tiny, 64, 0))

	cert, key := makeCert(work)
	b.cert = cert
	b.plain = startSink(*sinkBin, "-save", work)
	defer b.plain.stop()
	b.tls = startSink(*sinkBin, "-tls", cert, key)
	defer b.tls.stop()

	// The sinks' applications have no agent of the sandbox: their route is the sink's.
	state := fmt.Sprintf(`{"token": %q, "apps": [
	  {"name": "sink", "guid": "g-1", "space": "s-1", "state": "STARTED", "mode": "dev",
	   "agent": false, "routes": [{"host": "127.0.0.1:%s"}]},
	  {"name": "sinktls", "guid": "g-2", "space": "s-1", "state": "STARTED", "mode": "dev",
	   "agent": false, "routes": [{"host": "localhost:%s"}]},
	  {"name": "myapp", "guid": "g-3", "space": "s-1", "state": "STARTED", "mode": "dev"}]}`,
		token, b.plain.port, b.tls.port)
	p, err := benchenv.StartPlatform(*platformBin, work, state, os.Stderr)
	must(err)
	defer p.Stop()
	b.home, b.script, err = benchenv.Home(work, p.PlainURL, token)
	must(err)

	const (
		anchorPlain = "zip -0 -r -y -q, then curl -F"
		anchorTLS   = "zip -0 -r -y -q, then curl -F over TLS"
		limitPlain  = "limit: the plug-in's form ready-made, sendfile"
		limitTLS    = "limit: the plug-in's form ready-made, SSL_write"
		limitRead   = "limit: the tree read on one thread (walk, open, read, close)"
	)
	var rows []benchrow.Row
	var notes []string
	for _, t := range []tree{large, small64} {
		floor := t.name == "tiny"
		fmt.Printf("%s (%s bytes):\n", t.label, thousands(t.bytes))
		m := b.rounds(t, floor)
		mb := float64(t.bytes) / 1e6
		pp, pt := m.pluginPlain.median(), m.pluginTLS.median()
		fmt.Printf("  medians: plug-in plain %.3f s (%.0f MB/s), TLS %.3f s (%.0f MB/s); by hand plain %.3f s, TLS %.3f s;\n"+
			"           form sent plain %.3f s, TLS %.3f s; peak memory plug-in %.1f MB, zip or curl %.1f MB\n",
			pp.Seconds(), mb/pp.Seconds(), pt.Seconds(), mb/pt.Seconds(), m.handPlain.median().Seconds(),
			m.handTLS.median().Seconds(), m.sendPlain.median().Seconds(), m.sendTLS.median().Seconds(),
			float64(m.peak)/1024, float64(m.handPeak)/1024)

		plain, tls := t.label+" into the sink, plain: time", t.label+" into the sink, TLS: time"
		handRow := benchrow.Of(plain, "s", pp.Seconds(), m.handPlain.median().Seconds(), anchorPlain)
		memoryRow := benchrow.Of(t.label+": the plug-in's peak memory", "MB", float64(m.peak)/1024,
			float64(m.handPeak)/1024, "the larger of zip's and curl's")
		if !floor {
			// Where the far end costs nothing, packing while sending shows: at least twice
			// as fast as packing, then sending, in less memory than a few buffers.
			handRow = handRow.WithGoal("<= anchor / 2", pp*2 <= m.handPlain.median())
			memoryRow = memoryRow.WithGoal("< 20 MB", float64(m.peak)/1024 < 20)
		} else {
			// Many small files: the central directory grows with their number.
			memoryRow = memoryRow.WithGoal("< 40 MB", float64(m.peak)/1024 < 40)
		}
		rows = append(rows, handRow,
			benchrow.Of(plain, "s", pp.Seconds(), m.sendPlain.median().Seconds(), limitPlain))
		if floor {
			rows = append(rows, benchrow.Of(plain, "s", pp.Seconds(), m.readFloor.median().Seconds(), limitRead).
				WithGoal("<= 1.2 x limit", pp.Seconds() <= 1.2*m.readFloor.median().Seconds()))
		}
		tlsLimitRow := benchrow.Of(tls, "s", pt.Seconds(), m.sendTLS.median().Seconds(), limitTLS)
		if !floor {
			tlsLimitRow = tlsLimitRow.WithGoal("<= 1.15 x limit", pt.Seconds() <= 1.15*m.sendTLS.median().Seconds())
		}
		rows = append(rows,
			benchrow.Of(tls, "s", pt.Seconds(), m.handTLS.median().Seconds(), anchorTLS),
			tlsLimitRow,
			memoryRow)
		note := fmt.Sprintf("%s: the form %s bytes; spread over %d rounds (min-max): plug-in plain %s, TLS %s; "+
			"by hand plain %s (zip %s), TLS %s; form sent plain %s, TLS %s",
			t.label, thousands(m.formBytes), b.runs, m.pluginPlain.spread(), m.pluginTLS.spread(),
			m.handPlain.spread(), m.zip.spread(), m.handTLS.spread(), m.sendPlain.spread(), m.sendTLS.spread())
		if floor {
			note += ", tree read " + m.readFloor.spread()
		}
		note += fmt.Sprintf("; ratio per round to the anchor plain %s, TLS %s; to the limit plain %s, TLS %s",
			m.pluginPlain.ratios(m.handPlain), m.pluginTLS.ratios(m.handTLS),
			m.pluginPlain.ratios(m.sendPlain), m.pluginTLS.ratios(m.sendTLS))
		if floor {
			note += ", read " + m.pluginPlain.ratios(m.readFloor)
		}
		notes = append(notes, note)

		if *check {
			d, right := b.check(p, t)
			extracting := t.label + " into the sandbox agent, which extracts it"
			rows = append(rows, benchrow.Alone(extracting+": time (one run, a check)", "s", d.Seconds()),
				benchrow.Of(extracting+": files right", "", float64(right), float64(len(t.files)), "the tree's files").
					WithGoal("all", right == len(t.files)))
		}
	}
	notes = append([]string{fmt.Sprintf("upload: two trees of random bytes, %d rounds, each contender "+
		"in turn (every other round in reverse order), over loopback into upload_sink (reads into a "+
		"1 MiB buffer, counts, discards, answers as the agent), plain and TLS; the sandbox's Cloud "+
		"Controller names the sink as the application's route, so the upload alone goes to the sink; "+
		"the plug-in's time is the sandbox host's whole run of update-file, its requests to the "+
		"Cloud Controller included; medians; zip runs once per round and counts in both anchors", b.runs)},
		notes...)
	must(benchrow.Write(*jsonOut, benchrow.File{Bench: "upload", Rows: rows, Notes: notes}))
}
