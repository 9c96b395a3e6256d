// command_bench times a full command, `cf restart-inplace myapp`, against the sandbox
// platform with added latency on every request, as against a distant platform over HTTPS
// (Cloud Controller and agent both behind TLS). The anchor is the floor: the requests that
// the command must make, one after the other, each costing the added latency, plus the
// command's fixed wait as the test setting shortens it. Also counted: the TCP connections
// the plug-in opened (one per host is the least: the Cloud Controller and the agent).
//
//	command_bench -plugin P -cfhost C -platform S [-latency 20ms] [-scale 0.01] [-n 5]
//	              [-json FILE]
package main

import (
	"bufio"
	"flag"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"sort"
	"strings"
	"time"

	"sandbox/benchenv"
	"sandbox/benchrow"
)

const token = "bearer command-bench"

// The command's one fixed wait, between the restart and the status report.
const commandWait = 3 * time.Second

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "command_bench:", err)
		os.Exit(1)
	}
}

type stats struct {
	Connections map[string]int `json:"connections"`
}

func (s stats) plugin() int {
	return s.Connections["http"] + s.Connections["https"] + s.Connections["agent"]
}

// lines counts the lines of a file, 0 when it does not exist.
func lines(path string) int {
	f, err := os.Open(path)
	if err != nil {
		return 0
	}
	defer f.Close()
	n := 0
	for sc := bufio.NewScanner(f); sc.Scan(); {
		n++
	}
	return n
}

func median(d []time.Duration) time.Duration {
	s := append([]time.Duration(nil), d...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return s[len(s)/2]
}

func main() {
	plugin := flag.String("plugin", "", "the plug-in binary")
	cfhost := flag.String("cfhost", "", "the sandbox host")
	platformBin := flag.String("platform", "", "the sandbox platform")
	latency := flag.Duration("latency", 20*time.Millisecond, "added to every request")
	scale := flag.Float64("scale", 0.01, "TARNWICK_WAIT_SCALE: shortens the command's fixed wait")
	runs := flag.Int("n", 5, "runs")
	jsonOut := flag.String("json", "", "write the figures for the report here")
	flag.Parse()
	if *plugin == "" || *cfhost == "" || *platformBin == "" || *runs < 1 {
		flag.Usage()
		os.Exit(2)
	}

	work, err := os.MkdirTemp("", "command-bench")
	must(err)
	defer os.RemoveAll(work)
	state := `{"token": "` + token + `", "apps": [{"name": "myapp", "guid": "g-1", "space": "s-1",
	  "state": "STARTED", "mode": "dev", "runtime": "running", "agentTls": true}]}`
	record := filepath.Join(work, "record.jsonl")
	p, err := benchenv.StartPlatform(*platformBin, work, state, os.Stderr, "-latency", latency.String(),
		"-record", record)
	must(err)
	defer p.Stop()
	home, script, err := benchenv.Home(work, p.HTTPSURL, token)
	must(err)

	var times []time.Duration
	var requests, connections []int
	for i := 0; i < *runs; i++ {
		var before, after stats
		must(p.Control("/_sandbox/stats", &before))
		recorded := lines(record)
		cmd := exec.Command(*cfhost, "-plugin", *plugin, "-script", script, "run", "restart-inplace", "myapp")
		cmd.Env = append(os.Environ(), "CF_HOME="+home, "CF_COLOR=false", "CF_TRACE=",
			"SSL_CERT_FILE="+p.CAFile, fmt.Sprintf("TARNWICK_WAIT_SCALE=%g", *scale))
		start := time.Now()
		out, err := cmd.CombinedOutput()
		elapsed := time.Since(start)
		if err != nil || !strings.Contains(string(out), "OK") || strings.Contains(string(out), "Failed") {
			must(fmt.Errorf("restart-inplace failed: %v\n%s", err, out))
		}
		must(p.Control("/_sandbox/stats", &after))
		times = append(times, elapsed)
		requests = append(requests, lines(record)-recorded)
		connections = append(connections, after.plugin()-before.plugin())
		fmt.Printf("run %d: %v, %d requests, %d connections\n", i+1, elapsed.Round(time.Millisecond),
			requests[i], connections[i])
	}
	for i := range requests {
		if requests[i] != requests[0] {
			must(fmt.Errorf("the runs made different numbers of requests: %v", requests))
		}
	}
	wait := time.Duration(float64(commandWait) * *scale)
	floor := time.Duration(requests[0])*(*latency) + wait
	wall := median(times)
	maxConns := 0
	for _, c := range connections {
		if c > maxConns {
			maxConns = c
		}
	}
	fmt.Printf("restart-inplace: median %v; floor %v (%d requests x %v + the wait %v); ratio %.2f; at most %d connections\n",
		wall.Round(time.Millisecond), floor, requests[0], *latency, wait, float64(wall)/float64(floor), maxConns)

	const hosts = 2 // the Cloud Controller and the agent
	ms := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
	err = benchrow.Write(*jsonOut, benchrow.File{
		Bench: "command",
		Rows: []benchrow.Row{
			benchrow.Of(fmt.Sprintf("restart-inplace, %v per request: wall time", *latency), "ms", ms(wall), ms(floor),
				"floor: requests x latency + wait"),
			benchrow.Of("restart-inplace: connections opened", "", float64(maxConns), hosts,
				"one per host").WithGoal("= anchor", maxConns == hosts),
		},
		Notes: []string{fmt.Sprintf("restart-inplace: median of %d runs over HTTPS to the Cloud Controller and the agent; "+
			"%d requests per run, each delayed %v by the platform; the 3-second wait shortened to %v "+
			"(TARNWICK_WAIT_SCALE=%g); the host's RPC calls are local and not delayed", *runs, requests[0], *latency, wait, *scale)},
	})
	must(err)
}
