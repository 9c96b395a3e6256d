package host

import (
	"errors"
	"net/rpc"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"

	"sandbox/jsonl"
)

func writeFile(t *testing.T, name, content string) string {
	t.Helper()
	path := filepath.Join(t.TempDir(), name)
	if err := os.WriteFile(path, []byte(content), 0o755); err != nil {
		t.Fatal(err)
	}
	return path
}

func TestScriptAnswers(t *testing.T) {
	script, err := LoadScript(writeFile(t, "script.json", `{"commands": [
		{"args": ["oauth-token"], "output": ["bearer one"]},
		{"args": ["oauth-token"], "output": ["bearer two"]},
		{"args": ["set-env", "app"], "error": "not authorized"},
		{"args": ["restart", "app"], "output": ["stopping"], "success": false},
		{"args": [], "output": ["bare cf"]}
	]}`))
	if err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		args    []string
		output  []string
		success bool
		err     string
	}{
		{[]string{"oauth-token"}, []string{"bearer one"}, true, ""}, // first match wins
		{[]string{"set-env", "app"}, nil, false, "not authorized"},
		{[]string{"set-env", "app", "X"}, nil, false, ""}, // no prefix matching
		{[]string{"restart", "app"}, []string{"stopping"}, false, ""},
		{[]string{"OAUTH-TOKEN"}, nil, false, ""},
		{nil, []string{"bare cf"}, true, ""},
	}
	for _, c := range cases {
		t.Run(strings.Join(c.args, " "), func(t *testing.T) {
			output, success, err := script.RunCoreCommand(c.args)
			gotErr := ""
			if err != nil {
				gotErr = err.Error()
			}
			if !reflect.DeepEqual(output, c.output) || success != c.success || gotErr != c.err {
				t.Errorf("%q: got (%q, %v, %q), want (%q, %v, %q)", c.args, output, success, gotErr,
					c.output, c.success, c.err)
			}
		})
	}
}

func TestLoadScriptRejectsUnknownMembers(t *testing.T) {
	_, err := LoadScript(writeFile(t, "script.json", `{"commands": [{"args": ["x"], "sucess": true}]}`))
	if err == nil || !strings.Contains(err.Error(), "sucess") {
		t.Fatalf("got %v, want an error naming the misspelt member", err)
	}
}

// The plug-in side declares fewer metadata fields than the host; gob must still decode.
type pluginSideMetadata struct {
	Name     string
	Version  VersionType
	Commands []Command
}

func TestServerKeepsOutputPerConnectionAndRecordsCalls(t *testing.T) {
	script := &Script{Commands: []ScriptEntry{
		{Args: []string{"a"}, Output: []string{"a1", "a2"}},
		{Args: []string{"b"}, Output: []string{"b1"}},
		{Args: []string{"silent"}},
		{Args: []string{"empty"}, Output: []string{}},
		{Args: []string{"fails"}, Output: []string{"before"}, Error: "Server error, status code: 500"},
	}}
	recordPath := filepath.Join(t.TempDir(), "record.jsonl")
	recorder, err := jsonl.OpenRecorder[RecordedCall](recordPath)
	if err != nil {
		t.Fatal(err)
	}
	server, err := Listen(script, recorder)
	if err != nil {
		t.Fatal(err)
	}
	go server.Serve()
	defer server.Close()

	dial := func() *rpc.Client {
		c, err := rpc.Dial("tcp", server.listener.Addr().String())
		if err != nil {
			t.Fatal(err)
		}
		return c
	}
	call := func(c *rpc.Client, method string, args, reply any) {
		if err := c.Call(ServiceName+"."+method, args, reply); err != nil {
			t.Fatalf("%s: %v", method, err)
		}
	}
	first, second := dial(), dial()
	defer first.Close()
	defer second.Close()

	var ok bool
	call(first, "CallCoreCommand", []string{"a"}, &ok)
	call(second, "CallCoreCommand", []string{"b"}, &ok)
	var out []string
	call(first, "GetOutputAndReset", true, &out)
	if !reflect.DeepEqual(out, []string{"a1", "a2"}) {
		t.Errorf("first connection got %q", out)
	}
	out = nil
	call(first, "GetOutputAndReset", true, &out)
	if !reflect.DeepEqual(out, []string{""}) {
		t.Errorf("output not reset, or not as cf answers for none: %q", out)
	}
	call(second, "GetOutputAndReset", false, &out)
	if !reflect.DeepEqual(out, []string{"b1"}) {
		t.Errorf("second connection got %q", out)
	}
	// A command that printed nothing leaves [""], as cf; only an explicit empty list
	// answers one; a failed command's error is the RPC error, its output is kept.
	for _, c := range []struct {
		command string
		out     []string
	}{{"silent", []string{""}}, {"empty", []string{}}, {"fails", []string{"before"}}} {
		t.Run(c.command, func(t *testing.T) {
			err := second.Call(ServiceName+".CallCoreCommand", []string{c.command}, &ok)
			if wantErr := c.command == "fails"; (err != nil) != wantErr ||
				(wantErr && err.Error() != "Server error, status code: 500") {
				t.Errorf("%s: %v", c.command, err)
			}
			out = nil
			call(second, "GetOutputAndReset", false, &out)
			if !reflect.DeepEqual(out, c.out) && !(len(c.out) == 0 && len(out) == 0) {
				t.Errorf("%s: output %q, want %q", c.command, out, c.out)
			}
		})
	}

	sent := pluginSideMetadata{Name: "probe", Version: VersionType{0, 0, 1},
		Commands: []Command{{Name: "core", UsageDetails: Usage{Options: map[string]string{"f": "<force>"}}}}}
	call(first, "SetPluginMetadata", sent, &ok)
	got, present := server.Metadata()
	if !present || !ok || got.Name != "probe" || got.Version != sent.Version ||
		!reflect.DeepEqual(got.Commands, sent.Commands) {
		t.Errorf("metadata: got %+v (sent %v, reply %v)", got, present, ok)
	}

	recorder.Close()
	data, err := os.ReadFile(recordPath)
	if err != nil {
		t.Fatal(err)
	}
	want := []string{
		`{"method":"CliRpcCmd.CallCoreCommand","args":["a"]}`,
		`{"method":"CliRpcCmd.CallCoreCommand","args":["b"]}`,
		`{"method":"CliRpcCmd.GetOutputAndReset","args":true}`,
		`{"method":"CliRpcCmd.GetOutputAndReset","args":true}`,
		`{"method":"CliRpcCmd.GetOutputAndReset","args":false}`,
		`{"method":"CliRpcCmd.CallCoreCommand","args":["silent"]}`,
		`{"method":"CliRpcCmd.GetOutputAndReset","args":false}`,
		`{"method":"CliRpcCmd.CallCoreCommand","args":["empty"]}`,
		`{"method":"CliRpcCmd.GetOutputAndReset","args":false}`,
		`{"method":"CliRpcCmd.CallCoreCommand","args":["fails"]}`,
		`{"method":"CliRpcCmd.GetOutputAndReset","args":false}`,
		`{"method":"CliRpcCmd.SetPluginMetadata","args":{"Name":"probe","Version":{"Major":0,"Minor":0,"Build":1},` +
			`"Commands":[{"Name":"core","Alias":"","HelpText":"","UsageDetails":{"Usage":"","Options":{"f":"<force>"}}}],` +
			`"LibraryVersion":{"Major":0,"Minor":0,"Build":0},"MinCliVersion":{"Major":0,"Minor":0,"Build":0}}}`,
	}
	if lines := strings.Split(strings.TrimSuffix(string(data), "\n"), "\n"); !reflect.DeepEqual(lines, want) {
		t.Errorf("record:\n%s\nwant:\n%s", strings.Join(lines, "\n"), strings.Join(want, "\n"))
	}
}

