package platform

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"io"
	"net/http"
	"os"
	"reflect"
	"strings"
	"testing"
)

// do sends one request; an empty auth sends no Authorization.
func do(t *testing.T, client *http.Client, method, url, auth, body string) reply {
	t.Helper()
	req, err := http.NewRequest(method, url, strings.NewReader(body))
	if err != nil {
		t.Fatal(err)
	}
	if auth != "" {
		req.Header.Set("Authorization", auth)
	}
	res, err := client.Do(req)
	if err != nil {
		t.Fatalf("%s %s: %v", method, url, err)
	}
	defer res.Body.Close()
	data, err := io.ReadAll(res.Body)
	if err != nil {
		t.Fatal(err)
	}
	return reply{res.StatusCode, string(data)}
}

// view fetches an application's state from the control interface, on a connection of its
// own.
func view(t *testing.T, p *Platform, name string) AppView {
	t.Helper()
	client := &http.Client{Transport: &http.Transport{DisableKeepAlives: true}}
	got := do(t, client, http.MethodGet, p.PlainURL()+"/_sandbox/apps/"+name, "", "")
	var v AppView
	if got.status != 200 || json.Unmarshal([]byte(got.body), &v) != nil {
		t.Fatalf("view of %s: %v", name, got)
	}
	return v
}

func agentState() *State {
	return &State{Token: token, Apps: []App{{Name: "dev", GUID: "g-1", Space: "s-1", Mode: "dev",
		Handlers:  []string{"reload", "a/b"},
		Utilities: map[string]string{"debugger": "stopped", "profiler": "running", "old": "uninstalled"}}}}
}

