package platform

import (
	"encoding/json"
	"net/http"
	"os"
	"reflect"
	"strings"
	"testing"
	"time"
)

func controlState() *State {
	long, none := 600000, 0
	return &State{Token: token, Apps: []App{
		{Name: "myapp", GUID: "g-1", Space: "s-1", Runtime: "stopped", RestartMillis: &none,
			Env: map[string]string{"KEEP": "1"}},
		{Name: "myapp", GUID: "g-3", Space: "s-2", State: "STOPPED", RestartMillis: &none},
		{Name: "slow", GUID: "g-5", Space: "s-1", Mode: "dev", RestartMillis: &long},
	}}
}

// The control interface in one session, as the sandbox host's core commands drive it.
func TestControlChangesTheApps(t *testing.T) {
	p, recordPath, _ := start(t, controlState())
	base := p.PlainURL() + "/_sandbox/apps/"
	marker := func(guid string) reply {
		return do(t, http.DefaultClient, "GET", p.PlainURL()+"/v2/apps/"+guid+"/instances/0/files/"+DevModeMarker, token, "")
	}
	type check func(v AppView) bool
	mode := func(state, mode string, restarts int) check {
		return func(v AppView) bool {
			return v.State == state && v.Mode == mode && v.Restarts == restarts && v.Runtime == "running"
		}
	}
	steps := []struct {
		name, method, path, body string
		status                   int
		app                      string // the app to view afterwards (name?space=)
		check                    check
	}{
		{"set-env", "PUT", "myapp/env/" + DevModeVariable + "?space=s-1", "true", 200, "myapp?space=s-1",
			func(v AppView) bool {
				return v.GUID == "g-1" && reflect.DeepEqual(v.Env, map[string]string{"KEEP": "1", DevModeVariable: "true"}) &&
					v.Mode == "normal" && v.Runtime == "stopped" // takes effect at the restart
			}},
		{"restart in dev mode", "POST", "myapp/restart?space=s-1", "", 200, "myapp?space=s-1", mode("STARTED", "dev", 1)},
		{"unset-env keeps the mode", "DELETE", "myapp/env/" + DevModeVariable + "?space=s-1", "", 200, "myapp",
			func(v AppView) bool {
				return v.GUID == "g-1" && v.Mode == "dev" && reflect.DeepEqual(v.Env, map[string]string{"KEEP": "1"})
			}},
		{"the next restart is normal", "POST", "myapp/restart", "", 200, "myapp", mode("STARTED", "normal", 2)},
		{"set-env to false", "PUT", "myapp/env/" + DevModeVariable, "false", 200, "", nil},
		{"only true means dev", "POST", "myapp/restart", "", 200, "myapp", mode("STARTED", "normal", 3)},
		{"a stopped app starts", "POST", "myapp/restart?space=s-2", "", 200, "myapp?space=s-2",
			func(v AppView) bool { return v.GUID == "g-3" && v.State == "STARTED" }},
		{"empty value and odd names", "PUT", "slow/env/A%2FB%20C", "", 200, "slow",
			func(v AppView) bool { val, ok := v.Env["A/B C"]; return ok && val == "" }},
		{"unknown app", "PUT", "nope/env/X", "1", 404, "", nil},
		{"app in another space", "POST", "slow/restart?space=s-2", "", 404, "", nil},
		{"unknown request", "PATCH", "myapp/restart", "", 404, "", nil},
	}
	for _, s := range steps {
		got := do(t, http.DefaultClient, s.method, base+s.path, "", s.body)
		if got.status != s.status {
			t.Errorf("%s: got %v, want status %d", s.name, got, s.status)
			continue
		}
		if s.check != nil {
			if v := view(t, p, s.app); !s.check(v) {
				t.Errorf("%s: %s is %+v", s.name, s.app, v)
			}
		}
	}
	if got := do(t, http.DefaultClient, "GET", base+"nope", "", ""); got.status != 404 ||
		got.body != `{"error":"App nope not found"}`+"\n" {
		t.Errorf("view of an unknown app: %v", got)
	}

	// After a restart the marker answers "starting" for restartMillis, then as the mode
	// says; with restartMillis 0 at once.
	if got := marker("g-1"); got.status != 404 {
		t.Errorf("marker of g-1 in normal mode: %v", got)
	}
	if got := marker("g-5"); got.status != 200 {
		t.Errorf("marker of g-5 before its restart: %v", got)
	}
	do(t, http.DefaultClient, "PUT", base+"slow/env/"+DevModeVariable, "", "true")
	do(t, http.DefaultClient, "POST", base+"slow/restart", "", "")
	if got := marker("g-5"); got != (reply{400, `{"code":220001,"description":"Instances error: instance 0 of app g-5 is starting","error_code":"CF-InstancesError"}` + "\n"}) {
		t.Errorf("marker of g-5 while it starts: %v", got)
	}
	if v := view(t, p, "slow"); !v.Starting || v.Mode != "dev" {
		t.Errorf("slow while it starts: %+v", v)
	}

	// The changing calls, failures included, in order; the control interface is not in
	// the Cloud Controller's record.
	var calls []ControlCall
	if err := json.Unmarshal([]byte(do(t, http.DefaultClient, "GET", p.PlainURL()+"/_sandbox/calls", "", "").body), &calls); err != nil {
		t.Fatal(err)
	}
	var ops []string
	for _, c := range calls {
		op := c.Op + " " + c.App
		if c.Space != "" {
			op += " @" + c.Space
		}
		if c.Name != "" {
			op += " " + c.Name
		}
		if c.Value != nil {
			op += "=" + *c.Value
		}
		if c.Error != "" {
			op += " ! " + c.Error
		}
		ops = append(ops, op)
	}
	want := []string{
		"set-env myapp @s-1 " + DevModeVariable + "=true",
		"restart myapp @s-1",
		"unset-env myapp @s-1 " + DevModeVariable,
		"restart myapp",
		"set-env myapp " + DevModeVariable + "=false",
		"restart myapp",
		"restart myapp @s-2",
		"set-env slow A/B C=",
		"set-env nope X=1 ! App nope not found",
		"restart slow @s-2 ! App slow not found",
		"set-env slow " + DevModeVariable + "=true",
		"restart slow",
	}
	if !reflect.DeepEqual(ops, want) {
		t.Errorf("calls:\n%s\nwant:\n%s", strings.Join(ops, "\n"), strings.Join(want, "\n"))
	}
	if data := readFile(t, recordPath); strings.Contains(data, "_sandbox") {
		t.Errorf("control requests recorded:\n%s", data)
	}
}

