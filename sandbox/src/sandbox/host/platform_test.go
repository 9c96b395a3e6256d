package host

import (
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net/http"
	"os"
	"reflect"
	"strings"
	"testing"
	"time"

	"sandbox/platform"
)

const staticToken = "bearer static"

func startPlatform(t *testing.T, state *platform.State) *platform.Platform {
	t.Helper()
	state.Token = staticToken
	if state.Users == nil {
		state.Users = map[string]string{"demo-user": "pw"}
	}
	p, err := platform.Listen(platform.Options{ErrorLog: log.New(io.Discard, "", 0), State: state})
	if err != nil {
		t.Fatal(err)
	}
	p.Serve()
	t.Cleanup(func() { p.Close() })
	return p
}

// loggedIn writes a configuration file as cf leaves it after `cf login` against p, with the
// static token, and returns the host's core commands for p with short waits.
func loggedIn(t *testing.T, p *platform.Platform, edit ...func(*Config)) *Platform {
	t.Helper()
	path := cfHome(t)
	c := Config{Target: p.PlainURL(), APIVersion: "2.150.0", AccessToken: staticToken,
		RefreshToken: "r-0", Org: OrgFields{"o-1", "org"}, Space: SpaceFields{GUID: "s-1", Name: "dev"}}
	for _, e := range edit {
		e(&c)
	}
	writeConfigText(t, path, string(EncodeConfigDoc(NewConfigDoc(c))))
	return &Platform{URL: p.PlainURL(), PollInterval: 20 * time.Millisecond, StartupTimeout: time.Second}
}

func getJSON(t *testing.T, url string, into any) {
	t.Helper()
	res, err := http.Get(url)
	if err != nil {
		t.Fatal(err)
	}
	defer res.Body.Close()
	if err := json.NewDecoder(res.Body).Decode(into); err != nil {
		t.Fatal(err)
	}
}

func appState(t *testing.T, p *platform.Platform, name, space string) platform.AppView {
	t.Helper()
	var v platform.AppView
	getJSON(t, p.PlainURL()+"/_sandbox/apps/"+name+"?space="+space, &v)
	return v
}

// controlOps lists the platform's ControlCalls as "op app[ name][ ! error]".
func controlOps(t *testing.T, p *platform.Platform) []string {
	t.Helper()
	var calls []platform.ControlCall
	getJSON(t, p.PlainURL()+"/_sandbox/calls", &calls)
	ops := []string{}
	for _, c := range calls {
		op := c.Op + " " + c.App
		if c.Name != "" {
			op += " " + c.Name
		}
		if c.Error != "" {
			op += " ! " + strings.TrimPrefix(c.Step+" "+c.Error, " ")
		}
		ops = append(ops, op)
	}
	return ops
}

type outcome struct {
	output []string
	ok     bool
	err    string
}

func run(core CoreCommands, args ...string) outcome {
	output, ok, err := core.RunCoreCommand(args)
	o := outcome{output: output, ok: ok}
	if err != nil {
		o.err = err.Error()
	}
	return o
}

const (
	in         = "app myapp in org org / space dev as demo-user..."
	serverFail = "Server error, status code: 500, error code: 10001, message: An unknown error occurred."
)

// startedLines are what start and restart print once the instances run, up to the table
// of the instances, whose start time varies.
func startedLines(polls ...string) []string {
	lines := append([]string{"Starting " + in, ""}, polls...)
	return append(lines, "", "App started", "", "", "OK", "",
		"App myapp was started using this command `npm start`", "",
		"Showing health and status for "+in, "OK", "",
		"requested state: started", "instances: 1/1", "usage: 256M x 1 instances",
		"urls: myapp.apps.example.com", "last uploaded: Mon Jan 1 00:00:00 UTC 2024",
		"stack: cflinuxfs3", "buildpack: nodejs", "",
		"     state     since                    cpu    memory      disk      details   ")
}

