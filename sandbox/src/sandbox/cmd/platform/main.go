// Command platform stands in for the platform that the plug-in talks to over HTTP: the
// Cloud Controller on 127.0.0.1, over plain HTTP and over HTTPS with a certificate
// authority made at start-up, and the container agent of each application on a port of
// its own, all answering from a state file. The plain port also serves the control
// interface under /_sandbox/, which cfhost -platform drives and tests read, with a UAA
// stand-in that issues tokens which expire (POST /_sandbox/uaa/oauth/token).
//
//	platform -state FILE [-record FILE] [-uploads FILE] [-tunnels FILE] [-stats FILE] [-ca FILE]
//	         [-latency D] [-watch-stdin=false]
//
// -latency delays every request but the control interface's by D (for example 20ms)
// before it is answered, as a distant platform would.
//
// When all ports listen, it writes one JSON line to standard output:
//
//	{"plainUrl":"http://127.0.0.1:<port>","httpsUrl":"https://localhost:<port>","caFile":"<path>"}
//
// and then serves until SIGTERM or SIGINT, or until its standard input closes (unless
// -watch-stdin=false, for a start in the background of a shell). It exits 0 then, and 1
// when it cannot start. The formats of the files are those of package sandbox/platform.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"
	"os/signal"
	"path/filepath"
	"syscall"

	"sandbox/jsonl"
	"sandbox/platform"
)

func main() {
	os.Exit(run(os.Args[1:], os.Stdin, os.Stdout, os.Stderr))
}

// Ready is the line that tells a waiting test where the platform listens.
type Ready struct {
	PlainURL string `json:"plainUrl"`
	HTTPSURL string `json:"httpsUrl"`
	CAFile   string `json:"caFile"`
}

func run(argv []string, stdin io.Reader, stdout, stderr io.Writer) int {
	flags := flag.NewFlagSet("platform", flag.ContinueOnError)
	flags.SetOutput(stderr)
	statePath := flags.String("state", "", "the platform's state: token, apps, scripted answers (JSON, required)")
	recordPath := flags.String("record", "", "append one JSON line per request received to this file")
	uploadsPath := flags.String("uploads", "", "append one JSON line per upload to an agent's file endpoint to this file")
	tunnelsPath := flags.String("tunnels", "", "append one JSON line per tunnel to an agent to this file")
	statsPath := flags.String("stats", "", "keep the connection counts (JSON) in this file")
	caPath := flags.String("ca", "", "write the CA certificate (PEM) here; default: a temporary file, removed at exit")
	latency := flags.Duration("latency", 0, "delay every request (not the control interface's) by this much before answering it")
	watchStdin := flags.Bool("watch-stdin", true, "exit when standard input closes")
	if err := flags.Parse(argv); err != nil {
		return 2
	}
	if *statePath == "" || flags.NArg() > 0 {
		fmt.Fprintln(stderr, "usage: platform -state FILE [-record FILE] [-uploads FILE] [-tunnels FILE] [-stats FILE] [-ca FILE] [-latency D] [-watch-stdin=false]")
		return 2
	}
	fail := func(err error) int {
		fmt.Fprintf(stderr, "platform: %v\n", err)
		return 1
	}

	state, err := platform.LoadState(*statePath)
	if err != nil {
		return fail(err)
	}
	var recorder *jsonl.Recorder[platform.RecordedRequest]
	if *recordPath != "" {
		if recorder, err = jsonl.OpenRecorder[platform.RecordedRequest](*recordPath); err != nil {
			return fail(err)
		}
		defer recorder.Close()
	}
	var uploads *jsonl.Recorder[platform.UploadRecord]
	if *uploadsPath != "" {
		if uploads, err = jsonl.OpenRecorder[platform.UploadRecord](*uploadsPath); err != nil {
			return fail(err)
		}
		defer uploads.Close()
	}
	var tunnels *jsonl.Recorder[platform.TunnelRecord]
	if *tunnelsPath != "" {
		if tunnels, err = jsonl.OpenRecorder[platform.TunnelRecord](*tunnelsPath); err != nil {
			return fail(err)
		}
		defer tunnels.Close()
	}
	served, err := platform.Listen(platform.Options{State: state, Recorder: recorder,
		Uploads: uploads, Tunnels: tunnels, StatsPath: *statsPath, Latency: *latency})
	if err != nil {
		return fail(err)
	}
	defer served.Close()

	caFile := *caPath
	if caFile == "" {
		f, err := os.CreateTemp("", "platform-ca-*.pem")
		if err != nil {
			return fail(err)
		}
		f.Close()
		caFile = f.Name()
		defer os.Remove(caFile)
	}
	if caFile, err = filepath.Abs(caFile); err != nil {
		return fail(err)
	}
	if err := os.WriteFile(caFile, served.CACertPEM(), 0o644); err != nil {
		return fail(err)
	}

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	stdinClosed := make(chan struct{})
	if *watchStdin {
		go func() {
			io.Copy(io.Discard, stdin)
			close(stdinClosed)
		}()
	}

	served.Serve()
	ready, err := json.Marshal(Ready{PlainURL: served.PlainURL(), HTTPSURL: served.SecureURL(),
		CAFile: caFile})
	if err != nil {
		return fail(err)
	}
	if _, err := fmt.Fprintf(stdout, "%s\n", ready); err != nil {
		return fail(err)
	}
	select {
	case <-stop:
	case <-stdinClosed:
	}
	return 0
}
