// upload_bench measures `cf update-file` of a whole directory against the sandbox's
// container agent over loopback, beside what a user would do by hand with the same tree:
// `zip -0 -r -y -q`, then curl sending the same form (file part "files.zip", expand "true").
// Both go to the same agent, twice over: one that reads the form and discards it, where the
// sending alone shows, and one that reads, checks and extracts either upload the same way.
// Runs alternate; the medians, the ratio (by hand / plug-in), the throughputs and the peak
// resident memory of the plug-in and of zip and curl are printed.
//
//	upload_bench -plugin P -cfhost C -platform S [-mb 500] [-small 20000] [-n 3] [-keep DIR]
//	             [-json FILE]
//
// The tree: `small` files of 4 KiB in 200 folders, and three large files that bring the
// total to `mb` megabytes (10^6 bytes); random bytes, so nothing is compressible.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"math/rand"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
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

func writeRandom(path string, size int64, rnd *rand.Rand) {
	f, err := os.Create(path)
	must(err)
	buf := make([]byte, 1<<20)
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

// makeTree writes the tree and returns its size in bytes.
func makeTree(root string, totalMB, small int) int64 {
	rnd := rand.New(rand.NewSource(1))
	var total int64
	for i := 0; i < small; i++ {
		dir := filepath.Join(root, fmt.Sprintf("pkg%03d", i%200), fmt.Sprintf("mod%02d", i%7))
		must(os.MkdirAll(dir, 0o755))
		writeRandom(filepath.Join(dir, fmt.Sprintf("file%05d.js", i)), 4096, rnd)
		total += 4096
	}
	rest := int64(totalMB)*1000*1000 - total
	if rest > 0 {
		must(os.MkdirAll(filepath.Join(root, "assets"), 0o755))
		for i := 0; i < 3; i++ {
			writeRandom(filepath.Join(root, "assets", fmt.Sprintf("blob%d.bin", i)), rest/3, rnd)
			total += rest / 3
		}
	}
	return total
}

func median(d []time.Duration) time.Duration {
	s := append([]time.Duration(nil), d...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return s[len(s)/2]
}

// maxRSSKiB is the peak resident memory of a command that has ended.
func maxRSSKiB(cmd *exec.Cmd) int64 {
	if u, ok := cmd.ProcessState.SysUsage().(*syscall.Rusage); ok {
		return u.Maxrss
	}
	return 0
}

type usage struct {
	MaxRSSKiB   int64   `json:"maxRssKiB"`
	UserSeconds float64 `json:"userSeconds"`
	SysSeconds  float64 `json:"sysSeconds"`
}

func main() {
	plugin := flag.String("plugin", "", "the plug-in binary")
	cfhost := flag.String("cfhost", "", "the sandbox host")
	platformBin := flag.String("platform", "", "the sandbox platform")
	mb := flag.Int("mb", 500, "size of the tree in MB")
	small := flag.Int("small", 20000, "number of small files")
	runs := flag.Int("n", 3, "runs of each")
	keep := flag.String("keep", "", "build the tree here (kept) instead of a temporary folder")
	jsonOut := flag.String("json", "", "write the figures for the report here")
	flag.Parse()
	if *plugin == "" || *cfhost == "" || *platformBin == "" {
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
	tree := *keep
	if tree == "" {
		tree = filepath.Join(work, "tree")
	}
	var size int64
	if _, err := os.Stat(filepath.Join(tree, "assets")); err == nil && *keep != "" {
		filepath.Walk(tree, func(_ string, info os.FileInfo, err error) error {
			if err == nil && info.Mode().IsRegular() {
				size += info.Size()
			}
			return nil
		})
	} else {
		must(os.MkdirAll(tree, 0o755))
		size = makeTree(tree, *mb, *small)
	}
	fmt.Printf("tree: %d files, %.1f MB\n", *small+3, float64(size)/1e6)

	state := `{"token": "` + token + `", "apps": [{"name": "myapp", "guid": "g-1", "space": "s-1",
	  "state": "STARTED", "mode": "dev"}, {"name": "sink", "guid": "g-2", "space": "s-1",
	  "state": "STARTED", "mode": "dev", "discardUploads": true}]}`
	p, err := benchenv.StartPlatform(*platformBin, work, state, os.Stderr)
	must(err)
	defer p.Stop()
	home, script, err := benchenv.Home(work, p.PlainURL, token)
	must(err)

	const anchor = "zip -0 -r -y -q, then curl"
	var rows []benchrow.Row
	for _, endpoint := range []struct{ app, name string }{
		{"sink", "into an agent that discards it"},
		{"myapp", "into the sandbox agent, which extracts it"},
	} {
		route, err := p.AgentRoute(endpoint.app)
		must(err)
		fmt.Printf("%s:\n", endpoint.name)
		r := measure(*runs, *plugin, *cfhost, script, home, work, tree, endpoint.app, route)
		pm, hm := median(r.plugin), median(r.hand)
		pMBps, hMBps := float64(size)/1e6/pm.Seconds(), float64(size)/1e6/hm.Seconds()
		pMB, hMB := float64(r.peak)/1024, float64(r.handPeak)/1024
		fmt.Printf("  plug-in:  median %v, %.0f MB/s, peak resident memory %.1f MB\n",
			pm.Round(time.Millisecond), pMBps, pMB)
		fmt.Printf("  by hand:  median %v (zip median %v), %.0f MB/s, peak resident memory %.1f MB (zip or curl)\n",
			hm.Round(time.Millisecond), median(r.zip).Round(time.Millisecond), hMBps, hMB)
		fmt.Printf("  ratio by hand / plug-in: %.2f\n", hm.Seconds()/pm.Seconds())

		figure := fmt.Sprintf("upload of a %.0f MB tree %s", float64(size)/1e6, endpoint.name)
		timeRow := benchrow.Of(figure+": time", "s", pm.Seconds(), hm.Seconds(), anchor)
		memoryRow := benchrow.Of(figure+": peak memory", "MB", pMB, hMB, "the larger of zip's and curl's")
		if endpoint.app == "sink" {
			// Where the far end costs nothing, packing while sending shows: at least twice
			// as fast as packing, then sending, in less memory than a few buffers.
			timeRow = timeRow.WithGoal("<= anchor / 2", pm*2 <= hm)
			memoryRow = memoryRow.WithGoal("< 20 MB", pMB < 20)
		} else {
			timeRow = timeRow.WithGoal("<= anchor", pm <= hm)
		}
		rows = append(rows, timeRow, benchrow.Of(figure+": throughput", "MB/s", pMBps, hMBps, anchor), memoryRow)
	}
	must(benchrow.Write(*jsonOut, benchrow.File{
		Bench: "upload",
		Rows:  rows,
		Notes: []string{fmt.Sprintf("upload: %d files (%d of 4 KiB in 200 folders, 3 large), random bytes, "+
			"median of %d runs each, alternating, over loopback to two sandbox agents: one that reads "+
			"the form and discards it, one that extracts it (both the same way for either sender)",
			*small+3, *small, *runs)},
	}))
}

type results struct {
	plugin, hand, zip []time.Duration
	peak, handPeak    int64 // KiB
}

// measure runs the plug-in and the anchor (zip, then curl) alternately, runs times each,
// sending tree to app's agent at route.
func measure(runs int, plugin, cfhost, script, home, work, tree, app, route string) results {
	var r results
	for i := 0; i < runs; i++ {
		// The plug-in, as cf runs it.
		usageFile := filepath.Join(work, "usage.json")
		cmd := exec.Command(cfhost, "-plugin", plugin, "-script", script,
			"-usage-out", usageFile, "run", "update-file", app, fmt.Sprintf("/bench/p%d", i), tree)
		cmd.Env = append(os.Environ(), "CF_HOME="+home, "CF_COLOR=false", "CF_TRACE=", "TMPDIR="+work)
		start := time.Now()
		out, err := cmd.CombinedOutput()
		elapsed := time.Since(start)
		if err != nil || !strings.Contains(string(out), "Use 'cf restart-inplace'") {
			must(fmt.Errorf("the plug-in failed: %v\n%s", err, out))
		}
		r.plugin = append(r.plugin, elapsed)
		var u usage
		data, err := os.ReadFile(usageFile)
		must(err)
		must(json.Unmarshal(data, &u))
		if u.MaxRSSKiB > r.peak {
			r.peak = u.MaxRSSKiB
		}

		// By hand: zip, then curl with the same form.
		archive := filepath.Join(work, "files.zip")
		os.Remove(archive)
		start = time.Now()
		zip := exec.Command("zip", "-0", "-r", "-y", "-q", archive, ".")
		zip.Dir = tree
		if out, err := zip.CombinedOutput(); err != nil {
			must(fmt.Errorf("zip: %v\n%s", err, out))
		}
		zipped := time.Since(start)
		if m := maxRSSKiB(zip); m > r.handPeak {
			r.handPeak = m
		}
		curl := exec.Command("curl", "-sS", "-f", "-o", "/dev/null", "-X", "PUT",
			"-H", "Authorization: "+token, "-F", "file=@"+archive+";filename=files.zip;type=application/octet-stream",
			"-F", "expand=true", fmt.Sprintf("http://%s/VKOAGENT/v1/files/bench/h%d", route, i))
		if out, err := curl.CombinedOutput(); err != nil {
			must(fmt.Errorf("curl: %v\n%s", err, out))
		}
		if m := maxRSSKiB(curl); m > r.handPeak {
			r.handPeak = m
		}
		r.hand = append(r.hand, time.Since(start))
		r.zip = append(r.zip, zipped)
		os.Remove(archive)
		fmt.Printf("  run %d: plug-in %v (CPU %.2f s user, %.2f s system), by hand %v (zip %v)\n", i+1,
			elapsed.Round(time.Millisecond), u.UserSeconds, u.SysSeconds,
			r.hand[i].Round(time.Millisecond), zipped.Round(time.Millisecond))
	}
	return r
}
