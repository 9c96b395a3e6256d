package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"net/rpc"
	"os"
	"path/filepath"
	"reflect"
	"sort"
	"strings"
	"testing"

	"sandbox/host"
)

// The test binary doubles as the plug-in: run with CFHOST_FAKE_PLUGIN=1, it is a plug-in
// that appends its arguments to $FAKE_PLUGIN_LOG, sends $FAKE_PLUGIN_METADATA (JSON, when
// set) for SendMetadata, prints its command line (but for the host's two calls) and exits
// $FAKE_PLUGIN_EXIT.
func TestMain(m *testing.M) {
	if os.Getenv("CFHOST_FAKE_PLUGIN") == "1" {
		os.Exit(fakePlugin(os.Args[1:]))
	}
	os.Exit(m.Run())
}

func fakePlugin(args []string) int {
	if log := os.Getenv("FAKE_PLUGIN_LOG"); log != "" {
		f, _ := os.OpenFile(log, os.O_WRONLY|os.O_APPEND|os.O_CREATE, 0o600)
		fmt.Fprintln(f, strings.Join(args[1:], " "))
		f.Close()
	}
	if len(args) == 2 && args[1] == host.SendMetadataArg {
		if data := os.Getenv("FAKE_PLUGIN_METADATA"); data != "" {
			var metadata host.PluginMetadata
			if json.Unmarshal([]byte(data), &metadata) != nil {
				return 2
			}
			client, err := rpc.Dial("tcp", "127.0.0.1:"+args[0])
			if err != nil {
				return 2
			}
			var ok bool
			if err := client.Call("CliRpcCmd.SetPluginMetadata", metadata, &ok); err != nil {
				return 2
			}
			client.Close()
		}
	} else if len(args) != 2 || args[1] != host.UninstallArg {
		fmt.Printf("plug-in: %s\n", strings.Join(args[1:], " "))
	}
	var status int
	fmt.Sscan(os.Getenv("FAKE_PLUGIN_EXIT"), &status)
	return status
}

// demoMetadata is a plug-in like tarnwick: help texts and options as it sends them.
var demoMetadata = host.PluginMetadata{
	Name: "demo", Version: host.VersionType{Major: 1, Minor: 1},
	Commands: []host.Command{
		{Name: "mode", HelpText: "Show the application mode",
			UsageDetails: host.Usage{Usage: "cf mode <appName> [<dev|normal>]"}},
		{Name: "update-file", Alias: "uf", HelpText: "Update files in the remote application",
			UsageDetails: host.Usage{Usage: "CF_NAME update-file <appName> <remotePath> <localPath>",
				Options: map[string]string{"restart": "Restart after", "expand": "Extract it", "e": "short"}}},
	},
}

// fakeCore answers the core commands of its table; others are unknown.
type fakeCore map[string]struct {
	output []string
	err    error
}

func (c fakeCore) RunCoreCommand(args []string) ([]string, bool, error) {
	answer, ok := c[strings.Join(args, " ")]
	return answer.output, ok && answer.err == nil, answer.err
}

type fixture struct {
	t      *testing.T
	home   string // the plug-in folder
	log    string
	binary string // the fake plug-in
	core   fakeCore
	stdin  string
}

func newFixture(t *testing.T) *fixture {
	cfHome := t.TempDir()
	t.Setenv("CF_HOME", cfHome)
	t.Setenv("CF_PLUGIN_HOME", "")
	t.Setenv("CFHOST_FAKE_PLUGIN", "1")
	t.Setenv("FAKE_PLUGIN_EXIT", "0")
	f := &fixture{t: t, home: filepath.Join(cfHome, ".cf", "plugins"),
		log: filepath.Join(t.TempDir(), "argv"), binary: os.Args[0], core: fakeCore{}}
	t.Setenv("FAKE_PLUGIN_LOG", f.log)
	f.metadata(demoMetadata)
	return f
}

func (f *fixture) metadata(m host.PluginMetadata) {
	data, _ := json.Marshal(m)
	f.t.Setenv("FAKE_PLUGIN_METADATA", string(data))
}

