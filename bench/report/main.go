// bench_report reads the figures that one run of the benchmarks left in a folder and
// prints the report in Markdown: the machine, then one table in which every figure of the
// project stands beside its anchor, measured in the same run, with the ratio and the goal.
//
//	bench_report [-commit REV] [-load-before L] DIR
//
// DIR holds startup.json, command.json (restart-inplace with latency), command-mode.json
// (`mode <app> dev` with latency), command-fixed.json (restart-inplace without added
// latency: the command's own time), upload.json and tunnel.json (package sandbox/benchrow) and sanitize.json (Google Benchmark's JSON output); a missing file is
// named in the report and its figures left out.
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"math"
	"os"
	"path/filepath"
	"runtime"
	"strings"
	"syscall"
	"time"

	"sandbox/benchrow"
)

func main() {
	commit := flag.String("commit", "", "the commit the binaries were built from")
	loadBefore := flag.String("load-before", "", "the load average when the run began")
	flag.Parse()
	if flag.NArg() != 1 {
		fmt.Fprintln(os.Stderr, "usage: bench_report [-commit REV] [-load-before L] DIR")
		os.Exit(2)
	}
	dir := flag.Arg(0)

	var files []benchrow.File
	var missing []string
	for _, name := range []string{"startup", "command", "command-mode", "command-fixed", "sanitize", "upload", "tunnel"} {
		path := filepath.Join(dir, name+".json")
		var f benchrow.File
		var err error
		if name == "sanitize" {
			f, err = readGoogleBenchmark(path)
		} else {
			f, err = benchrow.Read(path)
		}
		if err != nil {
			missing = append(missing, fmt.Sprintf("%s: %v", name, err))
			continue
		}
		files = append(files, f)
	}

	fmt.Println("# Benchmarks")
	fmt.Println()
	fmt.Printf("One run of `bench/run.sh`, %s.\n\n", time.Now().UTC().Format("2006-01-02 15:04 MST"))
	fmt.Printf("- Machine: %s\n", machine())
	load := loadAverage()
	if *loadBefore != "" {
		load = *loadBefore + " at the start, " + load + " at the end"
	}
	fmt.Printf("- Load average (1, 5, 15 min): %s\n", load)
	if *commit != "" {
		fmt.Printf("- Built from commit %s with the default preset (RelWithDebInfo: -O2 -g; the plug-in "+
			"laid out for start-up by cmake/StartupLayout.cmake)\n", *commit)
	}
	fmt.Println("- ratio = tarnwick / anchor; for times and memory lower is better, for throughputs higher")
	fmt.Println()
	fmt.Println("| figure | tarnwick | anchor | anchor is | ratio | goal |")
	fmt.Println("|---|---|---|---|---|---|")
	for _, f := range files {
		for _, r := range f.Rows {
			anchor, ratio := "-", "-"
			if r.Anchor != nil {
				anchor = value(*r.Anchor, r.Unit)
				if *r.Anchor != 0 {
					ratio = fmt.Sprintf("%.2f", r.Project / *r.Anchor)
				}
			}
			goal := "-"
			if r.Goal != "" {
				goal = r.Goal
				if r.Met != nil {
					if *r.Met {
						goal += ": met"
					} else {
						goal += ": **missed**"
					}
				}
			}
			name := r.AnchorName
			if name == "" {
				name = "-"
			}
			fmt.Printf("| %s | %s | %s | %s | %s | %s |\n", r.Figure, value(r.Project, r.Unit), anchor,
				name, ratio, goal)
		}
	}
	fmt.Println()
	fmt.Println("How each figure was taken:")
	fmt.Println()
	for _, f := range files {
		for _, n := range f.Notes {
			fmt.Printf("- %s\n", n)
		}
	}
	for _, m := range missing {
		fmt.Printf("- not measured in this run: %s\n", m)
	}
}

// value prints a figure with three significant digits (whole numbers as they are).
func value(v float64, unit string) string {
	var s string
	switch {
	case v == math.Trunc(v) && math.Abs(v) < 1e6:
		s = fmt.Sprintf("%.0f", v)
	case math.Abs(v) >= 100:
		s = fmt.Sprintf("%.0f", v)
	case math.Abs(v) >= 10:
		s = fmt.Sprintf("%.1f", v)
	default:
		s = fmt.Sprintf("%.3g", v)
	}
	if unit != "" {
		s += " " + unit
	}
	return s
}