// The agent's answers in one session, in order: each request may depend on the changes
// of those before it.
func TestAgentAnswersAndKeepsItsState(t *testing.T) {
	p, recordPath, _ := start(t, agentState())
	base := "http://" + view(t, p, "dev").AgentRoute
	const rt = "/VKOAGENT/v2/management/runtime/"
	const health = "/VKOAGENT/v1/management/runtime/health"
	const action = "/VKOAGENT/v1/management/runtime/action"
	const badAction = `{"error":"the body must be a JSON object {\"action\": \"start|stop|restart\"}"}`
	steps := []struct {
		method, path, auth, body string
		want                     reply
	}{
		{"GET", health, token, "", reply{200, `{"running":"true"}`}},
		{"GET", health, "", "", reply{401, `{"error":"Invalid Auth Token"}`}},
		{"GET", health, "Bearer t0k3n", "", reply{401, `{"error":"Invalid Auth Token"}`}},
		{"POST", action, token, `{"action": "stop"}`, reply{200, `{"running":"false"}`}},
		{"GET", health, token, "", reply{200, `{"running":"false"}`}},
		{"POST", action, token, `{"action": "restart"}`, reply{200, `{"running":"true"}`}},
		{"POST", action, token, `{"action": "jump"}`, reply{400, `{"error":"unknown action \"jump\""}`}},
		{"POST", action, token, `not json`, reply{400, badAction}},
		{"POST", action, token, `["stop"]`, reply{400, badAction}},
		{"POST", action, token, `{"action": true}`, reply{400, badAction}},
		{"POST", action, token, ``, reply{400, badAction}},
		{"GET", action, token, "", reply{405, `{"error":"method GET not allowed"}`}},
		{"PUT", rt + "handler/reload", token, "", reply{200, `{"handler":"reload","status":"invoked"}`}},
		{"PUT", rt + "handler/a%2Fb", token, "", reply{200, `{"handler":"a/b","status":"invoked"}`}},
		{"PUT", rt + "handler/nope", token, "", reply{404, "handler nope not found"}},
		{"PUT", rt + "handler/Reload", token, "", reply{404, "handler Reload not found"}},
		{"PUT", rt + "applyincrementalchange", token, "", reply{200, `{"status":"applied"}`}},
		{"POST", rt + "applyincrementalchange", token, "", reply{405, `{"error":"method POST not allowed"}`}},
		{"GET", rt + "utilities", token, "", reply{200,
			`{"debugger":{"status":"stopped"},"old":{"status":"uninstalled"},"profiler":{"status":"running"}}`}},
		{"GET", rt + "utilities?names=debugger&names=nope&names=", token, "", reply{200,
			`{"debugger":{"status":"stopped"}}`}},
		{"GET", rt + "utilities?names=nope", token, "", reply{200, `{}`}},
		{"GET", rt + "utilities/debugger", token, "", reply{200, `{"status":"stopped"}`}},
		{"GET", rt + "utilities/nope", token, "", reply{404, `{"error":"utility nope not found"}`}},
		{"PUT", rt + "utilities/debugger/start", token, "", reply{200, `{"status":"running"}`}},
		{"PUT", rt + "utilities/debugger/stop", token, "", reply{200, `{"status":"stopped"}`}},
		{"PUT", rt + "utilities/old/restart", token, "", reply{409, `{"error":"utility old is not installed"}`}},
		{"PUT", rt + "utilities/old/install", token, "", reply{200, `{"status":"installed"}`}},
		{"PUT", rt + "utilities/old/restart", token, "", reply{200, `{"status":"running"}`}},
		{"PUT", rt + "utilities/old/install", token, "", reply{200, `{"status":"running"}`}}, // stays
		{"PUT", rt + "utilities/new%20one/install", token, "", reply{200, `{"status":"installed"}`}},
		{"PUT", rt + "utilities/profiler/uninstall", token, "", reply{200, `{"status":"uninstalled"}`}},
		{"PUT", rt + "utilities/nope/uninstall", token, "", reply{404, `{"error":"utility nope not found"}`}},
		{"PUT", rt + "utilities//start", token, "", reply{404, `{"error":"utility  not found"}`}},
		{"PUT", rt + "utilities/debugger/explode", token, "", reply{404, `{"error":"unknown utility action explode"}`}},
		{"GET", rt + "utilities/debugger/start", token, "", reply{405, `{"error":"method GET not allowed"}`}},
		{"GET", rt + "utilities/a/b/c", token, "", reply{404, `{"error":"unknown request /VKOAGENT/v2/management/runtime/utilities/a/b/c"}`}},
		{"GET", health + "/", token, "", reply{404, `{"error":"unknown request /VKOAGENT/v1/management/runtime/health/"}`}},
		{"GET", "/v2/apps/g-1/summary", token, "", reply{404, `{"error":"unknown request /v2/apps/g-1/summary"}`}},
	}
	for i, s := range steps {
		got := do(t, http.DefaultClient, s.method, base+s.path, s.auth, s.body)
		got.body = strings.TrimSuffix(got.body, "\n")
		if got != s.want {
			t.Errorf("step %d, %s %s %s: got %v, want %v", i, s.method, s.path, s.body, got, s.want)
		}
	}

	v := view(t, p, "dev")
	if v.Runtime != "running" || !reflect.DeepEqual(v.RuntimeActions, []string{"stop", "restart"}) ||
		!reflect.DeepEqual(v.HandlerCalls, []string{"reload", "a/b"}) || v.IncrementalChanges != 1 ||
		!reflect.DeepEqual(v.Utilities, map[string]string{"debugger": "stopped", "old": "running",
			"profiler": "uninstalled", "new one": "installed"}) ||
		!reflect.DeepEqual(v.UtilityActions, []string{"start debugger", "stop debugger", "install old",
			"restart old", "install old", "install new one", "uninstall profiler"}) {
		t.Errorf("state after the session: %+v", v)
	}

	// The record names the agent and keeps the path as sent beside the decoded one.
	data, _ := os.ReadFile(recordPath)
	var found bool
	for _, line := range strings.Split(strings.TrimSpace(string(data)), "\n") {
		var r RecordedRequest
		json.Unmarshal([]byte(line), &r)
		if r.RawPath == rt+"handler/a%2Fb" {
			found = r.Listener == AgentListener && r.App == "g-1" && r.Path == rt+"handler/a/b"
		}
	}
	if !found {
		t.Errorf("the encoded handler request is not recorded as sent:\n%s", data)
	}
}