// cf runs `cf args...` through the front end and returns its standard output, standard
// error and status.
func (f *fixture) cf(args ...string) (string, string, int) {
	f.t.Helper()
	server, err := host.Listen(f.core, nil)
	if err != nil {
		f.t.Fatal(err)
	}
	defer server.Close()
	go server.Serve()
	var stdout, stderr bytes.Buffer
	front := &frontEnd{core: f.core, server: server, port: server.Port(),
		stdin: strings.NewReader(f.stdin), stdout: &stdout, stderr: &stderr}
	status := front.run(args)
	return stdout.String(), stderr.String(), status
}

// calls returns the plug-in's argument lists since the last look, one line each.
func (f *fixture) calls() []string {
	data, _ := os.ReadFile(f.log)
	os.Remove(f.log)
	if len(data) == 0 {
		return nil
	}
	return strings.Split(strings.TrimSuffix(string(data), "\n"), "\n")
}

func (f *fixture) install() {
	f.t.Helper()
	if out, errs, status := f.cf("install-plugin", "-f", f.binary); status != 0 {
		f.t.Fatalf("install: %d\n%s%s", status, out, errs)
	}
	f.calls()
}

func check(t *testing.T, what, got, want string) {
	t.Helper()
	if got != want {
		t.Errorf("%s:\ngot:\n%s\nwant:\n%s", what, got, want)
	}
}

const attention = "Attention: Plugins are binaries written by potentially untrusted authors.\n" +
	"Install and use plugins at your own risk.\n"

// Install, install again, uninstall: cf's texts, the calls of the plug-in, the files left.
func TestInstallReinstallUninstall(t *testing.T) {
	f := newFixture(t)
	out, errs, status := f.cf("install-plugin", "-f", f.binary)
	check(t, "install", out+errs, attention+"Installing plugin demo...\nOK\n\n"+
		"Plugin demo 1.1.0 successfully installed.\n")
	if status != 0 || !reflect.DeepEqual(f.calls(), []string{"SendMetadata"}) {
		t.Errorf("install: status %d", status)
	}
	entries, _ := os.ReadDir(f.home)
	if len(entries) != 2 || entries[0].Name() != "config.json" || entries[1].Name() != "demo" {
		t.Errorf("the plug-in folder holds %v, want config.json and demo only", entries)
	}
	store, _ := host.OpenPluginStore(f.home)
	if p := store.Plugins["demo"]; p.Location != filepath.Join(f.home, "demo") || len(p.Commands) != 2 {
		t.Errorf("recorded: %+v", p)
	}

	// Without -f, the question, then the refusal of a second plug-in of that name.
	f.stdin = "y\n"
	out, errs, status = f.cf("install-plugin", f.binary)
	check(t, "install again without -f", out, attention+
		"Do you want to install the plugin "+f.binary+"? [yN]: FAILED\n")
	check(t, "its error", errs, "Plugin demo 1.1.0 could not be installed. A plugin with that name is "+
		"already installed.\nTIP: Use 'cf install-plugin -f' to force a reinstall.\n")
	if status != 1 || !reflect.DeepEqual(f.calls(), []string{"SendMetadata"}) {
		t.Errorf("install again without -f: status %d", status)
	}

	// With -f: the new copy's metadata first, then the old one's uninstall.
	m := demoMetadata
	m.Version = host.VersionType{Major: 2}
	f.metadata(m)
	out, _, status = f.cf("install-plugin", "-f", f.binary)
	check(t, "install again", out, attention+
		"Plugin demo 2.0.0 is already installed. Uninstalling existing plugin...\nOK\n\n"+
		"Plugin demo successfully uninstalled.\nInstalling plugin demo...\nOK\n\n"+
		"Plugin demo 2.0.0 successfully installed.\n")
	if calls := f.calls(); status != 0 || !reflect.DeepEqual(calls, []string{"SendMetadata", host.UninstallArg}) {
		t.Errorf("install again: status %d, calls %q", status, calls)
	}

	out, _, status = f.cf("uninstall-plugin", "Demo")
	check(t, "uninstall", out, "Uninstalling plugin demo...\nOK\n\nPlugin demo 2.0.0 successfully uninstalled.\n")
	if calls := f.calls(); status != 0 || !reflect.DeepEqual(calls, []string{host.UninstallArg}) {
		t.Errorf("uninstall: status %d, calls %q", status, calls)
	}
	entries, _ = os.ReadDir(f.home)
	if len(entries) != 1 || entries[0].Name() != "config.json" {
		t.Errorf("after the uninstall the plug-in folder holds %v", entries)
	}

	out, errs, status = f.cf("uninstall-plugin", "demo")
	if status != 1 || out != "FAILED\n" || errs != "Plugin demo does not exist.\n" {
		t.Errorf("uninstall of a missing plug-in: %d %q %q", status, out, errs)
	}
}

