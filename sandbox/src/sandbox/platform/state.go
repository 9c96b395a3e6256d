package platform

import (
	"fmt"
	"net/http"
	"sort"
	"strings"
	"time"

	"sandbox/jsonl"
)

// State is what the stand-in knows of the platform: the static token, the users and
// the lifetime of the tokens it issues (tokens.go), the applications with their container
// agents, and the scripted answers. Its JSON form is
//
//	{"token": "bearer ...",
//	 "users": {"demo-user": "demo-password"}, "tokenLifetimeMillis": 600000,
//	 "refreshFault": "refused",
//	 "apps": [{"name": "myapp", "guid": "...", "space": "space-guid", "state": "STARTED",
//	           "mode": "dev", "routes": [{"host": "myapp", "domain": "apps.example.com"}],
//	           "instances": 1, "env": {"NAME": "value"},
//	           "agent": true, "agentTls": false, "runtime": "running",
//	           "handlers": ["reload"], "utilities": {"debugger": "stopped"},
//	           "restartMillis": 300, "startMillis": 0,
//	           "faults": [{"op": "start", "status": 500, "times": 1}],
//	           "files": {"app/index.html": "<h1>hi</h1>", "logs/": ""},
//	           "tunnelFault": "close-after:1024"}],
//	 "script": [{"method": "GET", "path": "/v2/apps/g/summary", "status": 500,
//	             "headers": {"Content-Type": "text/plain"}, "body": "...", "times": 1,
//	             "fault": "stall:2000"}],
//	 "tlsFault": "expired"}
type State struct {
	// Token is an Authorization value that every request may carry and that never
	// expires. The tokens that the platform issues (tokens.go) are accepted besides it.
	Token string `json:"token"`
	// Users maps the name of each user who can get tokens with a password (`cf auth`) to
	// the password; nobody can when left out.
	Users map[string]string `json:"users"`
	// TokenLifetimeMillis is how long an issued access token is accepted;
	// DefaultTokenLifetimeMillis when left out or 0.
	TokenLifetimeMillis int `json:"tokenLifetimeMillis"`
	// RefreshFault makes every refresh of a token fail: "refused" (401, as a UAA that no
	// longer knows the refresh token) or "server-error" (500); none when left out. Tokens
	// for a password are still issued.
	RefreshFault string `json:"refreshFault"`

	Apps   []App            `json:"apps"`
	Script []ScriptedAnswer `json:"script"`
	// TLSFault makes the HTTPS port and the agents with agentTls present a certificate
	// that a client must refuse: "wrong-name" (issued by the platform's authority for
	// another host name), "expired" (by the platform's authority, for the right names, but
	// out of date) or "unknown-ca" (for the right names, by an authority that nobody
	// trusts); none when left out.
	TLSFault string `json:"tlsFault"`
}

// App is one application of the platform.
type App struct {
	Name  string `json:"name"`
	GUID  string `json:"guid"`
	Space string `json:"space"` // the GUID of its space
	// State is "STARTED" or "STOPPED"; "STARTED" when left out.
	State string `json:"state"`
	// Mode is "dev" (the container holds the dev-mode marker file) or "normal"; "normal"
	// when left out.
	Mode string `json:"mode"`
	// Routes are the application's routes. When left out (or empty) and the application
	// has an agent, the summary names the agent's own route instead (agent.go).
	Routes []Route `json:"routes"`
	// Instances is the number of running instances; 1 when left out.
	Instances int `json:"instances"`
	// Env holds the application's environment variables, as set-env leaves them.
	Env map[string]string `json:"env"`

	// Agent says whether a container agent serves this application; true when left out.
	Agent *bool `json:"agent"`
	// AgentTLS makes the agent serve HTTPS with the platform's certificate, on the route
	// "localhost:<port>"; otherwise it serves plain HTTP on "127.0.0.1:<port>".
	AgentTLS bool `json:"agentTls"`
	// Runtime is "running" or "stopped": the runtime inside the container, as the agent
	// reports it; "running" when left out.
	Runtime string `json:"runtime"`
	// DiscardUploads makes the agent read every upload to its end and answer 200 with the
	// number of bytes, storing and recording nothing: the far end of a benchmark of the
	// sending alone, where extracting would take most of the time.
	DiscardUploads bool `json:"discardUploads"`
	// Handlers are the names of the handlers that the agent can invoke.
	Handlers []string `json:"handlers"`
	// Utilities maps each utility that the agent knows to its status text. The status
	// "uninstalled" marks a known utility that is not installed; the agent's actions set
	// "running", "stopped", "installed" and "uninstalled", and any other text of the state
	// is reported as it is.
	Utilities map[string]string `json:"utilities"`
	// RestartMillis is how long after a start (a restart or a start through the control
	// interface) the dev-mode marker answers 400, "starting"; 300 when left out, 0 for no
	// delay.
	RestartMillis *int `json:"restartMillis"`
	// StartMillis is how long after a start the instances take to run: until then the
	// control interface counts them as starting, the agent's route has no endpoints (the
	// router's 404) and every file of the instances answers 400, "starting"; 0 (at once)
	// when left out.
	StartMillis int `json:"startMillis"`
	// Faults make the control interface's changes of the application fail as the Cloud
	// Controller's would (see AppFault).
	Faults []AppFault `json:"faults"`
	// Files seeds the application's tree of files (files.go) before the platform serves:
	// each key is a remote path, "/"-separated, under the same rules as the agent's; the
	// value is a file's content (mode 0644), or "" for a key that ends in "/", which makes
	// a directory (0755). Missing parents are created (0755).
	Files map[string]string `json:"files"`
	// TunnelFault makes every tunnel to this application's agent fail the same way:
	// "refuse", "bad-accept", "close-after:<n>", "reset-after:<n>",
	// "close-frame-after:<n>[:<code>]" or "ping-flood:<n>" (see parseTunnelFault); none when
	// left out.
	TunnelFault string `json:"tunnelFault"`

	// tunnelFault is TunnelFault, parsed by normalize.
	tunnelFault tunnelFault
	// files is the application's tree of files, made by Listen.
	files *fileTree

	// What happened to the application while the platform ran; see AppView. The
	// instances run from runningAt on, or never when stuck.
	agentRoute         string
	startingUntil      time.Time
	runningAt          time.Time
	stuck              bool
	restarts           int
	runtimeActions     []string
	handlerCalls       []string
	incrementalChanges int
	utilityActions     []string
}

