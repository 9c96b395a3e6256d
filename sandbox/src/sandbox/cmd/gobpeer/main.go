// Command gobpeer is Go's side of the interop tests of the host module: it encodes and
// decodes named cases with encoding/gob, and serves the host's plug-in RPC service with
// net/rpc, so that the C++ codec and client are checked against Go's own library.
//
//	gobpeer encode <case>   writes Go's encoding of the case's values to stdout
//	gobpeer decode <case>   decodes stdin as the case's values; exit 1 if they differ
//	gobpeer serve [flags]   serves CliRpcCmd on 127.0.0.1:0, prints the port, and stops
//	                        when stdin closes
//	gobpeer seeds <dir>     writes streams of Go's making for the fuzzers to start from:
//	                        <dir>/gob_decode/*.gob, one stream a file, and
//	                        <dir>/rpc_reply/*.gob, what net/rpc's server writes back
package main

import (
	"bytes"
	"encoding/gob"
	"errors"
	"flag"
	"fmt"
	"io"
	"math"
	"net"
	"net/rpc"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"sync"
	"time"
)

// The host's plug-in types, complete with the fields that the plug-in does not send.
type VersionType struct {
	Major int
	Minor int
	Build int
}

type Usage struct {
	Usage   string
	Options map[string]string
}

type Command struct {
	Name         string
	Alias        string
	HelpText     string
	UsageDetails Usage
}

type PluginMetadata struct {
	Name           string
	Version        VersionType
	LibraryVersion VersionType
	Commands       []Command
	MinCliVersion  VersionType
}

// net/rpc's headers, without their unexported fields.
type Request struct {
	ServiceMethod string
	Seq           uint64
}

type Response struct {
	ServiceMethod string
	Seq           uint64
	Error         string
}

type Scalars struct {
	T        bool
	F        bool
	Small    int
	Big      int64
	Min      int64
	Neg      int
	U        uint64
	UMax     uint64
	Real     float64
	NegReal  float64
	Text     string
	Empty    string
	Raw      []byte
	Zero     int
	Unsigned uint8
}

type Inner struct {
	A int
	B []string
}

type Outer struct {
	Name  string
	In    Inner
	List  []Inner
	ByKey map[string]Inner
	Grid  [2][]int
	Flags map[int]bool
}

// A recursive type: gob flattens the pointer, so the struct refers to itself.
type Node struct {
	Value    int
	Next     *Node
	Children []Node
}

// An array that holds itself through a slice: the only way, with maps and structs, that Go
// lets an array type recur.
type Tree [1][]Tree

func metadata() PluginMetadata {
	return PluginMetadata{
		Name:    "tarnwick",
		Version: VersionType{Major: 1, Minor: 1, Build: 0},
		Commands: []Command{
			{
				Name:     "mode",
				Alias:    "m",
				HelpText: "Show or switch the mode",
				UsageDetails: Usage{
					Usage: "cf mode APP [normal|dev]",
					Options: map[string]string{
						"f":          "force",
						"log-level":  "Set the log level",
						"ünïcode":    "text with \x00 inside",
						"empty-help": "",
					},
				},
			},
			{Name: "bare"},
			{
				Name:         "status",
				HelpText:     "Show the status",
				UsageDetails: Usage{Usage: "cf status APP"},
			},
		},
	}
}

// The metadata as a newer host would send it, with fields that the plug-in lacks.
func metadataExtra() PluginMetadata {
	m := metadata()
	m.LibraryVersion = VersionType{Major: 6, Minor: 7, Build: 8}
	m.MinCliVersion = VersionType{Major: 7}
	return m
}