// The commands on an application, in the space that the file targets, with cf's texts;
// the platform sees one call per change, and a restart as one.
func TestAppCommandsChangeTheTargetedAppWithCfsTexts(t *testing.T) {
	p := startPlatform(t, &platform.State{Apps: []platform.App{
		{Name: "myapp", GUID: "g-1", Space: "s-1", Routes: []platform.Route{{Host: "myapp", Domain: "apps.example.com"}}},
		{Name: "myapp", GUID: "g-2", Space: "s-2"},
	}})
	core := loggedIn(t, p)
	if o := run(core, "auth", "demo-user", "pw"); o.err != "" {
		t.Fatal(o.err)
	}
	const dev = "ENABLE_NIMBARA_DEV_MODE"
	running := "1 of 1 instances running"
	cases := []struct {
		args   []string
		output []string // the table's rows after the heading are not compared
		err    string
	}{
		{[]string{"set-env", "myapp", dev, "true"}, []string{"Setting env variable '" + dev + "' for " + in,
			"OK", "TIP: Use 'cf restage myapp' to ensure your env variable changes take effect"}, ""},
		{[]string{"restart", "myapp"}, append([]string{"Stopping " + in, "OK", ""}, startedLines(running)...), ""},
		{[]string{"ue", "myapp", dev}, []string{"Removing env variable " + dev + " from " + in, "OK",
			"TIP: Use 'cf restage' to ensure your env variable changes take effect"}, ""},
		{[]string{"unset-env", "myapp", dev}, []string{"Removing env variable " + dev + " from " + in, "OK",
			"Env variable " + dev + " was not set."}, ""},
		{[]string{"stop", "myapp"}, []string{"Stopping " + in, "OK"}, ""},
		{[]string{"sp", "myapp"}, []string{"App myapp is already stopped"}, ""},
		{[]string{"restart", "myapp"}, append([]string{""}, startedLines(running)...), ""}, // no stop for a stopped app
		{[]string{"stop", "myapp"}, []string{"Stopping " + in, "OK"}, ""},
		{[]string{"start", "myapp"}, startedLines(running), ""},
		{[]string{"st", "myapp"}, []string{"App myapp is already started"}, ""},
		{[]string{"restart", "nope"}, nil, "App nope not found"},
		{[]string{"set-env", "myapp", "X"}, nil, "Incorrect Usage. Usage: cf set-env APP_NAME ENV_VAR_NAME ENV_VAR_VALUE"},
		{[]string{"start"}, nil, "Incorrect Usage. Usage: cf start APP_NAME"},
	}
	for _, c := range cases {
		t.Run(strings.Join(c.args, " "), func(t *testing.T) {
			o := run(core, c.args...)
			output := o.output
			if waits := c.args[0] == "restart" || c.args[0] == "start"; waits && c.output != nil && len(output) > len(c.output) {
				// One row for the one instance, with the time it started.
				if row := output[len(output)-1]; len(output) != len(c.output)+1 ||
					!strings.HasPrefix(row, "#0   running   "+time.Now().Format("2006-01-02")) ||
					!strings.HasSuffix(row, "   0.0%   0 of 256M   0 of 1G      ") {
					t.Errorf("%q: the instances' rows: %q", c.args, output[len(c.output):])
				}
				output = output[:len(c.output)]
			}
			if !reflect.DeepEqual(output, c.output) || o.err != c.err || o.ok != (c.err == "") {
				t.Errorf("%q: got %q, %v, %q\nwant %q, %q", c.args, o.output, o.ok, o.err, c.output, c.err)
			}
		})
	}

	want := []string{"set-env myapp " + dev, "restart myapp", "unset-env myapp " + dev, "stop myapp",
		"restart myapp", "stop myapp", "start myapp"}
	if got := controlOps(t, p); !reflect.DeepEqual(got, want) {
		t.Errorf("calls:\n%s\nwant:\n%s", strings.Join(got, "\n"), strings.Join(want, "\n"))
	}
	if v := appState(t, p, "myapp", "s-1"); v.State != "STARTED" || v.Mode != "normal" || v.Restarts != 2 || len(v.Env) != 0 {
		t.Errorf("the targeted app: %+v", v)
	}
	if v := appState(t, p, "myapp", "s-2"); v.Restarts != 0 || len(v.Env) != 0 || v.State != "STARTED" {
		t.Errorf("the app of the other space changed: %+v", v)
	}
}