// readGoogleBenchmark turns the Sanitize benchmark's JSON output into rows: its 50 MB
// figure beside RE2's.
func readGoogleBenchmark(path string) (benchrow.File, error) {
	f := benchrow.File{Bench: "sanitize"}
	data, err := os.ReadFile(path)
	if err != nil {
		return f, err
	}
	var out struct {
		Benchmarks []struct {
			Name           string  `json:"name"`
			BytesPerSecond float64 `json:"bytes_per_second"`
			RealTime       float64 `json:"real_time"`
			TimeUnit       string  `json:"time_unit"`
			Iterations     int64   `json:"iterations"`
			Error          bool    `json:"error_occurred"`
			ErrorMessage   string  `json:"error_message"`
		} `json:"benchmarks"`
	}
	if err := json.Unmarshal(data, &out); err != nil {
		return f, err
	}
	find := func(prefix string) (float64, float64, error) {
		for _, b := range out.Benchmarks {
			if strings.HasPrefix(b.Name, prefix) {
				if b.Error {
					return 0, 0, fmt.Errorf("%s: %s", prefix, b.ErrorMessage)
				}
				return b.BytesPerSecond / 1e6, b.RealTime, nil
			}
		}
		return 0, 0, fmt.Errorf("%s is not in %s", prefix, path)
	}
	ours, ourTime, err := find("BM_Sanitize50MB")
	if err != nil {
		return f, err
	}
	re2, re2Time, err := find("BM_Re2Sanitize50MB")
	if err != nil {
		return f, err
	}
	f.Rows = []benchrow.Row{
		benchrow.Of("Sanitize, 50 MB of trace text: time", "ms", ourTime, re2Time, "RE2 alone, same rules"),
		benchrow.Of("Sanitize, 50 MB of trace text: throughput", "MB/s", ours, re2, "RE2 alone, same rules"),
	}
	f.Notes = []string{"Sanitize: Google Benchmark, mean over at least 2 s of repetitions; the text repeats " +
		"request and reply dumps with headers, form bodies and JSON; RE2 runs one global replacement per rule " +
		"and is checked to give the same output as Sanitize before it is timed"}
	return f, nil
}

func machine() string {
	cpu := "unknown CPU"
	if f, err := os.Open("/proc/cpuinfo"); err == nil {
		sc := bufio.NewScanner(f)
		for sc.Scan() {
			if k, v, ok := strings.Cut(sc.Text(), ":"); ok && strings.TrimSpace(k) == "model name" {
				cpu = strings.TrimSpace(v)
				break
			}
		}
		f.Close()
	}
	mem := ""
	if data, err := os.ReadFile("/proc/meminfo"); err == nil {
		for _, line := range strings.Split(string(data), "\n") {
			if fields := strings.Fields(line); len(fields) >= 2 && fields[0] == "MemTotal:" {
				var kib float64
				fmt.Sscan(fields[1], &kib)
				mem = fmt.Sprintf(", %.1f GiB of memory", kib/(1<<20))
			}
		}
	}
	var uts syscall.Utsname
	kernel := ""
	if syscall.Uname(&uts) == nil {
		kernel = ", Linux " + utsString(uts.Release[:])
	}
	debian := ""
	if data, err := os.ReadFile("/etc/debian_version"); err == nil {
		debian = ", Debian " + strings.TrimSpace(string(data))
	}
	return fmt.Sprintf("%s, %d CPUs%s%s%s", cpu, runtime.NumCPU(), mem, kernel, debian)
}

func utsString(field []int8) string {
	var b strings.Builder
	for _, c := range field {
		if c == 0 {
			break
		}
		b.WriteByte(byte(c))
	}
	return b.String()
}

func loadAverage() string {
	data, err := os.ReadFile("/proc/loadavg")
	if err != nil {
		return "unknown"
	}
	fields := strings.Fields(string(data))
	if len(fields) < 3 {
		return "unknown"
	}
	return strings.Join(fields[:3], " ")
}