var cases = map[string][]any{
	"metadata":       {metadata()},
	"metadata-extra": {metadataExtra()},
	"point":          {struct{ X, Y int }{22, 33}},
	"scalars": {Scalars{
		T: true, Small: -1, Big: math.MaxInt64, Min: math.MinInt64, Neg: -129,
		U: 128, UMax: math.MaxUint64, Real: 17, NegReal: -0.1,
		Text: "héllo\x00wörld ✓", Raw: []byte{0, 1, 0xfe, 0xff}, Unsigned: 255,
	}},
	"zeros": {Scalars{}},
	"singletons": {
		-129, int64(math.MinInt64), uint64(math.MaxUint64), true, false, 17.0, "",
		"ünï\x00code", []byte{0, 1, 255}, []string{"a", "", "ü\x00"}, []string{},
		map[string]string{"k": "v", "": "empty key"}, map[string]string{},
	},
	"nested": {Outer{
		Name:  "outer",
		In:    Inner{A: -5, B: []string{"x", "y"}},
		List:  []Inner{{A: 1}, {}, {B: []string{""}}},
		ByKey: map[string]Inner{"one": {A: 1}, "none": {}},
		Grid:  [2][]int{{1, 2, 3}, nil},
		Flags: map[int]bool{-1: true, 2: false},
	}},
	"recursive": {Node{
		Value: 1,
		Next:  &Node{Value: 2, Next: &Node{Value: 3}},
		Children: []Node{
			{Value: 10, Children: []Node{{Value: 11}}},
			{Value: 20, Next: &Node{Value: 21}},
		},
	}},
	// Each value needs one new array type around the one before; the types of the earlier
	// values are already known to the stream.
	"arrays": {
		[1]bool{true}, [1][1]bool{{true}}, [1][1][1]bool{{{false}}}, [1][1][1][1]bool{{{{true}}}},
	},
	"array-tree": {Tree{[]Tree{{nil}, {[]Tree{{}}}}}},
	"rpc-request": {
		Request{ServiceMethod: "CliRpcCmd.DisableTerminalOutput", Seq: 0}, true,
		Request{ServiceMethod: "CliRpcCmd.CallCoreCommand", Seq: 1}, []string{"set-env", "app", "K", "v v"},
	},
	"rpc-response": {
		Response{ServiceMethod: "CliRpcCmd.CallCoreCommand", Seq: 3, Error: "the host failed"}, struct{}{},
		Response{ServiceMethod: "CliRpcCmd.GetOutputAndReset", Seq: 4}, []string{"line 1", "line 2"},
	},
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: gobpeer encode|decode <case> | serve [flags] | seeds <dir>")
	}
	switch os.Args[1] {
	case "encode":
		encode(lookup())
	case "decode":
		decode(lookup())
	case "serve":
		serve(os.Args[2:])
	case "seeds":
		if len(os.Args) != 3 {
			fail("usage: gobpeer seeds <dir>")
		}
		seeds(os.Args[2])
	default:
		fail("unknown mode " + os.Args[1])
	}
}

func fail(message string) {
	fmt.Fprintln(os.Stderr, "gobpeer:", message)
	os.Exit(1)
}

func lookup() []any {
	if len(os.Args) != 3 {
		fail("missing case")
	}
	values, ok := cases[os.Args[2]]
	if !ok {
		fail("unknown case " + os.Args[2])
	}
	return values
}

func encode(values []any) {
	os.Stdout.Write(encoded(values))
}

// encoded is the stream of one encoder that sends the values in turn.
func encoded(values []any) []byte {
	var out bytes.Buffer
	enc := gob.NewEncoder(&out)
	for _, v := range values {
		if err := enc.Encode(v); err != nil {
			fail("encode: " + err.Error())
		}
	}
	return out.Bytes()
}

func decode(values []any) {
	dec := gob.NewDecoder(os.Stdin)
	for i, want := range values {
		got := reflect.New(reflect.TypeOf(want))
		if err := dec.DecodeValue(got); err != nil {
			fail(fmt.Sprintf("value %d: %v", i, err))
		}
		if !same(got.Elem(), reflect.ValueOf(want)) {
			fail(fmt.Sprintf("value %d:\n got  %#v\n want %#v", i, got.Elem().Interface(), want))
		}
	}
	var extra any
	if err := dec.Decode(&extra); err != io.EOF {
		fail(fmt.Sprintf("trailing data after the values: %v", err))
	}
}

// same is reflect.DeepEqual except that nil and empty slices and maps are equal: gob does
// not tell them apart.
func same(a, b reflect.Value) bool {
	switch a.Kind() {
	case reflect.Slice, reflect.Array:
		if a.Len() != b.Len() {
			return false
		}
		for i := 0; i < a.Len(); i++ {
			if !same(a.Index(i), b.Index(i)) {
				return false
			}
		}
		return true
	case reflect.Map:
		if a.Len() != b.Len() {
			return false
		}
		for _, k := range a.MapKeys() {
			v := b.MapIndex(k)
			if !v.IsValid() || !same(a.MapIndex(k), v) {
				return false
			}
		}
		return true
	case reflect.Struct:
		for i := 0; i < a.NumField(); i++ {
			if !same(a.Field(i), b.Field(i)) {
				return false
			}
		}
		return true
	case reflect.Pointer:
		if a.IsNil() || b.IsNil() {
			return a.IsNil() == b.IsNil()
		}
		return same(a.Elem(), b.Elem())
	default:
		return reflect.DeepEqual(a.Interface(), b.Interface())
	}
}