// DefaultRestartMillis is the starting time after a restart when the state gives none.
const DefaultRestartMillis = 300

// AppFault makes one step of the control interface's changes of an application fail.
type AppFault struct {
	// Op is the step: "set-env", "unset-env", "stop" or "start" answer Status with the
	// Cloud Controller's error body and change nothing, but that a failed start leaves the
	// application STOPPED (a restart has stopped it first); "stuck-starting" lets a start
	// succeed, but its instances never run. A restart is a stop (unless the application is
	// STOPPED already) and then a start.
	Op string `json:"op"`
	// Status is 500 (code 10001, "An unknown error occurred.") or 404 (code 100004, "The
	// app could not be found: <guid>"); 500 when left out. Not for stuck-starting.
	Status int `json:"status"`
	// Times limits the fault to the next Times matching steps; 0 means every one.
	Times int `json:"times"`

	used int
}

// The steps that an AppFault can break.
var appFaultOps = []string{"set-env", "unset-env", "stop", "start", "stuck-starting"}

// HasAgent tells whether a container agent serves the application.
func (a *App) HasAgent() bool { return a.Agent == nil || *a.Agent }

// Route is one route of an application: host name and domain name.
type Route struct {
	Host   string `json:"host"`
	Domain string `json:"domain"`
}

// ScriptedAnswer makes every request with this method and path answer as given, before
// any other rule (the token check included), on every port: the agents' too.
type ScriptedAnswer struct {
	// Method matches the request's method exactly; empty matches every method.
	Method string `json:"method"`
	// Path matches the request's decoded path exactly; the query is not looked at.
	Path string `json:"path"`
	// Status of the answer; 200 when left out.
	Status  int               `json:"status"`
	Headers map[string]string `json:"headers"`
	Body    string            `json:"body"`
	// Times limits the answer to the next Times matching requests; 0 means every one.
	Times int `json:"times"`
	// CutAfter, when set, announces the whole body in Content-Length but sends only its
	// first CutAfter bytes and then closes the connection: a reply broken in transit.
	// CutAfter 0 (with a body) closes right after complete headers.
	CutAfter *int `json:"cutAfter"`
	// Fault breaks the answer in another way (see parseReplyFault); not with CutAfter.
	Fault string `json:"fault"`

	// fault is Fault, parsed by normalize.
	fault replyFault
}

// LoadState reads a state file. Unknown members are an error, so that a misspelt key in
// a test's state does not silently change the platform.
func LoadState(path string) (*State, error) {
	var s State
	if err := jsonl.LoadStrict(path, "state", &s); err != nil {
		return nil, err
	}
	if err := s.normalize(); err != nil {
		return nil, fmt.Errorf("state %s: %w", path, err)
	}
	return &s, nil
}