func TestInstallRefusals(t *testing.T) {
	f := newFixture(t)
	f.install()
	taken := demoMetadata
	taken.Name = "other"
	taken.Commands = []host.Command{{Name: "push"}, {Name: "mode", Alias: "rs"}}
	cases := []struct {
		name     string
		args     []string
		metadata *host.PluginMetadata
		exit     string
		stdin    string
		out, err string
		status   int
	}{
		{"no such file", []string{"install-plugin", "/nonexistent"}, nil, "0", "",
			"FAILED\n", "File not found locally, make sure the file exists at given path /nonexistent\n", 1},
		{"no metadata", []string{"install-plugin", "-f", f.binary}, &host.PluginMetadata{}, "0", "",
			attention + "FAILED\n", "File is not a valid cf CLI plugin binary.\n", 1},
		{"failing metadata call", []string{"install-plugin", "-f", f.binary}, &demoMetadata, "3", "",
			attention + "FAILED\n", "File is not a valid cf CLI plugin binary.\n", 1},
		{"names taken", []string{"install-plugin", "-f", f.binary}, &taken, "0", "",
			attention + "FAILED\n", "Plugin other v1.1.0 could not be installed as it contains commands with " +
				"names and aliases that are already used: mode, push, rs.\n", 1},
		{"answer no", []string{"install-plugin", f.binary}, &taken, "0", "maybe\nn\n",
			attention + "Do you want to install the plugin " + f.binary + "? [yN]: " +
				"invalid input (not y, n, yes, or no)\n" +
				"Do you want to install the plugin " + f.binary + "? [yN]: Plugin installation cancelled.\n", "", 0},
		{"no path", []string{"install-plugin", "-f"}, nil, "0", "", "",
			"Incorrect Usage: the required argument `PLUGIN_NAME_OR_LOCATION` was not provided\n\n", 1},
		{"unknown flag", []string{"install-plugin", "--force", f.binary}, nil, "0", "", "",
			"Incorrect Usage: unknown flag `force'\n\n", 1},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			if c.metadata != nil {
				f.metadata(*c.metadata)
			}
			t.Setenv("FAKE_PLUGIN_EXIT", c.exit)
			f.stdin = c.stdin
			out, errs, status := f.cf(c.args...)
			if strings.HasPrefix(c.err, "Incorrect Usage") {
				// The refusal is followed by the command's help.
				if !strings.HasPrefix(out, "NAME:\n   install-plugin - Install CLI plugin\n") {
					t.Errorf("%s: no help after the refusal:\n%s", c.name, out)
				}
				out = ""
			}
			if out != c.out || errs != c.err || status != c.status {
				t.Errorf("%s: status %d\n%s%s", c.name, status, out, errs)
			}
		})
	}
	store, _ := host.OpenPluginStore(f.home)
	entries, _ := os.ReadDir(f.home)
	if len(store.Plugins) != 1 || store.Plugins["demo"].Version.Major != 1 || len(entries) != 2 {
		t.Errorf("a refusal changed the installed plug-ins: %+v, %v", store.Plugins, entries)
	}
}