func TestUnsetEnvTellsWhetherTheVariableWasSet(t *testing.T) {
	p, _, _ := start(t, controlState())
	for _, want := range []bool{true, false} {
		got := do(t, http.DefaultClient, "DELETE", p.PlainURL()+"/_sandbox/apps/myapp/env/KEEP", "", "")
		var r ControlReply
		if json.Unmarshal([]byte(got.body), &r) != nil || r.WasSet == nil || *r.WasSet != want {
			t.Errorf("unset-env, want wasSet %v: %v", want, got)
		}
	}
}

func readFile(t *testing.T, path string) string {
	t.Helper()
	data, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	return string(data)
}

// stop and start, the faults of each step, and instances that take their time to run:
// while they start, the agent's route has no endpoints and the marker answers "starting".
func TestStopStartAndTheirFaults(t *testing.T) {
	slow, none := 300, 0
	p, _, _ := start(t, &State{Token: token, Apps: []App{
		{Name: "a", GUID: "g-1", Space: "s-1", Mode: "dev", RestartMillis: &none, StartMillis: slow,
			Env: map[string]string{DevModeVariable: "true"}},
		{Name: "b", GUID: "g-2", Space: "s-1", Faults: []AppFault{
			{Op: "stop", Times: 1}, {Op: "start", Status: 404, Times: 1}, {Op: "stuck-starting", Times: 1},
			{Op: "unset-env"}}},
	}})
	base := p.PlainURL() + "/_sandbox/apps/"
	post := func(app, op string) reply { return do(t, http.DefaultClient, "POST", base+app+"/"+op, "", "") }
	marker := func(guid string) int {
		return do(t, http.DefaultClient, "GET", p.PlainURL()+"/v2/apps/"+guid+"/instances/0/files/"+DevModeMarker, token, "").status
	}
	health := func(app string) int {
		return do(t, http.DefaultClient, "GET", "http://"+view(t, p, app).AgentRoute+"/VKOAGENT/v1/management/runtime/health", token, "").status
	}

	if got := post("a", "stop"); got.status != 200 || view(t, p, "a").State != "STOPPED" || health("a") != 404 {
		t.Errorf("stop: %v", got)
	}
	if got := post("a", "start"); got.status != 200 {
		t.Errorf("start: %v", got)
	}
	if v := view(t, p, "a"); v.State != "STARTED" || v.Mode != "dev" || v.RunningInstances != 0 ||
		v.StartingInstances != 1 || v.Restarts != 0 || marker("g-1") != 400 || health("a") != 404 {
		t.Errorf("while it starts: %+v", v)
	}
	time.Sleep(time.Duration(slow+20) * time.Millisecond)
	if v := view(t, p, "a"); v.RunningInstances != 1 || v.StartingInstances != 0 || marker("g-1") != 200 || health("a") != 200 {
		t.Errorf("once it runs: %+v", v)
	}

	unknown := `{"code":10001,"description":"An unknown error occurred.","error_code":"UnknownError"`
	steps := []struct {
		name, op string
		want     reply
		state    string
		running  int
	}{
		{"the stop fails", "restart", reply{500, unknown + `,"step":"stop"}` + "\n"}, "STARTED", 1},
		{"then the start", "restart", reply{404, `{"code":100004,"description":"The app could not be found: g-2",` +
			`"error_code":"CF-AppNotFound","step":"start"}` + "\n"}, "STOPPED", 0},
		{"then the instances never run", "start", reply{200, ""}, "STARTED", 0},
		{"a stuck start ends with a stop", "stop", reply{200, ""}, "STOPPED", 0},
		{"the faults are used up", "restart", reply{200, ""}, "STARTED", 1},
	}
	for _, s := range steps {
		got := post("b", s.op)
		if got.status != s.want.status || (s.want.body != "" && got.body != s.want.body) {
			t.Errorf("%s: %v, want %v", s.name, got, s.want)
		}
		if v := view(t, p, "b"); v.State != s.state || v.RunningInstances != s.running {
			t.Errorf("%s: %+v", s.name, v)
		}
	}
	if got := do(t, http.DefaultClient, "DELETE", base+"b/env/X", "", ""); got.body != unknown+"}\n" {
		t.Errorf("unset-env fault: %v", got)
	}
	for _, bad := range []AppFault{{Op: "restart"}, {Op: "stop", Status: 400}, {Op: "stuck-starting", Status: 500}, {Op: "start", Times: -1}} {
		s := &State{Apps: []App{{Name: "x", GUID: "g", Faults: []AppFault{bad}}}}
		if err := s.normalize(); err == nil {
			t.Errorf("fault %+v was taken", bad)
		}
	}
}