// normalize fills in the defaults and refuses values that the stand-in cannot serve.
func (s *State) normalize() error {
	guids := map[string]bool{}
	for i := range s.Apps {
		a := &s.Apps[i]
		if a.GUID == "" {
			return fmt.Errorf("app %q has no guid", a.Name)
		}
		if guids[a.GUID] {
			return fmt.Errorf("guid %q is used twice", a.GUID)
		}
		guids[a.GUID] = true
		switch a.State {
		case "":
			a.State = "STARTED"
		case "STARTED", "STOPPED":
		default:
			return fmt.Errorf("app %q: state %q is neither STARTED nor STOPPED", a.Name, a.State)
		}
		switch a.Mode {
		case "":
			a.Mode = "normal"
		case "dev", "normal":
		default:
			return fmt.Errorf("app %q: mode %q is neither dev nor normal", a.Name, a.Mode)
		}
		if a.Instances == 0 {
			a.Instances = 1
		}
		switch a.Runtime {
		case "":
			a.Runtime = "running"
		case "running", "stopped":
		default:
			return fmt.Errorf("app %q: runtime %q is neither running nor stopped", a.Name, a.Runtime)
		}
		if a.RestartMillis == nil {
			ms := DefaultRestartMillis
			a.RestartMillis = &ms
		} else if *a.RestartMillis < 0 {
			return fmt.Errorf("app %q: restartMillis %d is negative", a.Name, *a.RestartMillis)
		}
		if a.StartMillis < 0 {
			return fmt.Errorf("app %q: startMillis %d is negative", a.Name, a.StartMillis)
		}
		for j := range a.Faults {
			if err := a.Faults[j].normalize(); err != nil {
				return fmt.Errorf("app %q: fault %d: %w", a.Name, j, err)
			}
		}
		if a.AgentTLS && !a.HasAgent() {
			return fmt.Errorf("app %q: agentTls without an agent", a.Name)
		}
		if a.Env == nil {
			a.Env = map[string]string{}
		}
		if a.Utilities == nil {
			a.Utilities = map[string]string{}
		}
		if a.Handlers == nil {
			a.Handlers = []string{}
		}
		fault, err := parseTunnelFault(a.TunnelFault)
		if err != nil {
			return fmt.Errorf("app %q: %w", a.Name, err)
		}
		a.tunnelFault = fault
		if err := checkSeed(a.Files); err != nil {
			return fmt.Errorf("app %q: %w", a.Name, err)
		}
	}
	for i := range s.Script {
		a := &s.Script[i]
		if a.Status == 0 {
			a.Status = 200
		}
		if a.Path == "" {
			return fmt.Errorf("script entry %d has no path", i)
		}
		fault, err := parseReplyFault(a.Fault)
		if err != nil {
			return fmt.Errorf("script entry %d: %w", i, err)
		}
		if fault.kind != "" && a.CutAfter != nil {
			return fmt.Errorf("script entry %d: fault and cutAfter exclude each other", i)
		}
		a.fault = fault
	}
	if s.TokenLifetimeMillis < 0 {
		return fmt.Errorf("tokenLifetimeMillis %d is negative", s.TokenLifetimeMillis)
	}
	if s.TokenLifetimeMillis == 0 {
		s.TokenLifetimeMillis = DefaultTokenLifetimeMillis
	}
	switch s.RefreshFault {
	case "", refreshRefused, refreshServerError:
	default:
		return fmt.Errorf("refreshFault %q is neither %s nor %s", s.RefreshFault, refreshRefused,
			refreshServerError)
	}
	if !knownTLSFault(s.TLSFault) {
		return fmt.Errorf("tlsFault %q is none of %s", s.TLSFault, strings.Join(tlsFaults, ", "))
	}
	return nil
}

func (f *AppFault) normalize() error {
	known := false
	for _, op := range appFaultOps {
		known = known || f.Op == op
	}
	if !known {
		return fmt.Errorf("op %q is none of %s", f.Op, strings.Join(appFaultOps, ", "))
	}
	switch {
	case f.Op == "stuck-starting" && f.Status != 0:
		return fmt.Errorf("stuck-starting takes no status")
	case f.Op != "stuck-starting" && f.Status == 0:
		f.Status = http.StatusInternalServerError
	case f.Op != "stuck-starting" && f.Status != http.StatusInternalServerError && f.Status != http.StatusNotFound:
		return fmt.Errorf("status %d is neither 500 nor 404", f.Status)
	}
	if f.Times < 0 {
		return fmt.Errorf("times %d is negative", f.Times)
	}
	return nil
}

// takeFault returns the first fault of op that has steps left, and counts it; or nil.
func (a *App) takeFault(op string) *AppFault {
	for i := range a.Faults {
		f := &a.Faults[i]
		if f.Op != op || (f.Times > 0 && f.used >= f.Times) {
			continue
		}
		f.used++
		return f
	}
	return nil
}

// appNamed returns the first application with this name, in the state's order, within the
// space with this GUID unless space is empty; or nil.
func (s *State) appNamed(name, space string) *App {
	for i := range s.Apps {
		if s.Apps[i].Name == name && (space == "" || s.Apps[i].Space == space) {
			return &s.Apps[i]
		}
	}
	return nil
}

// sortedKeys returns the keys of m in order.
func sortedKeys(m map[string]string) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}

// app returns the application with this GUID, or nil.
func (s *State) app(guid string) *App {
	for i := range s.Apps {
		if s.Apps[i].GUID == guid {
			return &s.Apps[i]
		}
	}
	return nil
}