// A plug-in's command: what reaches the plug-in, and what cf answers itself.
func TestPluginCommands(t *testing.T) {
	f := newFixture(t)
	f.install()
	modeHelp := "NAME:\n   mode - Show the application mode\n\nUSAGE:\n   cf mode <appName> [<dev|normal>]\n"
	cases := []struct {
		args []string
		exit string
		out  string // the plug-in's line, or cf's help
		call string // the plug-in's arguments; "" for none
		want int
	}{
		{[]string{"mode", "myapp", "dev"}, "0", "plug-in: mode myapp dev\n", "mode myapp dev", 0},
		{[]string{"uf", "myapp", "/r", "x"}, "0", "plug-in: update-file myapp /r x\n", "update-file myapp /r x", 0},
		{[]string{"mode", "myapp", "-v"}, "0", "plug-in: mode myapp\n", "mode myapp", 0},
		{[]string{"-v", "mode", "-v"}, "0", "plug-in: mode -v\n", "mode -v", 0}, // the first -v only
		{[]string{"mode", "-help"}, "0", "plug-in: mode -help\n", "mode -help", 0},
		{[]string{"mode", "myapp"}, "7", "plug-in: mode myapp\n", "mode myapp", 1},
		{[]string{"mode", "-h"}, "0", modeHelp, "", 0},
		{[]string{"mode", "myapp", "x", "--help"}, "0", modeHelp, "", 0},
		{[]string{"mode", "--h", "myapp"}, "0", modeHelp, "", 0},
		{[]string{"-h", "mode", "myapp"}, "0", modeHelp, "", 0},
		{[]string{"help", "mode"}, "0", modeHelp, "", 0},
	}
	for _, c := range cases {
		t.Run(strings.Join(c.args, " "), func(t *testing.T) {
			t.Setenv("FAKE_PLUGIN_EXIT", c.exit)
			out, errs, status := f.cf(c.args...)
			calls := f.calls()
			wantCalls := []string(nil)
			if c.call != "" {
				wantCalls = []string{c.call}
			}
			if out != c.out || errs != "" || status != c.want || !reflect.DeepEqual(calls, wantCalls) {
				t.Errorf("cf %q: status %d, calls %q\n%s%s", c.args, status, calls, out, errs)
			}
		})
	}
}

// The help texts that cf prints from the stored metadata.
func TestHelpFromTheStore(t *testing.T) {
	f := newFixture(t)
	long := host.Command{Name: strings.Repeat("x", 40), HelpText: "long"}
	m := demoMetadata
	m.Commands = append(append([]host.Command(nil), m.Commands...), long)
	f.metadata(m)
	f.install()

	out, _, _ := f.cf("help", "uf")
	check(t, "help by alias", out, "NAME:\n   update-file - Update files in the remote application\n\n"+
		"USAGE:\n   cf update-file <appName> <remotePath> <localPath>\n\nALIAS:\n   uf\n\n"+
		"OPTIONS:\n   -e             short\n   --expand       Extract it\n   --restart      Restart after\n")

	out, _, _ = f.cf("help", "-a")
	section := out[strings.Index(out, "INSTALLED PLUGIN COMMANDS:"):]
	section = section[:strings.Index(section, "\n\n")+1]
	pad := func(name string) string { return "   " + name + strings.Repeat(" ", 41-len(name)) }
	check(t, "help -a", section, "INSTALLED PLUGIN COMMANDS:\n"+
		pad("mode")+"Show the application mode\n"+
		pad("update-file")+"Update files in the remote application\n"+
		pad(long.Name)+"long\n")
	if !strings.Contains(out, pad("restart")+"Stop all instances of the app, then start them again.\n") {
		t.Errorf("help -a lacks restart in the longest command's column:\n%s", out)
	}

	out, _, _ = f.cf("plugins")
	check(t, "plugins", out, "Listing installed plugins...\n\n"+
		"plugin   version   command name                               command help\n"+
		"demo     1.1.0     mode                                       Show the application mode\n"+
		"demo     1.1.0     update-file, uf                            Update files in the remote application\n"+
		"demo     1.1.0     "+long.Name+"   long\n\n"+
		"Use 'cf repo-plugins' to list plugins in registered repos available to install.\n")

	out, _, _ = f.cf("help")
	if !strings.Contains(out, "Commands offered by installed plugins:\n  mode    update-file    "+long.Name+"\n") ||
		!strings.Contains(out, "  stop,sp") {
		t.Errorf("help:\n%s", out)
	}
}