// The requirements come before the look-up, in cf's order and with cf's texts, coloured
// as cf colours them; the platform sees nothing.
func TestAppCommandsNeedATargetedSpace(t *testing.T) {
	p := startPlatform(t, &platform.State{Apps: []platform.App{{Name: "myapp", GUID: "g-1", Space: "s-1"}}})
	cases := []struct {
		name string
		edit func(*Config)
		err  string
	}{
		{"no endpoint", func(c *Config) { c.Target = "" },
			"No API endpoint set. Use 'cf login' or 'cf api' to target an endpoint."},
		{"no token", func(c *Config) { c.AccessToken = "" },
			"Not logged in. Use 'cf login' or 'cf login --sso' to log in."},
		{"no org", func(c *Config) { c.Org = OrgFields{} },
			"No org and space targeted, use 'cf target -o ORG -s SPACE' to target an org and space"},
		{"no space", func(c *Config) { c.Space = SpaceFields{} },
			"No space targeted, use 'cf target -s' to target a space."},
		{"space without a name", func(c *Config) { c.Space.Name = "" },
			"No space targeted, use 'cf target -s' to target a space."},
	}
	t.Setenv("CF_COLOR", "false")
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			core := loggedIn(t, p, c.edit)
			for _, command := range [][]string{{"set-env", "myapp", "A", "1"}, {"restart", "myapp"}, {"start", "myapp"}} {
				if o := run(core, command...); o.err != c.err || o.ok || o.output != nil {
					t.Errorf("%s, %s: got %+v", c.name, command[0], o)
				}
			}
		})
	}

	// A spelling of the space's GUID that neither cf nor the plug-in writes targets no space.
	core := loggedIn(t, p)
	writeConfigText(t, ConfigPath(), `{"Target": "`+p.PlainURL()+`", "AccessToken": "`+staticToken+`",
		"OrganizationFields": {"GUID": "o-1", "Name": "org"}, "SpaceFields": {"guid": "s-1", "Name": "dev"}}`)
	if o := run(core, "restart", "myapp"); o.err != "No space targeted, use 'cf target -s' to target a space." {
		t.Errorf("guid: %+v", o)
	}

	// Colour on, the command in the text is yellow.
	t.Setenv("CF_COLOR", "true")
	core = loggedIn(t, p, cases[3].edit)
	if o := run(core, "stop", "myapp"); o.err != "No space targeted, use '\x1b[33;1mcf target -s\x1b[0m' to target a space." {
		t.Errorf("coloured: %q", o.err)
	}
	if ops := controlOps(t, p); len(ops) != 0 {
		t.Errorf("the platform was changed: %q", ops)
	}
}

// A start waits for the instances, a line per look, until they run or the start-up
// timeout has passed; the platform's faults fail the step they break.
func TestStartWaitsForTheInstancesAndFailsAsTheStepFails(t *testing.T) {
	p := startPlatform(t, &platform.State{Apps: []platform.App{
		{Name: "slow", GUID: "g-1", Space: "s-1", StartMillis: 150},
		{Name: "stuck", GUID: "g-2", Space: "s-1", Faults: []platform.AppFault{{Op: "stuck-starting"}}},
		{Name: "nostop", GUID: "g-3", Space: "s-1", Faults: []platform.AppFault{{Op: "stop", Times: 1}}},
		{Name: "nostart", GUID: "g-4", Space: "s-1", Faults: []platform.AppFault{{Op: "start"}}},
		{Name: "gone", GUID: "g-5", Space: "s-1", Faults: []platform.AppFault{{Op: "set-env", Status: 404}}},
	}})
	core := loggedIn(t, p)
	core.StartupTimeout = 5 * time.Second
	t.Setenv("CF_COLOR", "false")

	o := run(core, "restart", "slow")
	starting := 0
	for _, line := range o.output {
		if line == "0 of 1 instances running, 1 starting" {
			starting++
		}
	}
	if o.err != "" || starting < 2 || !contains(o.output, "1 of 1 instances running") || !contains(o.output, "App started") {
		t.Errorf("slow: %q %q (%d looks while it started)", o.output, o.err, starting)
	}

	timeout := "Start app timeout\n\nTIP: Application must be listening on the right port. Instead of hard " +
		"coding the port, use the $PORT environment variable.\n\nUse 'cf logs stuck --recent' for more information"
	core.StartupTimeout = 150 * time.Millisecond
	o = run(core, "restart", "stuck")
	last := o.output[len(o.output)-1]
	if o.err != timeout || last != "0 of 1 instances running, 1 starting" || contains(o.output, "App started") {
		t.Errorf("stuck: %q %q", o.output, o.err)
	}

	say := func(verb, app string) string { return verb + " app " + app + " in org org / space dev as ..." }
	cases := []struct {
		args   []string
		output []string
		err    string
		state  string // of the app afterwards
	}{
		{[]string{"restart", "nostop"}, []string{say("Stopping", "nostop")}, serverFail, "STARTED"},
		{[]string{"restart", "nostart"}, []string{say("Stopping", "nostart"), "OK", "", say("Starting", "nostart")}, serverFail, "STOPPED"},
		{[]string{"start", "nostart"}, []string{say("Starting", "nostart")}, serverFail, "STOPPED"},
		{[]string{"set-env", "gone", "A", "1"}, []string{"Setting env variable 'A' for app gone in org org / space dev as ..."},
			"Server error, status code: 404, error code: 100004, message: The app could not be found: g-5", "STARTED"},
	}
	for _, c := range cases {
		t.Run(strings.Join(c.args, " "), func(t *testing.T) {
			o := run(core, c.args...)
			if !reflect.DeepEqual(o.output, c.output) || o.err != c.err || o.ok {
				t.Errorf("%q: got %q, %q\nwant %q, %q", c.args, o.output, o.err, c.output, c.err)
			}
			if v := appState(t, p, c.args[1], "s-1"); v.State != c.state {
				t.Errorf("%q: the app is %s, want %s", c.args, v.State, c.state)
			}
		})
	}
	// The stop's fault was for one step only.
	if o := run(core, "restart", "nostop"); o.err != "" {
		t.Errorf("restart after the fault: %+v", o)
	}
	want := []string{"restart slow", "restart stuck", "restart nostop ! stop An unknown error occurred.",
		"restart nostart ! start An unknown error occurred.", "start nostart ! An unknown error occurred.",
		"set-env gone A ! The app could not be found: g-5", "restart nostop"}
	if got := controlOps(t, p); !reflect.DeepEqual(got, want) {
		t.Errorf("calls:\n%s\nwant:\n%s", strings.Join(got, "\n"), strings.Join(want, "\n"))
	}
}