// A dropped method closes the connection without an answer, after the record, every time
// it is called; the calls before it are answered.
func TestDropCallClosesTheConnectionUnanswered(t *testing.T) {
	recordPath := filepath.Join(t.TempDir(), "record.jsonl")
	recorder, err := jsonl.OpenRecorder[RecordedCall](recordPath)
	if err != nil {
		t.Fatal(err)
	}
	server, err := Listen(&Script{Commands: []ScriptEntry{{Args: []string{"a"}, Output: []string{"a1"}}}}, recorder)
	if err != nil {
		t.Fatal(err)
	}
	for _, method := range []string{"AccessToken", "call", ""} {
		if err := server.DropCall(method); err == nil {
			t.Errorf("DropCall(%q) took a method that the host does not serve", method)
		}
	}
	if err := server.DropCall("CallCoreCommand"); err != nil {
		t.Fatal(err)
	}
	go server.Serve()
	defer server.Close()

	for i := 0; i < 2; i++ {
		c, err := rpc.Dial("tcp", server.listener.Addr().String())
		if err != nil {
			t.Fatal(err)
		}
		var ok bool
		if err := c.Call(ServiceName+".DisableTerminalOutput", true, &ok); err != nil || !ok {
			t.Errorf("connection %d: DisableTerminalOutput: %v %v", i, ok, err)
		}
		var serverErr rpc.ServerError
		if err := c.Call(ServiceName+".CallCoreCommand", []string{"a"}, &ok); err == nil || errors.As(err, &serverErr) {
			t.Errorf("connection %d: CallCoreCommand got an answer: %v %v", i, ok, err)
		}
		var out []string
		if err := c.Call(ServiceName+".GetOutputAndReset", true, &out); err != rpc.ErrShutdown {
			t.Errorf("connection %d: the connection still carries calls: %q %v", i, out, err)
		}
		c.Close()
	}
	recorder.Close()
	data, err := os.ReadFile(recordPath)
	if err != nil {
		t.Fatal(err)
	}
	once := `{"method":"CliRpcCmd.DisableTerminalOutput","args":true}` + "\n" +
		`{"method":"CliRpcCmd.CallCoreCommand","args":["a"]}` + "\n"
	if string(data) != once+once {
		t.Errorf("record:\n%s", data)
	}
}

func TestRunPluginStatus(t *testing.T) {
	cases := []struct {
		body   string
		status int
		signal string
	}{
		{"exit 0", 0, ""},
		{"exit 7", 7, ""},
		{"kill -KILL $$", 1, "killed"},
		{"kill -SEGV $$", 1, "segmentation fault"},
		{`test "$1" = 4242 && test "$2" = a && test "$3" = "b c"`, 0, ""}, // port first, words kept whole
	}
	for _, c := range cases {
		t.Run(c.body, func(t *testing.T) {
			plugin := writeFile(t, "plugin", "#!/bin/sh\n"+c.body+"\n")
			status, usage, err := RunPluginUsage(plugin, 4242, []string{"a", "b c"})
			if err != nil || status != c.status || usage == nil || usage.Signal != c.signal {
				t.Errorf("%s: got (%d, %+v, %v), want %d, signal %q", c.body, status, usage, err, c.status, c.signal)
			}
		})
	}
	if _, err := RunPlugin(filepath.Join(t.TempDir(), "missing"), 1, nil); err == nil {
		t.Error("a missing plug-in gave no error")
	}
}
