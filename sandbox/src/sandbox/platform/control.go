package platform

import (
	"io"
	"net/http"
	"net/url"
	"strings"
	"time"
)

// controlPrefix is the path prefix of the control interface on the plain port. Its
// requests are neither recorded nor checked for the token. The sandbox host's core
// commands that change the platform (set-env, restart, unset-env) drive the State here.
const controlPrefix = "/_sandbox/"

// DevModeVariable is the environment variable whose value "true" at a restart starts the
// application in dev mode.
const DevModeVariable = "ENABLE_NIMBARA_DEV_MODE"

// ControlCall is one changing request of the control interface, as GET /_sandbox/calls
// lists them in the order served.
type ControlCall struct {
	Op    string  `json:"op"` // "set-env", "unset-env" or "restart"
	App   string  `json:"app"`
	Space string  `json:"space,omitempty"` // the space GUID that narrowed the look-up
	Name  string  `json:"name,omitempty"`  // the variable of set-env and unset-env
	Value *string `json:"value,omitempty"` // the value of set-env
	// Error is the failure that the call answered with, such as "App x not found".
	Error string `json:"error,omitempty"`
}

// AppView is an application as the control interface shows it: the state with what
// happened to it while the platform ran.
type AppView struct {
	Name      string            `json:"name"`
	GUID      string            `json:"guid"`
	Space     string            `json:"space"`
	State     string            `json:"state"`
	Mode      string            `json:"mode"`
	Instances int               `json:"instances"`
	Env       map[string]string `json:"env"`
	// Restarts counts the restarts through the control interface; Starting is true while
	// the last of them is still starting (see App.RestartMillis).
	Restarts int  `json:"restarts"`
	Starting bool `json:"starting"`

	Agent      bool              `json:"agent"`
	AgentTLS   bool              `json:"agentTls"`
	AgentRoute string            `json:"agentRoute"` // "127.0.0.1:<port>" or "localhost:<port>"; "" without agent
	Runtime    string            `json:"runtime"`
	Handlers   []string          `json:"handlers"`
	Utilities  map[string]string `json:"utilities"`
	// What the agent carried out, in order: runtime actions ("start", "stop", "restart"),
	// invoked handlers, the number of incremental changes, and utility actions as
	// "<action> <name>".
	RuntimeActions     []string `json:"runtimeActions"`
	HandlerCalls       []string `json:"handlerCalls"`
	IncrementalChanges int      `json:"incrementalChanges"`
	UtilityActions     []string `json:"utilityActions"`
}

// ControlReply answers the changing requests.
type ControlReply struct {
	App AppView `json:"app"`
	// WasSet tells, for unset-env, whether the variable was set before.
	WasSet *bool `json:"wasSet,omitempty"`
}

// serveControl answers the control interface. {name} is an application's name, looked up
// in the state's order within the space given as "?space=<guid>", or in every space
// without it; an unknown one answers 404 {"error": "App <name> not found"}.
//
//	GET    /_sandbox/stats                   the Stats as JSON
//	GET    /_sandbox/calls                   the ControlCalls so far
//	GET    /_sandbox/apps/{name}             the AppView
//	PUT    /_sandbox/apps/{name}/env/{var}   set the variable to the request body
//	DELETE /_sandbox/apps/{name}/env/{var}   remove the variable
//	POST   /_sandbox/apps/{name}/restart     restart (see restart)
//	GET    /_sandbox/apps/{app}/files        the app's tree of files: a list of FileEntry
//
// The tree's {app} is a name as above or, when no application has that name, a GUID.
func (p *Platform) serveControl(w http.ResponseWriter, r *http.Request) {
	segments, ok := splitEscaped(strings.TrimPrefix(r.URL.EscapedPath(), controlPrefix))
	if !ok {
		writeAgentError(w, http.StatusNotFound, "unknown request "+r.URL.Path)
		return
	}
	switch {
	case r.Method == http.MethodGet && len(segments) == 1 && segments[0] == "stats":
		writeJSON(w, http.StatusOK, p.Stats())
	case r.Method == http.MethodGet && len(segments) == 1 && segments[0] == "calls":
		p.mu.Lock()
		calls := append([]ControlCall{}, p.calls...)
		p.mu.Unlock()
		writeJSON(w, http.StatusOK, calls)
	case len(segments) >= 2 && segments[0] == "apps":
		p.controlApp(w, r, segments[1], segments[2:])
	default:
		writeAgentError(w, http.StatusNotFound, "unknown request "+r.URL.Path)
	}
}