// CliRpcCmd answers as the host does, scripted by the core command's words:
//
//	echo W...         success, output lines W...
//	fail W...         the host reports the command as not executed, output lines W...
//	rpc-error TEXT    an RPC error with TEXT
//	lose-output       success, but fetching the output fails
//
// and records every call for Peer.Calls.
type CliRpcCmd struct {
	mu           sync.Mutex
	calls        []string
	output       []string
	loseOutput   bool
	disableError string
}

func (c *CliRpcCmd) record(format string, args ...any) {
	c.calls = append(c.calls, fmt.Sprintf(format, args...))
}

func (c *CliRpcCmd) DisableTerminalOutput(disable bool, ret *bool) error {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.record("DisableTerminalOutput %v", disable)
	if c.disableError != "" {
		return errors.New(c.disableError)
	}
	*ret = true
	return nil
}

func (c *CliRpcCmd) CallCoreCommand(args []string, ret *bool) error {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.record("CallCoreCommand %q", args)
	if len(args) == 0 {
		return errors.New("no command")
	}
	switch args[0] {
	case "echo":
		c.output = append(c.output, args[1:]...)
		*ret = true
	case "fail":
		c.output = append(c.output, args[1:]...)
		*ret = false
	case "rpc-error":
		c.output = append(c.output, "partial output")
		return errors.New(strings.Join(args[1:], " "))
	case "lose-output":
		c.loseOutput = true
		*ret = true
	default:
		return fmt.Errorf("'%s' is not a registered command. See 'cf help -a'", args[0])
	}
	return nil
}

func (c *CliRpcCmd) GetOutputAndReset(success bool, ret *[]string) error {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.record("GetOutputAndReset %v", success)
	if c.loseOutput {
		c.loseOutput = false
		return errors.New("output lost")
	}
	*ret = c.output
	c.output = nil
	return nil
}

// SetPluginMetadata accepts the metadata of the "metadata" case, refuses a plug-in
// named "refuse", and reports any other metadata as an error that shows the difference.
func (c *CliRpcCmd) SetPluginMetadata(m PluginMetadata, ret *bool) error {
	c.mu.Lock()
	defer c.mu.Unlock()
	c.record("SetPluginMetadata %s", m.Name)
	if m.Name == "refuse" {
		*ret = false
		return nil
	}
	if !same(reflect.ValueOf(m), reflect.ValueOf(metadata())) {
		return fmt.Errorf("unexpected metadata %#v", m)
	}
	*ret = true
	return nil
}

// Peer lets a test see which calls the host received, in order.
type Peer struct{ cmd *CliRpcCmd }

func (p *Peer) Calls(_ bool, ret *[]string) error {
	p.cmd.mu.Lock()
	defer p.cmd.mu.Unlock()
	*ret = append([]string{}, p.cmd.calls...)
	return nil
}

func serve(args []string) {
	flags := flag.NewFlagSet("serve", flag.ExitOnError)
	disableError := flags.String("disable-error", "", "fail DisableTerminalOutput with this text")
	flags.Parse(args)

	cmd := &CliRpcCmd{disableError: *disableError}
	server := rpc.NewServer()
	if err := server.Register(cmd); err != nil {
		fail(err.Error())
	}
	if err := server.Register(&Peer{cmd}); err != nil {
		fail(err.Error())
	}
	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail(err.Error())
	}
	fmt.Println(listener.Addr().(*net.TCPAddr).Port)
	go server.Accept(listener)
	// Stop when the test closes stdin, or at the latest after a minute.
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	time.Sleep(time.Minute)
	fail("serve: timed out")
}

// maxSeed keeps every seed small, so that a fuzzer mutates what matters.
const maxSeed = 4096