func contains(lines []string, line string) bool {
	for _, l := range lines {
		if l == line {
			return true
		}
	}
	return false
}

// Without the flag, CF_STARTUP_TIMEOUT gives the timeout in minutes, as cf reads it.
func TestStartupTimeoutFromTheEnvironment(t *testing.T) {
	p := startPlatform(t, &platform.State{Apps: []platform.App{
		{Name: "stuck", GUID: "g-1", Space: "s-1", State: "STOPPED", Faults: []platform.AppFault{{Op: "stuck-starting"}}}}})
	core := loggedIn(t, p)
	core.StartupTimeout = 0
	cases := []struct{ env, err string }{
		{"0", "Start app timeout"},
		{"1x", "invalid value for env var CF_STARTUP_TIMEOUT\nstrconv.ParseInt: parsing \"1x\": invalid syntax"},
	}
	for _, c := range cases {
		t.Run(c.env, func(t *testing.T) {
			t.Setenv("CF_STARTUP_TIMEOUT", c.env)
			if o := run(core, "start", "stuck"); !strings.HasPrefix(o.err, c.err) {
				t.Errorf("CF_STARTUP_TIMEOUT=%s: %+v", c.env, o)
			}
		})
	}
	if got := controlOps(t, p); !reflect.DeepEqual(got, []string{"start stuck"}) {
		t.Errorf("calls %q: the bad value must stop the command before it starts anything", got)
	}
}

func TestPlatformThatCannotBeReachedFailsTheCommand(t *testing.T) {
	port, err := RefusedPort()
	if err != nil {
		t.Fatal(err)
	}
	p := startPlatform(t, &platform.State{})
	core := loggedIn(t, p)
	core.URL = fmt.Sprintf("http://127.0.0.1:%d", port)
	for _, args := range [][]string{{"restart", "a"}, {"auth", "u", "p"}} {
		if o := run(core, args...); o.ok || !strings.HasPrefix(o.err, "cfhost cannot reach the platform") {
			t.Errorf("%q: %+v", args, o)
		}
	}
}

func TestLayeredScriptAnswersFirst(t *testing.T) {
	p := startPlatform(t, &platform.State{Apps: []platform.App{{Name: "myapp", GUID: "g-1", Space: "s-1"}}})
	core := &Layered{
		Script: &Script{Commands: []ScriptEntry{{Args: []string{"restart", "myapp"}, Error: "from the script"}}},
		Next:   loggedIn(t, p),
	}
	if o := run(core, "restart", "myapp"); o.err != "from the script" {
		t.Errorf("scripted: %+v", o)
	}
	if o := run(core, "spaces"); o.ok || o.err != "" {
		t.Errorf("unknown to both: %+v", o)
	}
	if ops := controlOps(t, p); len(ops) != 0 {
		t.Errorf("the platform saw %q", ops)
	}
}

// readConfig returns the configuration file's members.
func readConfig(t *testing.T) map[string]any {
	t.Helper()
	data, err := os.ReadFile(ConfigPath())
	if err != nil {
		t.Fatal(err)
	}
	var members map[string]any
	if err := json.Unmarshal(data, &members); err != nil {
		t.Fatalf("%v: %s", err, data)
	}
	return members
}
