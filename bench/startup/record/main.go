// startup_record runs a plug-in's metadata request once under a net/rpc host and writes
// the bytes that the plug-in sent on the connection that carried the call as a C header,
// for the start-up floor (bench/startup/floor): the floor sends exactly the plug-in's own
// registration, byte for byte, without building it.
//
//	startup_record <plugin> <header>
//
// Fails unless the plug-in exits 0, registers once, and exactly one connection carried
// bytes (the ping before it carries none).
package main

import (
	"bytes"
	"fmt"
	"net"
	"net/rpc"
	"os"
	"os/exec"
	"sandbox/host"
	"strconv"
	"strings"
	"sync"
)

type CliRpcCmd struct {
	mu       sync.Mutex
	commands []int
}

func (c *CliRpcCmd) SetPluginMetadata(m host.PluginMetadata, ok *bool) error {
	c.mu.Lock()
	c.commands = append(c.commands, len(m.Commands))
	c.mu.Unlock()
	*ok = true
	return nil
}

// recording keeps every byte read from the connection, that is every byte the peer sent.
type recording struct {
	net.Conn
	sent bytes.Buffer
}

func (r *recording) Read(p []byte) (int, error) {
	n, err := r.Conn.Read(p)
	r.sent.Write(p[:n])
	return n, err
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "startup_record: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: startup_record <plugin> <header>")
		os.Exit(2)
	}
	plugin, header := os.Args[1], os.Args[2]
	service := &CliRpcCmd{}
	server := rpc.NewServer()
	if err := server.Register(service); err != nil {
		fail("%v", err)
	}
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("%v", err)
	}
	var (
		mu     sync.Mutex
		conns  []*recording
		served sync.WaitGroup
	)
	go func() {
		for {
			conn, err := listener.Accept()
			if err != nil {
				return
			}
			r := &recording{Conn: conn}
			mu.Lock()
			conns = append(conns, r)
			mu.Unlock()
			served.Add(1)
			go func() {
				defer served.Done()
				server.ServeConn(r)
			}()
		}
	}()
	port := strconv.Itoa(listener.Addr().(*net.TCPAddr).Port)
	out, err := exec.Command(plugin, port, "SendMetadata").CombinedOutput()
	if err != nil {
		fail("%s %s SendMetadata: %v\n%s", plugin, port, err, out)
	}
	// The plug-in read the reply before it exited, so every connection it made was
	// accepted; each ends at the plug-in's close.
	served.Wait()
	listener.Close()

	mu.Lock()
	defer mu.Unlock()
	var carried []*recording
	for _, c := range conns {
		if c.sent.Len() > 0 {
			carried = append(carried, c)
		}
	}
	if len(carried) != 1 || len(service.commands) != 1 {
		fail("expected one registration on one connection, got %d registrations on %d connections",
			len(service.commands), len(carried))
	}

	var text strings.Builder
	fmt.Fprintf(&text, "// Written by startup_record: the bytes of the metadata request of the plug-in\n")
	fmt.Fprintf(&text, "// it ran (%d commands), exactly as the plug-in sent them.\n", service.commands[0])
	text.WriteString("static const unsigned char kRegistration[] = {")
	for i, b := range carried[0].sent.Bytes() {
		if i%12 == 0 {
			text.WriteString("\n ")
		}
		fmt.Fprintf(&text, " 0x%02x,", b)
	}
	text.WriteString("\n};\n")
	if err := os.WriteFile(header, []byte(text.String()), 0o644); err != nil {
		fail("%v", err)
	}
}
