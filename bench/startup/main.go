// startup_bench times the metadata request, the host's first contact with a plug-in, for
// the plug-in and its anchor (and, with -floor, the floor) served by one net/rpc host in
// one run: each binary is started with <port> SendMetadata, in turn, and timed from start
// to exit. Prints the medians, the 90th percentiles, the median CPU time (user and system)
// and minor page faults of each, and the ratio of the plug-in to each of the others.
//
//	startup_bench [-n runs] [-json FILE] [-floor FLOOR] <plugin> <anchor>
//
// The anchor is a plug-in written the usual Go way (bench/goplugin); the floor is a C
// client that only sends the plug-in's own registration (bench/startup/floor). -json
// writes the figures for the benchmark report (package sandbox/benchrow).
package main

import (
	"flag"
	"fmt"
	"net"
	"net/rpc"
	"os"
	"os/exec"
	"sandbox/benchrow"
	"sandbox/host"
	"sort"
	"strconv"
	"sync/atomic"
	"syscall"
	"time"
)

type CliRpcCmd struct{ received int64 }

func (c *CliRpcCmd) SetPluginMetadata(m host.PluginMetadata, ok *bool) error {
	if len(m.Commands) == 15 {
		atomic.AddInt64(&c.received, 1)
	}
	*ok = true
	return nil
}

// quantile gives the q-quantile of d (nearest rank).
func quantile(d []time.Duration, q float64) time.Duration {
	s := append([]time.Duration(nil), d...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	i := int(q*float64(len(s)) + 0.5)
	if i >= len(s) {
		i = len(s) - 1
	}
	return s[i]
}

func ms(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 }

func main() {
	runs := flag.Int("n", 200, "runs per binary")
	jsonOut := flag.String("json", "", "write the figures for the report here")
	floor := flag.String("floor", "", "also time this floor (bench/startup/floor) and give the ratio to it")
	flag.Parse()
	if flag.NArg() != 2 {
		fmt.Fprintln(os.Stderr, "usage: startup_bench [-n runs] [-json FILE] [-floor FLOOR] <plugin> <anchor>")
		os.Exit(2)
	}
	service := &CliRpcCmd{}
	server := rpc.NewServer()
	if err := server.Register(service); err != nil {
		panic(err)
	}
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	go func() {
		for {
			conn, err := listener.Accept()
			if err != nil {
				return
			}
			go server.ServeConn(conn)
		}
	}()
	port := strconv.Itoa(listener.Addr().(*net.TCPAddr).Port)

	binaries := flag.Args()
	if *floor != "" {
		binaries = append(binaries, *floor)
	}
	times := make([][]time.Duration, len(binaries))
	faults := make([][]float64, len(binaries))
	cpu := make([][]time.Duration, len(binaries))
	for i := 0; i < *runs; i++ {
		for b, bin := range binaries {
			cmd := exec.Command(bin, port, "SendMetadata")
			start := time.Now()
			out, err := cmd.CombinedOutput()
			elapsed := time.Since(start)
			if err != nil {
				fmt.Fprintf(os.Stderr, "%s failed: %v\n%s", bin, err, out)
				os.Exit(1)
			}
			times[b] = append(times[b], elapsed)
			usage := cmd.ProcessState.SysUsage().(*syscall.Rusage)
			faults[b] = append(faults[b], float64(usage.Minflt))
			cpu[b] = append(cpu[b], cmd.ProcessState.UserTime()+cmd.ProcessState.SystemTime())
		}
	}
	if got := atomic.LoadInt64(&service.received); got != int64(*runs*len(binaries)) {
		fmt.Fprintf(os.Stderr, "only %d of %d metadata requests carried 15 commands\n", got, *runs*len(binaries))
		os.Exit(1)
	}
	for b, bin := range binaries {
		fmt.Printf("%-40s median %7.3f ms  p90 %7.3f ms  min %7.3f ms  CPU %6.3f ms  page faults %4.0f\n",
			bin, ms(quantile(times[b], 0.5)), ms(quantile(times[b], 0.9)), ms(minOf(times[b])),
			ms(quantile(cpu[b], 0.5)), median(faults[b]))
	}
	p50, a50 := ms(quantile(times[0], 0.5)), ms(quantile(times[1], 0.5))
	p90, a90 := ms(quantile(times[0], 0.9)), ms(quantile(times[1], 0.9))
	fmt.Printf("ratio plugin/anchor: median %.3f, p90 %.3f\n", p50/a50, p90/a90)
	const anchor = "minimal Go plug-in (net/rpc)"
	rows := []benchrow.Row{
		benchrow.Of("start-up: metadata request, median", "ms", p50, a50, anchor).
			WithGoal("< anchor", p50 < a50),
		benchrow.Of("start-up: metadata request, p90", "ms", p90, a90, anchor).
			WithGoal("< anchor", p90 < a90),
	}
	notes := []string{fmt.Sprintf("start-up: %d runs of each binary, in turn, under one net/rpc host", *runs)}
	if *floor != "" {
		f50, f90 := ms(quantile(times[2], 0.5)), ms(quantile(times[2], 0.9))
		fmt.Printf("ratio plugin/floor: median %.3f, p90 %.3f\n", p50/f50, p90/f90)
		const floorName = "floor: C client sending the same bytes"
		rows = append(rows,
			benchrow.Of("start-up: metadata request, median", "ms", p50, f50, floorName).
				WithGoal("<= 1.1 x floor", p50 <= 1.1*f50),
			benchrow.Of("start-up: metadata request, p90", "ms", p90, f90, floorName),
			benchrow.Of("start-up: metadata request, minor page faults", "", median(faults[0]),
				median(faults[2]), floorName))
		notes = append(notes, "start-up: the floor connects once, writes the registration that the plug-in "+
			"sent when it was built (recorded at build time) and reads the reply; it does not ping first")
	}
	err = benchrow.Write(*jsonOut, benchrow.File{Bench: "start-up", Rows: rows, Notes: notes})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

// median gives the median of x (the upper one of an even count).
func median(x []float64) float64 {
	s := append([]float64(nil), x...)
	sort.Float64s(s)
	return s[len(s)/2]
}

func minOf(d []time.Duration) time.Duration {
	m := d[0]
	for _, x := range d {
		if x < m {
			m = x
		}
	}
	return m
}