func TestAgentOfAStoppedAppAndScriptedAgentAnswers(t *testing.T) {
	state := agentState()
	state.Apps = append(state.Apps, App{Name: "off", GUID: "g-2", Space: "s-1", State: "STOPPED"})
	const health = "/VKOAGENT/v1/management/runtime/health"
	state.Script = []ScriptedAnswer{
		{Method: "GET", Path: health, Status: 200, Body: `["running"]`, Times: 1},
		{Method: "PUT", Path: "/VKOAGENT/v2/management/runtime/handler/a b", Status: 503, Body: ""},
	}
	p, _, _ := start(t, state)
	dev, off := "http://"+view(t, p, "dev").AgentRoute, "http://"+view(t, p, "off").AgentRoute
	cases := []struct {
		name, method, url, auth string
		want                    reply
	}{
		{"scripted before the token check", "GET", dev + health, "", reply{200, `["running"]`}},
		{"script spent", "GET", dev + health, token, reply{200, `{"running":"true"}` + "\n"}},
		{"scripted on the decoded path", "PUT", dev + "/VKOAGENT/v2/management/runtime/handler/a%20b", token,
			reply{503, ""}},
		{"stopped app: the router answers", "GET", off + health, "", reply{404,
			"404 Not Found: Requested route ('" + strings.TrimPrefix(off, "http://") +
				"') has no available endpoints.\n"}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			if got := do(t, http.DefaultClient, c.method, c.url, c.auth, ""); got != c.want {
				t.Errorf("%s: got %v, want %v", c.name, got, c.want)
			}
		})
	}
}

func TestAgentRoutesAndTLSAndConnectionCounts(t *testing.T) {
	noAgent := false
	state := &State{Token: token, Apps: []App{
		{Name: "tls", GUID: "g-1", Space: "s", AgentTLS: true},
		{Name: "plain", GUID: "g-2", Space: "s"},
		{Name: "routed", GUID: "g-3", Space: "s", Routes: []Route{{Host: "r", Domain: "d.e"}}},
		{Name: "none", GUID: "g-4", Space: "s", Agent: &noAgent},
	}}
	p, _, statsPath := start(t, state)
	tlsRoute, plainRoute := view(t, p, "tls").AgentRoute, view(t, p, "plain").AgentRoute
	if !strings.HasPrefix(tlsRoute, "localhost:") || !strings.HasPrefix(plainRoute, "127.0.0.1:") ||
		view(t, p, "routed").AgentRoute == "" || view(t, p, "none").AgentRoute != "" {
		t.Fatalf("agent routes: %q %q", tlsRoute, plainRoute)
	}

	// Without routes of its own, the summary names the agent's route with an empty domain;
	// given routes stay; an app without agent has no route.
	summaries := map[string]string{
		"g-1": `"routes":[{"guid":"g-1-route-0","host":"` + tlsRoute + `","domain":{"guid":"g-1-domain-0","name":""}}]`,
		"g-3": `"routes":[{"guid":"g-3-route-0","host":"r","domain":{"guid":"g-3-domain-0","name":"d.e"}}]`,
		"g-4": `"routes":[]`,
	}
	for guid, want := range summaries {
		if got := do(t, http.DefaultClient, "GET", p.PlainURL()+"/v2/apps/"+guid+"/summary", token, ""); !strings.Contains(got.body, want) {
			t.Errorf("summary of %s: %s", guid, got.body)
		}
	}

	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(p.CACertPEM())
	trusting := &http.Client{Transport: &http.Transport{TLSClientConfig: &tls.Config{RootCAs: roots}}}
	defer trusting.CloseIdleConnections()
	for i := 0; i < 2; i++ { // one kept-alive connection
		if got := do(t, trusting, "GET", "https://"+tlsRoute+"/VKOAGENT/v1/management/runtime/health", token, ""); got.status != 200 {
			t.Errorf("health over TLS: %v", got)
		}
	}
	plainClient := &http.Client{Transport: &http.Transport{}}
	defer plainClient.CloseIdleConnections()
	if got := do(t, plainClient, "GET", "http://"+plainRoute+"/VKOAGENT/v1/management/runtime/health", token, ""); got.status != 200 {
		t.Errorf("health over plain HTTP: %v", got)
	}
	if got := do(t, plainClient, "GET", "http://"+tlsRoute+"/", "", ""); got.status != 400 {
		t.Errorf("plain HTTP to the TLS agent: %v", got)
	}

	// The four views went over connections of their own to the control interface: they
	// count as control, not as the Cloud Controller's, which saw one kept-alive connection.
	var stats Stats
	readJSON(t, statsPath, &stats)
	want := Stats{
		Connections:      map[string]int{PlainListener: 1, SecureListener: 0, AgentListener: 3, ControlListener: 4},
		AgentConnections: map[string]int{"g-1": 2, "g-2": 1, "g-3": 0},
	}
	if !reflect.DeepEqual(stats, want) {
		t.Errorf("stats: %+v, want %+v", stats, want)
	}
}