func (p *Platform) controlApp(w http.ResponseWriter, r *http.Request, name string, rest []string) {
	if r.Method == http.MethodGet && len(rest) == 1 && rest[0] == "files" {
		p.controlFiles(w, name, r.URL.Query().Get("space"))
		return
	}
	body, err := io.ReadAll(r.Body)
	if err != nil {
		writeAgentError(w, http.StatusBadRequest, err.Error())
		return
	}
	space := r.URL.Query().Get("space")
	var call ControlCall
	switch {
	case r.Method == http.MethodGet && len(rest) == 0:
	case r.Method == http.MethodPut && len(rest) == 2 && rest[0] == "env":
		value := string(body)
		call = ControlCall{Op: "set-env", Name: rest[1], Value: &value}
	case r.Method == http.MethodDelete && len(rest) == 2 && rest[0] == "env":
		call = ControlCall{Op: "unset-env", Name: rest[1]}
	case r.Method == http.MethodPost && len(rest) == 1 && rest[0] == "restart":
		call = ControlCall{Op: "restart"}
	default:
		writeAgentError(w, http.StatusNotFound, "unknown request "+r.URL.Path)
		return
	}

	p.mu.Lock()
	defer p.mu.Unlock()
	a := p.state.appNamed(name, space)
	if call.Op != "" {
		call.App, call.Space = name, space
		if a == nil {
			call.Error = "App " + name + " not found"
		}
		p.calls = append(p.calls, call)
	}
	if a == nil {
		writeAgentError(w, http.StatusNotFound, "App "+name+" not found")
		return
	}
	reply := ControlReply{}
	switch call.Op {
	case "":
		writeJSON(w, http.StatusOK, a.view())
		return
	case "set-env":
		a.Env[call.Name] = *call.Value
	case "unset-env":
		_, wasSet := a.Env[call.Name]
		delete(a.Env, call.Name)
		reply.WasSet = &wasSet
	case "restart":
		a.restart()
	}
	reply.App = a.view()
	writeJSON(w, http.StatusOK, reply)
}

// controlFiles lists the tree of files of the application with this name (within space
// when given) or, failing that, with this GUID.
func (p *Platform) controlFiles(w http.ResponseWriter, name, space string) {
	p.mu.Lock()
	a := p.state.appNamed(name, space)
	if a == nil && space == "" {
		a = p.state.app(name)
	}
	p.mu.Unlock()
	if a == nil {
		writeAgentError(w, http.StatusNotFound, "App "+name+" not found")
		return
	}
	p.filesMu.RLock()
	defer p.filesMu.RUnlock()
	if p.filesClosed {
		writeAgentError(w, http.StatusServiceUnavailable, "the platform is closing")
		return
	}
	entries, err := a.files.list()
	if err != nil {
		writeAgentError(w, http.StatusInternalServerError, err.Error())
		return
	}
	writeJSON(w, http.StatusOK, entries)
}

// restart starts the application afresh, as the platform does after `cf restart`: in dev
// mode exactly when DevModeVariable is "true" now, with its runtime running. Its instances
// are starting for RestartMillis.
func (a *App) restart() {
	a.State = "STARTED"
	a.Mode = "normal"
	if a.Env[DevModeVariable] == "true" {
		a.Mode = "dev"
	}
	a.Runtime = "running"
	a.restarts++
	a.startingUntil = time.Now().Add(time.Duration(*a.RestartMillis) * time.Millisecond)
}

func (a *App) view() AppView {
	v := AppView{Name: a.Name, GUID: a.GUID, Space: a.Space, State: a.State, Mode: a.Mode,
		Instances: a.Instances, Env: map[string]string{}, Restarts: a.restarts,
		Starting: time.Now().Before(a.startingUntil), Agent: a.HasAgent(), AgentTLS: a.AgentTLS,
		AgentRoute: a.agentRoute, Runtime: a.Runtime, Handlers: append([]string{}, a.Handlers...),
		Utilities: map[string]string{}, RuntimeActions: append([]string{}, a.runtimeActions...),
		HandlerCalls: append([]string{}, a.handlerCalls...), IncrementalChanges: a.incrementalChanges,
		UtilityActions: append([]string{}, a.utilityActions...)}
	for k, value := range a.Env {
		v.Env[k] = value
	}
	for k, value := range a.Utilities {
		v.Utilities[k] = value
	}
	return v
}

// splitEscaped splits an escaped path at every "/" and decodes each segment on its own.
func splitEscaped(escaped string) ([]string, bool) {
	segments := strings.Split(escaped, "/")
	for i, s := range segments {
		decoded, err := url.PathUnescape(s)
		if err != nil {
			return nil, false
		}
		segments[i] = decoded
	}
	return segments, true
}