// seeds writes the fuzzers' starting streams into dir/gob_decode (values, and both sides
// of a net/rpc call) and dir/rpc_reply (what net/rpc's server answers to calls: a Response
// header, then the result or, after an error, an empty struct).
func seeds(dir string) {
	values := filepath.Join(dir, "gob_decode")
	replies := filepath.Join(dir, "rpc_reply")
	for _, d := range []string{values, replies} {
		if err := os.MkdirAll(d, 0o755); err != nil {
			fail(err.Error())
		}
	}
	write := func(dir, name string, data []byte) {
		if len(data) > maxSeed {
			fail(fmt.Sprintf("seed %s has %d bytes, more than %d", name, len(data), maxSeed))
		}
		if err := os.WriteFile(filepath.Join(dir, name), data, 0o644); err != nil {
			fail(err.Error())
		}
	}

	write(values, "metadata.gob", encoded(cases["metadata"]))
	write(values, "arrays.gob", encoded(cases["arrays"]))
	write(values, "nested.gob", encoded(cases["nested"]))
	write(values, "recursive.gob", encoded(cases["recursive"]))
	write(values, "scalars.gob", encoded(cases["scalars"]))
	write(values, "strings.gob", encoded([]any{stringHeavy()}))
	request, response := converse(nil, call{"CliRpcCmd.CallCoreCommand", []string{"echo", "a", "b b"}, new(bool)})
	write(values, "rpc_request.gob", request)
	write(values, "rpc_response.gob", response)

	lines := []string{"Getting env variables for app tarnwick in org o / space s as admin...", "OK", "", "ü ✓"}
	replyTo := map[string][]call{
		"bool.gob":      {{"CliRpcCmd.DisableTerminalOutput", true, new(bool)}},
		"lines.gob":     {{"CliRpcCmd.GetOutputAndReset", true, new([]string)}},
		"metadata.gob":  {{"CliRpcCmd.SetPluginMetadata", metadata(), new(bool)}},
		"error.gob":     {{"CliRpcCmd.CallCoreCommand", []string{"rpc-error", "the host failed"}, new(bool)}},
		"no_method.gob": {{"CliRpcCmd.Nope", true, new(bool)}},
		// One connection: later answers reuse the types that earlier ones defined.
		"several.gob": {
			{"CliRpcCmd.DisableTerminalOutput", true, new(bool)},
			{"CliRpcCmd.CallCoreCommand", []string{"echo", "x"}, new(bool)},
			{"CliRpcCmd.CallCoreCommand", []string{"rpc-error", "not found"}, new(bool)},
			{"CliRpcCmd.GetOutputAndReset", true, new([]string)},
		},
	}
	for name, calls := range replyTo {
		_, answers := converse(lines, calls...)
		write(replies, name, answers)
	}
}

// stringHeavy is a value that is mostly text: output lines, options and their help.
func stringHeavy() map[string][]string {
	return map[string][]string{
		"lines": {
			"Showing health and status for app tarnwick in org o / space s as admin...",
			"", "name:              tarnwick", "requested state:   started",
			"routes:            tarnwick.example.com", "\x00 raw \xff bytes",
		},
		"ünïcode ✓": {"héllo wörld", "日本語のテキスト", strings.Repeat("long line ", 40)},
		"":          {""},
	}
}

type call struct {
	method string
	arg    any
	reply  any
}

// recorder keeps a copy of what is written through it.
type recorder struct {
	net.Conn
	mu      sync.Mutex
	written bytes.Buffer
}

func (r *recorder) Write(p []byte) (int, error) {
	r.mu.Lock()
	r.written.Write(p)
	r.mu.Unlock()
	return r.Conn.Write(p)
}

func (r *recorder) bytes() []byte {
	r.mu.Lock()
	defer r.mu.Unlock()
	return append([]byte(nil), r.written.Bytes()...)
}

// converse makes the calls on one net/rpc connection to a CliRpcCmd that holds `output`,
// and returns what the client wrote and what the server wrote back. Errors that the
// server returns are expected; any other failure is fatal.
func converse(output []string, calls ...call) (request, response []byte) {
	server := rpc.NewServer()
	if err := server.Register(&CliRpcCmd{output: output}); err != nil {
		fail(err.Error())
	}
	clientEnd, serverEnd := net.Pipe()
	client := &recorder{Conn: clientEnd}
	served := &recorder{Conn: serverEnd}
	done := make(chan struct{})
	go func() {
		server.ServeConn(served)
		close(done)
	}()
	rpcClient := rpc.NewClient(client)
	for _, c := range calls {
		err := rpcClient.Call(c.method, c.arg, c.reply)
		if _, ok := err.(rpc.ServerError); err != nil && !ok {
			fail(fmt.Sprintf("%s: %v", c.method, err))
		}
	}
	rpcClient.Close()
	<-done
	return client.bytes(), served.bytes()
}
