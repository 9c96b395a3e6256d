// command_bench times a full command against the sandbox platform with added latency on
// every request, as against a distant platform over HTTPS (Cloud Controller and agent both
// behind TLS): `cf restart-inplace myapp` (its one fixed wait, 3 s, shortened by -scale), or
// `cf mode appN dev` (the switch: set-env, restart and unset-env through the host, the mode
// probes; each run switches an application of its own, which starts at once). The anchor
// is the floor: the requests that the command must make, one after the other, each
// costing the added latency, plus the command's fixed waits as the test setting shortens
// them. What is left over the floor is the command's fixed cost; at -latency 0 the same
// runs give the plug-in's own time per command: the wall time less the shortened waits
// (the host's start and its core commands included, as cf's are). Also counted: the TCP
// connections the plug-in opened (one per host is the least: the Cloud Controller and the
// agent).
//
//	command_bench -plugin P -cfhost C -platform S [-command restart-inplace|mode-dev]
//	              [-latency 20ms] [-scale 0.01] [-n 5] [-json FILE]
package main

import (
	"bufio"
	"encoding/json"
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

// A command as the bench runs it: its arguments for run i, the platform's state with the
// applications of every run, what the host needs beyond the token, and the command's
// fixed waits before -scale shortens them.
type command struct {
	args  func(i int) []string
	state func(runs int) string
	host  func(p *benchenv.Platform) []string
	wait  time.Duration
}

var commands = map[string]command{
	"restart-inplace": {
		args: func(int) []string { return []string{"restart-inplace", "myapp"} },
		state: func(int) string {
			return `{"token": "` + token + `", "apps": [{"name": "myapp", "guid": "g-1", "space": "s-1",
			  "state": "STARTED", "mode": "dev", "runtime": "running", "agentTls": true}]}`
		},
		host: func(*benchenv.Platform) []string { return nil },
		wait: 3 * time.Second, // between the restart and the status report
	},
	"mode-dev": {
		args: func(i int) []string { return []string{"mode", fmt.Sprintf("app%d", i), "dev"} },
		state: func(runs int) string {
			apps := make([]string, runs)
			for i := range apps {
				apps[i] = fmt.Sprintf(`{"name": "app%d", "guid": "g-%d", "space": "s-1", "state": "STARTED",
				  "mode": "normal", "runtime": "running", "agentTls": true, "restartMillis": 0}`, i, i)
			}
			return `{"token": "` + token + `", "apps": [` + strings.Join(apps, ",") + `]}`
		},
		// The host's core commands act on the platform; the restart finds the instances
		// running at its first look.
		host: func(p *benchenv.Platform) []string { return []string{"-platform", p.PlainURL, "-poll-interval", "1ms"} },
		wait: 0, // the probes wait only when the mode does not show at once
	},
}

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

// The plug-in's CPU times as the host's -usage-out writes them.
type usage struct {
	UserSeconds float64 `json:"userSeconds"`
	SysSeconds  float64 `json:"sysSeconds"`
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
	name := flag.String("command", "restart-inplace", "restart-inplace or mode-dev")
	latency := flag.Duration("latency", 20*time.Millisecond, "added to every request")
	scale := flag.Float64("scale", 0.01, "TARNWICK_WAIT_SCALE: shortens the command's fixed wait")
	runs := flag.Int("n", 5, "runs")
	jsonOut := flag.String("json", "", "write the figures for the report here")
	flag.Parse()
	cmdSpec, known := commands[*name]
	if *plugin == "" || *cfhost == "" || *platformBin == "" || *runs < 1 || !known {
		flag.Usage()
		os.Exit(2)
	}

	work, err := os.MkdirTemp("", "command-bench")
	must(err)
	defer os.RemoveAll(work)
	state := cmdSpec.state(*runs)
	record := filepath.Join(work, "record.jsonl")
	p, err := benchenv.StartPlatform(*platformBin, work, state, os.Stderr, "-latency", latency.String(),
		"-record", record)
	must(err)
	defer p.Stop()
	home, script, err := benchenv.Home(work, p.HTTPSURL, token)
	must(err)

	var times, cpu []time.Duration
	usageFile := filepath.Join(work, "usage.json")
	var requests, connections []int
	for i := 0; i < *runs; i++ {
		var before, after stats
		must(p.Control("/_sandbox/stats", &before))
		recorded := lines(record)
		hostArgs := append([]string{"-plugin", *plugin, "-script", script, "-usage-out", usageFile},
			cmdSpec.host(p)...)
		cmd := exec.Command(*cfhost, append(append(hostArgs, "run"), cmdSpec.args(i)...)...)
		cmd.Env = append(os.Environ(), "CF_HOME="+home, "CF_COLOR=false", "CF_TRACE=",
			"SSL_CERT_FILE="+p.CAFile, fmt.Sprintf("TARNWICK_WAIT_SCALE=%g", *scale))
		start := time.Now()
		out, err := cmd.CombinedOutput()
		elapsed := time.Since(start)
		if err != nil || !strings.Contains(string(out), "OK") || strings.Contains(string(out), "Failed") {
			must(fmt.Errorf("%s failed: %v\n%s", *name, err, out))
		}
		must(p.Control("/_sandbox/stats", &after))
		times = append(times, elapsed)
		var u usage
		data, err := os.ReadFile(usageFile)
		must(err)
		must(json.Unmarshal(data, &u))
		cpu = append(cpu, time.Duration((u.UserSeconds+u.SysSeconds)*float64(time.Second)))
		requests = append(requests, lines(record)-recorded)
		connections = append(connections, after.plugin()-before.plugin())
		fmt.Printf("run %d: %v, %d requests, %d connections, the plug-in's CPU %v\n", i+1,
			elapsed.Round(time.Millisecond), requests[i], connections[i], cpu[i].Round(100*time.Microsecond))
	}
	for i := range requests {
		if requests[i] != requests[0] {
			must(fmt.Errorf("the runs made different numbers of requests: %v", requests))
		}
	}
	wait := time.Duration(float64(cmdSpec.wait) * *scale)
	floor := time.Duration(requests[0])*(*latency) + wait
	wall := median(times)
	maxConns := 0
	for _, c := range connections {
		if c > maxConns {
			maxConns = c
		}
	}
	label := *name
	if *name == "mode-dev" {
		label = "mode <app> dev"
	}
	fmt.Printf("%s: median %v; floor %v (%d requests x %v + the wait %v); ratio %.2f; over the floor %v; "+
		"the plug-in's CPU %v (median); at most %d connections\n",
		label, wall.Round(time.Millisecond), floor, requests[0], *latency, wait, float64(wall)/float64(floor),
		(wall - floor).Round(100*time.Microsecond), median(cpu).Round(100*time.Microsecond), maxConns)

	const hosts = 2 // the Cloud Controller and the agent
	ms := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }
	run := fmt.Sprintf("%s, %v per request", label, *latency)
	if *latency == 0 {
		run = label + ", no added latency"
	}
	rows := []benchrow.Row{
		benchrow.Of(run+": wall time", "ms", ms(wall), ms(floor), "floor: requests x latency + wait"),
		benchrow.Of(run+": connections opened", "", float64(maxConns), hosts,
			"one per host").WithGoal("= anchor", maxConns == hosts),
		benchrow.Alone(run+": the plug-in's CPU time (user + system)", "ms", ms(median(cpu))),
	}
	if *latency == 0 {
		// With nothing added, what is over the floor is the command's own time.
		rows[0] = benchrow.Of(run+": wall time less the waits", "ms", ms(wall-wait), 15,
			"goal: 15 ms").WithGoal("< anchor", wall-wait < 15*time.Millisecond)
	} else {
		rows[0] = rows[0].WithGoal("<= 1.05 x anchor", float64(wall) <= 1.05*float64(floor))
	}
	err = benchrow.Write(*jsonOut, benchrow.File{
		Bench: "command-" + *name,
		Rows:  rows,
		Notes: []string{fmt.Sprintf("%s: median of %d runs over HTTPS to the Cloud Controller and the agent; "+
			"%d requests per run, each delayed %v by the platform; the fixed waits (%v) shortened to %v "+
			"(TARNWICK_WAIT_SCALE=%g); the host's RPC calls are local and not delayed", label, *runs, requests[0],
			*latency, cmdSpec.wait, wait, *scale)},
	})
	must(err)
}