// Commands that are not the plug-in's go to the core commands, and cf's unknown command
// comes only when they do not know them either.
func TestCoreAndUnknownCommands(t *testing.T) {
	f := newFixture(t)
	f.install()
	f.core["stop myapp"] = struct {
		output []string
		err    error
	}{[]string{"Stopping app myapp...", "OK"}, nil}
	f.core["start ghost"] = struct {
		output []string
		err    error
	}{[]string{"Starting app ghost..."}, errors.New("App 'ghost' not found.")}
	cases := []struct {
		args     []string
		out, err string
		status   int
	}{
		{[]string{"stop", "myapp"}, "Stopping app myapp...\nOK\n", "", 0},
		{[]string{"sp", "myapp"}, "Stopping app myapp...\nOK\n", "", 0},
		{[]string{"start", "ghost"}, "Starting app ghost...\nFAILED\n", "App 'ghost' not found.\n", 1},
		{[]string{"moed", "myapp"}, "", "'moed' is not a registered command. See 'cf help -a'\n\nDid you mean?\n    mode\n", 1},
		{[]string{"restrat"}, "", "'restrat' is not a registered command. See 'cf help -a'\n\nDid you mean?\n    restart\n", 1},
		{[]string{"zzzz"}, "", "'zzzz' is not a registered command. See 'cf help -a'\n", 1},
		{[]string{"help", "zzzz"}, "FAILED\n", "'zzzz' is not a registered command. See 'cf help -a'\n", 1},
	}
	for _, c := range cases {
		t.Run(strings.Join(c.args, " "), func(t *testing.T) {
			out, errs, status := f.cf(c.args...)
			if out != c.out || errs != c.err || status != c.status {
				t.Errorf("cf %q: status %d\n%s---\n%s", c.args, status, out, errs)
			}
		})
	}
	if calls := f.calls(); calls != nil {
		t.Errorf("the plug-in ran: %q", calls)
	}
}

func TestSuggestions(t *testing.T) {
	words := []string{"mode", "logs", "login", "help", "restart", "restage", "apps"}
	cases := map[string][]string{
		"moed":    {"mode"},          // swapped letters
		"mod":     {"mode"},          // a letter left out
		"modes":   {"mode"},          // a letter too many
		"logn":    {"login", "logs"}, // both within one edit
		"hlep":    {"help"},
		"zzz":     {},
		"RESTRAT": {"restart"},
		"help":    {},       // not itself
		"HELP":    {"help"}, // cf's commands are in lower case
	}
	for input, want := range cases {
		t.Run(input, func(t *testing.T) {
			if got := suggest(input, words); !reflect.DeepEqual(got, want) {
				t.Errorf("%s: got %q, want %q", input, got, want)
			}
		})
	}
}

func TestColorSetting(t *testing.T) {
	cases := []struct {
		env, configured string
		terminal, want  bool
	}{
		{"", "", true, true},
		{"", "", false, false},
		{"false", "", true, false},
		{"true", "false", false, true},
		{"maybe", "false", true, false}, // not a boolean: the configuration decides
		{"", "true", false, true},
	}
	for _, c := range cases {
		t.Run(fmt.Sprintf("%+v", c), func(t *testing.T) {
			if got := colorSetting(c.env, c.configured, c.terminal); got != c.want {
				t.Errorf("%+v: got %v", c, got)
			}
		})
	}
}

