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
// commands that change the platform (set-env, unset-env, restart, stop, start) drive the
// State here, and its token commands (oauth-token, auth) get their tokens here
// (tokens.go).
const controlPrefix = "/_sandbox/"

// DevModeVariable is the environment variable whose value "true" at a restart starts the
// application in dev mode.
const DevModeVariable = "ENABLE_NIMBARA_DEV_MODE"

// ControlCall is one changing request of the control interface, as GET /_sandbox/calls
// lists them in the order served.
type ControlCall struct {
	Op    string  `json:"op"` // "set-env", "unset-env", "restart", "stop" or "start"
	App   string  `json:"app"`
	Space string  `json:"space,omitempty"` // the space GUID that narrowed the look-up
	Name  string  `json:"name,omitempty"`  // the variable of set-env and unset-env
	Value *string `json:"value,omitempty"` // the value of set-env
	// Error is the failure that the call answered with: "App x not found", or the Cloud
	// Controller's description of a fault (AppFault), such as "An unknown error occurred.".
	Error string `json:"error,omitempty"`
	// Step is the step of a restart that a fault broke: "stop" or "start".
	Step string `json:"step,omitempty"`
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
	// Restarts counts the restarts through the control interface that started the
	// application; Starting is true while the last start is within App.RestartMillis.
	Restarts int  `json:"restarts"`
	Starting bool `json:"starting"`
	// RunningInstances and StartingInstances count the instances that run and those still
	// starting (App.StartMillis, or a start stuck for good): both 0 while STOPPED.
	RunningInstances  int `json:"runningInstances"`
	StartingInstances int `json:"startingInstances"`

	// Routes are the routes as the summary names them: the state's, or the agent's own.
	Routes []Route `json:"routes"`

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

// ControlFault is the answer of a changing request that an AppFault broke: the Cloud
// Controller's error body, with the step of a restart that failed.
type ControlFault struct {
	Code        int    `json:"code"`
	Description string `json:"description"`
	ErrorCode   string `json:"error_code"`
	Step        string `json:"step,omitempty"`
}

// serveControl answers the control interface. {name} is an application's name, looked up
// in the state's order within the space given as "?space=<guid>", or in every space
// without it; an unknown one answers 404 {"error": "App <name> not found"}.
//
//	GET    /_sandbox/stats                   the Stats as JSON
//	GET    /_sandbox/calls                   the ControlCalls so far
//	GET    /_sandbox/tokens                  the TokenGrants so far
//	POST   /_sandbox/uaa/oauth/token         the UAA stand-in (tokens.go)
//	GET    /_sandbox/apps/{name}             the AppView
//	PUT    /_sandbox/apps/{name}/env/{var}   set the variable to the request body
//	DELETE /_sandbox/apps/{name}/env/{var}   remove the variable
//	POST   /_sandbox/apps/{name}/restart     stop (unless STOPPED), then start
//	POST   /_sandbox/apps/{name}/stop        stop: the application is STOPPED
//	POST   /_sandbox/apps/{name}/start       start a STOPPED application (see start)
//	GET    /_sandbox/apps/{app}/files        the app's tree of files: a list of FileEntry
//
// The changing requests answer 200 with a ControlReply, or, when an AppFault breaks them,
// the fault's status with a ControlFault. The tree's {app} is a name as above or, when no
// application has that name, a GUID.
func (p *Platform) serveControl(w http.ResponseWriter, r *http.Request) {
	segments, ok := splitEscaped(strings.TrimPrefix(r.URL.EscapedPath(), controlPrefix))
	if !ok {
		writeAgentError(w, http.StatusNotFound, "unknown request "+r.URL.Path)
		return
	}
	get := r.Method == http.MethodGet && len(segments) == 1
	switch {
	case get && segments[0] == "stats":
		writeJSON(w, http.StatusOK, p.Stats())
	case get && segments[0] == "calls":
		p.mu.Lock()
		calls := append([]ControlCall{}, p.calls...)
		p.mu.Unlock()
		writeJSON(w, http.StatusOK, calls)
	case get && segments[0] == "tokens":
		p.mu.Lock()
		grants := append([]TokenGrant{}, p.tokens.grants...)
		p.mu.Unlock()
		writeJSON(w, http.StatusOK, grants)
	case r.Method == http.MethodPost && strings.Join(segments, "/") == "uaa/oauth/token":
		p.serveToken(w, r)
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
	case r.Method == http.MethodPost && len(rest) == 1 &&
		(rest[0] == "restart" || rest[0] == "stop" || rest[0] == "start"):
		call = ControlCall{Op: rest[0]}
	default:
		writeAgentError(w, http.StatusNotFound, "unknown request "+r.URL.Path)
		return
	}

	p.mu.Lock()
	defer p.mu.Unlock()
	a := p.state.appNamed(name, space)
	if call.Op == "" {
		if a == nil {
			writeAgentError(w, http.StatusNotFound, "App "+name+" not found")
			return
		}
		writeJSON(w, http.StatusOK, a.view())
		return
	}
	call.App, call.Space = name, space
	if a == nil {
		call.Error = "App " + name + " not found"
		p.calls = append(p.calls, call)
		writeAgentError(w, http.StatusNotFound, call.Error)
		return
	}
	reply := ControlReply{}
	var fault *AppFault
	now := time.Now()
	switch call.Op {
	case "set-env":
		if fault = a.takeFault("set-env"); fault == nil {
			a.Env[call.Name] = *call.Value
		}
	case "unset-env":
		if fault = a.takeFault("unset-env"); fault == nil {
			_, wasSet := a.Env[call.Name]
			delete(a.Env, call.Name)
			reply.WasSet = &wasSet
		}
	case "stop":
		fault = a.stop()
	case "start":
		if a.State == "STOPPED" {
			fault = a.start(now)
		}
	case "restart":
		if a.State == "STARTED" {
			if fault = a.stop(); fault != nil {
				call.Step = "stop"
			}
		}
		if fault == nil {
			if fault = a.start(now); fault != nil {
				call.Step = "start"
			} else {
				a.restarts++
			}
		}
	}
	if fault != nil {
		answer := faultAnswer(a, fault)
		answer.Step = call.Step
		call.Error = answer.Description
		p.calls = append(p.calls, call)
		writeJSON(w, fault.Status, answer)
		return
	}
	p.calls = append(p.calls, call)
	reply.App = a.view()
	writeJSON(w, http.StatusOK, reply)
}

// faultAnswer is the Cloud Controller's error for a fault of a.
func faultAnswer(a *App, f *AppFault) ControlFault {
	if f.Status == http.StatusNotFound {
		return ControlFault{Code: 100004, Description: "The app could not be found: " + a.GUID,
			ErrorCode: "CF-AppNotFound"}
	}
	return ControlFault{Code: 10001, Description: "An unknown error occurred.", ErrorCode: "UnknownError"}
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

// stop stops the application, unless a fault of "stop" breaks the step: the instances
// and their containers are gone.
func (a *App) stop() *AppFault {
	if f := a.takeFault("stop"); f != nil {
		return f
	}
	a.State = "STOPPED"
	return nil
}

// start starts the application afresh, as the platform does at `cf start` (and in the
// second step of `cf restart`): in dev mode exactly when DevModeVariable is "true" now,
// with its runtime running. The dev-mode marker answers "starting" for RestartMillis; the
// instances run after StartMillis, or never when a fault "stuck-starting" strikes. A fault
// of "start" leaves the application as it was: STOPPED.
func (a *App) start(now time.Time) *AppFault {
	if f := a.takeFault("start"); f != nil {
		return f
	}
	a.State = "STARTED"
	a.Mode = "normal"
	if a.Env[DevModeVariable] == "true" {
		a.Mode = "dev"
	}
	a.Runtime = "running"
	a.startingUntil = now.Add(time.Duration(*a.RestartMillis) * time.Millisecond)
	a.runningAt = now.Add(time.Duration(a.StartMillis) * time.Millisecond)
	a.stuck = a.takeFault("stuck-starting") != nil
	return nil
}

// running tells whether the instances of a started application run at now.
func (a *App) running(now time.Time) bool {
	return a.State == "STARTED" && !a.stuck && !now.Before(a.runningAt)
}

func (a *App) view() AppView {
	now := time.Now()
	v := AppView{Name: a.Name, GUID: a.GUID, Space: a.Space, State: a.State, Mode: a.Mode,
		Instances: a.Instances, Env: map[string]string{}, Restarts: a.restarts,
		Starting: now.Before(a.startingUntil), Agent: a.HasAgent(), AgentTLS: a.AgentTLS,
		AgentRoute: a.agentRoute, Runtime: a.Runtime, Handlers: append([]string{}, a.Handlers...),
		Utilities: map[string]string{}, RuntimeActions: append([]string{}, a.runtimeActions...),
		HandlerCalls: append([]string{}, a.handlerCalls...), IncrementalChanges: a.incrementalChanges,
		UtilityActions: append([]string{}, a.utilityActions...)}
	v.Routes = append([]Route{}, a.routes()...)
	if a.running(now) {
		v.RunningInstances = a.Instances
	} else if a.State == "STARTED" {
		v.StartingInstances = a.Instances
	}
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
