// upload_bench measures `cf update-file` of a whole directory against the sandbox's
// container agent over loopback, beside what a user would do by hand with the same tree:
// `zip -0 -r -y -q`, then curl sending the same form (file part "files.zip", expand "true").
// Both go to the same agent, which reads, checks and extracts either upload the same way.
// Runs alternate; the medians, the ratio (by hand / plug-in), the plug-in's throughput and
// its peak resident memory are printed.
//
//	upload_bench -plugin P -cfhost C -platform S [-mb 500] [-small 20000] [-n 3] [-keep DIR]
//
// The tree: `small` files of 4 KiB in 200 folders, and three large files that bring the
// total to `mb` megabytes (10^6 bytes); random bytes, so nothing is compressible.
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strings"
	"time"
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

type platform struct {
	cmd   *exec.Cmd
	stdin io.WriteCloser
	url   string
}

func startPlatform(binary, dir string) *platform {
	state := `{"token": "` + token + `", "apps": [{"name": "myapp", "guid": "g-1", "space": "s-1",
	  "state": "STARTED", "mode": "dev"}]}`
	must(os.WriteFile(filepath.Join(dir, "state.json"), []byte(state), 0o644))
	cmd := exec.Command(binary, "-state", filepath.Join(dir, "state.json"))
	stdin, err := cmd.StdinPipe()
	must(err)
	stdout, err := cmd.StdoutPipe()
	must(err)
	cmd.Stderr = os.Stderr
	must(cmd.Start())
	line, err := bufio.NewReader(stdout).ReadString('\n')
	must(err)
	var ready struct {
		PlainURL string `json:"plainUrl"`
	}
	must(json.Unmarshal([]byte(line), &ready))
	return &platform{cmd: cmd, stdin: stdin, url: ready.PlainURL}
}

func (p *platform) agentRoute() string {
	resp, err := http.Get(p.url + "/_sandbox/apps/myapp")
	must(err)
	defer resp.Body.Close()
	var app struct {
		AgentRoute string `json:"agentRoute"`
	}
	must(json.NewDecoder(resp.Body).Decode(&app))
	return app.AgentRoute
}

func (p *platform) stop() {
	p.stdin.Close()
	p.cmd.Wait()
}

type usage struct {
	MaxRSSKiB int64 `json:"maxRssKiB"`
}

func main() {
	plugin := flag.String("plugin", "", "the plug-in binary")
	cfhost := flag.String("cfhost", "", "the sandbox host")
	platformBin := flag.String("platform", "", "the sandbox platform")
	mb := flag.Int("mb", 500, "size of the tree in MB")
	small := flag.Int("small", 20000, "number of small files")
	runs := flag.Int("n", 3, "runs of each")
	keep := flag.String("keep", "", "build the tree here (kept) instead of a temporary folder")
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

	p := startPlatform(*platformBin, work)
	defer p.stop()
	home := filepath.Join(work, "home")
	must(os.MkdirAll(filepath.Join(home, ".cf"), 0o755))
	config := fmt.Sprintf(`{"Target": %q, "AccessToken": %q, "OrganizationFields": {"Name": "o"},
	  "SpaceFields": {"Guid": "s-1", "Name": "dev"}}`, p.url, token)
	must(os.WriteFile(filepath.Join(home, ".cf", "config.json"), []byte(config), 0o644))
	script := fmt.Sprintf(`{"commands": [{"args": ["oauth-token"], "output": [%q]}]}`, token)
	must(os.WriteFile(filepath.Join(work, "script.json"), []byte(script), 0o644))
	route := p.agentRoute()

	var pluginTimes, handTimes, zipTimes []time.Duration
	var peak int64
	for i := 0; i < *runs; i++ {
		// The plug-in, as cf runs it.
		usageFile := filepath.Join(work, "usage.json")
		cmd := exec.Command(*cfhost, "-plugin", *plugin, "-script", filepath.Join(work, "script.json"),
			"-usage-out", usageFile, "run", "update-file", "myapp", fmt.Sprintf("/bench/p%d", i), tree)
		cmd.Env = append(os.Environ(), "CF_HOME="+home, "CF_COLOR=false", "CF_TRACE=", "TMPDIR="+work)
		start := time.Now()
		out, err := cmd.CombinedOutput()
		elapsed := time.Since(start)
		if err != nil || !strings.Contains(string(out), "Use 'cf restart-inplace'") {
			must(fmt.Errorf("the plug-in failed: %v\n%s", err, out))
		}
		pluginTimes = append(pluginTimes, elapsed)
		var u usage
		data, err := os.ReadFile(usageFile)
		must(err)
		must(json.Unmarshal(data, &u))
		if u.MaxRSSKiB > peak {
			peak = u.MaxRSSKiB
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
		curl := exec.Command("curl", "-sS", "-f", "-o", "/dev/null", "-X", "PUT",
			"-H", "Authorization: "+token, "-F", "file=@"+archive+";filename=files.zip;type=application/octet-stream",
			"-F", "expand=true", fmt.Sprintf("http://%s/VKOAGENT/v1/files/bench/h%d", route, i))
		if out, err := curl.CombinedOutput(); err != nil {
			must(fmt.Errorf("curl: %v\n%s", err, out))
		}
		handTimes = append(handTimes, time.Since(start))
		zipTimes = append(zipTimes, zipped)
		os.Remove(archive)
		fmt.Printf("run %d: plug-in %v, by hand %v (zip %v)\n", i+1, elapsed.Round(time.Millisecond),
			handTimes[i].Round(time.Millisecond), zipped.Round(time.Millisecond))
	}
	pm, hm := median(pluginTimes), median(handTimes)
	fmt.Printf("plug-in:  median %v, %.0f MB/s, peak resident memory %.1f MB\n",
		pm.Round(time.Millisecond), float64(size)/1e6/pm.Seconds(), float64(peak)/1024)
	fmt.Printf("by hand:  median %v (zip median %v), %.0f MB/s\n", hm.Round(time.Millisecond),
		median(zipTimes).Round(time.Millisecond), float64(size)/1e6/hm.Seconds())
	fmt.Printf("ratio by hand / plug-in: %.2f\n", hm.Seconds()/pm.Seconds())
}