func TestParseArgsAsGoFlags(t *testing.T) {
	cases := []struct {
		args       []string
		switches   string // the switches set, sorted
		repo       string
		positional []string
		problem    string
	}{
		{[]string{"path", "-f"}, "f", "", []string{"path"}, ""},
		{[]string{"-fk", "path"}, "fk", "", []string{"path"}, ""},
		{[]string{"-r", "repo", "name"}, "", "repo", []string{"name"}, ""},
		{[]string{"--r=repo", "name"}, "", "repo", []string{"name"}, ""},
		{[]string{"--", "-f"}, "", "", []string{"-f"}, ""},
		{[]string{"path", "-r"}, "", "", []string{"path"}, "expected argument for flag `-r'"},
		{[]string{"-fx", "path"}, "", "", nil, "unknown flag `fx'"},
	}
	for _, c := range cases {
		t.Run(strings.Join(c.args, " "), func(t *testing.T) {
			p, problem := parseArgs(c.args, []string{"f", "k"}, []string{"r"})
			var set []string
			for name := range p.switches {
				set = append(set, name)
			}
			sort.Strings(set)
			if problem != c.problem || (problem == "" && (strings.Join(set, "") != c.switches ||
				p.values["r"] != c.repo || !reflect.DeepEqual(p.positional, c.positional))) {
				t.Errorf("%q: %+v %q", c.args, p, problem)
			}
		})
	}
}

// The real plug-in, when it is built: what cf 7.3.0 printed for it (install, plugins, a
// command's help, uninstall), word for word.
func TestTheRealPluginAsCfShowsIt(t *testing.T) {
	binary := os.Getenv("TARNWICK_BINARY")
	if binary == "" {
		binary, _ = filepath.Abs("../../../../../build/default/src/main/tarnwick")
	}
	if _, err := os.Stat(binary); err != nil {
		t.Skipf("no plug-in binary at %s (TARNWICK_BINARY)", binary)
	}
	f := newFixture(t)
	steps := []struct {
		args []string
		out  string
	}{
		{[]string{"install-plugin", "-f", binary}, attention +
			"Installing plugin tarnwick...\nOK\n\nPlugin tarnwick 1.1.0 successfully installed.\n"},
		{[]string{"help", "update-file"}, "NAME:\n   update-file - Update files in the remote application\n\n" +
			"USAGE:\n   cf update-file <appName> <remotePath> <localPath>\n\nOPTIONS:\n" +
			"   --expand       Indicate whether the uploaded files need to be extracted\n" +
			"   --restart      Restart the application runtime after file updates\n"},
		{[]string{"plugins"}, "Listing installed plugins...\n\n" +
			"plugin     version   command name        command help\n" +
			"tarnwick   1.1.0     apply-increment     Apply increment change in the remote application container\n" +
			"tarnwick   1.1.0     delete-file         Delete file or directory in the remote application\n" +
			"tarnwick   1.1.0     delete-files        Delete files in the remote application\n" +
			"tarnwick   1.1.0     install-utility     install the application's utility\n" +
			"tarnwick   1.1.0     invoke-handler      Invoke the handler in the remote application container\n" +
			"tarnwick   1.1.0     mode                Show the application mode and runtime status, change the mode to dev or normal\n" +
			"tarnwick   1.1.0     query-utility       query the application's utility\n" +
			"tarnwick   1.1.0     restart-inplace     Restart the remote application without destroying the container\n" +
			"tarnwick   1.1.0     restart-utility     Restart the application's utility\n" +
			"tarnwick   1.1.0     start-inplace       Start the remote application without destroying the container\n" +
			"tarnwick   1.1.0     start-utility       Start the application's utility\n" +
			"tarnwick   1.1.0     stop-inplace        Stop the remote application without destroying the container\n" +
			"tarnwick   1.1.0     stop-utility        Stop the application's utility\n" +
			"tarnwick   1.1.0     uninstall-utility   uninstall the application's utility\n" +
			"tarnwick   1.1.0     update-file         Update files in the remote application\n\n" +
			"Use 'cf repo-plugins' to list plugins in registered repos available to install.\n"},
		{[]string{"uninstall-plugin", "tarnwick"},
			"Uninstalling plugin tarnwick...\nOK\n\nPlugin tarnwick 1.1.0 successfully uninstalled.\n"},
	}
	for _, s := range steps {
		out, errs, status := f.cf(s.args...)
		if status != 0 || errs != "" {
			t.Errorf("cf %q: status %d, %s", s.args, status, errs)
		}
		check(t, strings.Join(s.args, " "), out, s.out)
	}
}
