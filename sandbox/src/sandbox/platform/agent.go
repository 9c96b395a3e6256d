package platform

import (
	"crypto/tls"
	"encoding/json"
	"fmt"
	"log"
	"net"
	"net/http"
	"net/url"
	"strings"
	"time"
)

// agentPrefix is the path prefix under which the container agent answers.
const agentPrefix = "/VKOAGENT/"

// agentServer is the container agent of one application, on a port of its own.
type agentServer struct {
	guid     string
	listener net.Listener
	server   *http.Server
	tls      bool
}

// listenAgent opens the port of a's agent and sets a's agent route: "127.0.0.1:<port>"
// over plain HTTP (the plug-in talks plain HTTP to any URL that names 127.0.0.1), or
// "localhost:<port>" over HTTPS with the platform's server certificate.
func (p *Platform) listenAgent(a *App, errorLog *log.Logger,
	noHTTP2 map[string]func(*http.Server, *tls.Conn, http.Handler)) (*agentServer, error) {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return nil, err
	}
	port := l.Addr().(*net.TCPAddr).Port
	server := &http.Server{Handler: p.handler(AgentListener, a.GUID), ErrorLog: errorLog,
		TLSNextProto: noHTTP2}
	if a.AgentTLS {
		server.TLSConfig = p.tlsConfig()
		a.agentRoute = fmt.Sprintf("localhost:%d", port)
	} else {
		a.agentRoute = fmt.Sprintf("127.0.0.1:%d", port)
	}
	return &agentServer{guid: a.GUID, listener: l, server: server, tls: a.AgentTLS}, nil
}

// serveAgent answers a request to the agent of the application guid, after the record and
// the scripted answers:
//
//	GET    /VKOAGENT/v1/management/runtime/health                   {"running":"true"|"false"}
//	POST   /VKOAGENT/v1/management/runtime/action                   {"action":"start|stop|restart"}
//	PUT    /VKOAGENT/v2/management/runtime/handler/{name}           invoke a known handler
//	PUT    /VKOAGENT/v2/management/runtime/applyincrementalchange
//	GET    /VKOAGENT/v2/management/runtime/utilities[?names=a&names=b]
//	GET    /VKOAGENT/v2/management/runtime/utilities/{name}
//	PUT    /VKOAGENT/v2/management/runtime/utilities/{name}/{start|stop|restart|install|uninstall}
//	PUT    /VKOAGENT/v1/files/{remote path}                         upload a file (see serveFiles)
//	DELETE /VKOAGENT/v1/files/{remote path}                         delete a file or directory
//	PUT    /VKOAGENT/v2/files/                                      {"delete": ["path", ...]}
//	GET    /nimbara-tunnel/{id}                                     a WebSocket tunnel (tunnel.go)
//
// Path segments are percent-decoded one by one, so "%2F" stays inside a name. While the
// application is stopped it has no container, and while its instances start (see
// App.StartMillis) none runs: the router answers 404 in plain text, before the token is
// looked at. Errors of the agent itself are JSON objects {"error": "<text>"},
// except the unknown handler's plain-text 404. body is the request's body, nil when it
// was too large to keep (see RecordBodyLimit).
func (p *Platform) serveAgent(guid string, w http.ResponseWriter, r *http.Request, body []byte) {
	a, ok := p.agentAnswers(guid, w, r)
	if !ok {
		return
	}
	if isTunnel(r) {
		p.serveTunnel(w, r, a)
		return
	}
	segments, ok := agentSegments(r.URL.EscapedPath())
	if !ok {
		writeAgentError(w, http.StatusNotFound, "unknown request "+r.URL.Path)
		return
	}
	if rest, list, ok := filesRoute(segments); ok {
		p.serveFiles(w, r, a, rest, list)
		return
	}

	p.mu.Lock()
	defer p.mu.Unlock()
	at := func(prefix ...string) ([]string, bool) { return cutPrefix(segments, prefix) }
	if rest, ok := at("v1", "management", "runtime", "health"); ok && len(rest) == 0 {
		if allow(w, r, http.MethodGet) {
			writeJSON(w, http.StatusOK, health(a))
		}
	} else if rest, ok := at("v1", "management", "runtime", "action"); ok && len(rest) == 0 {
		if allow(w, r, http.MethodPost) {
			runtimeAction(w, a, body)
		}
	} else if rest, ok := at("v2", "management", "runtime", "handler"); ok && len(rest) > 0 {
		if allow(w, r, http.MethodPut) {
			invokeHandler(w, a, strings.Join(rest, "/"))
		}
	} else if rest, ok := at("v2", "management", "runtime", "applyincrementalchange"); ok && len(rest) == 0 {
		if allow(w, r, http.MethodPut) {
			a.incrementalChanges++
			writeJSON(w, http.StatusOK, map[string]string{"status": "applied"})
		}
	} else if rest, ok := at("v2", "management", "runtime", "utilities"); ok && len(rest) <= 2 {
		switch len(rest) {
		case 0:
			if allow(w, r, http.MethodGet) {
				queryUtilities(w, a, r.URL.Query())
			}
		case 1:
			if allow(w, r, http.MethodGet) {
				queryUtility(w, a, rest[0])
			}
		case 2:
			if allow(w, r, http.MethodPut) {
				changeUtility(w, a, rest[0], rest[1])
			}
		}
	} else {
		writeAgentError(w, http.StatusNotFound, "unknown request "+r.URL.Path)
	}
}

// agentAnswers tells whether the agent of guid looks at r: not while no instance of the
// application runs (the router's 404), nor without a valid token (401). The answers are written without
// holding p.mu, since writing the answer to an upload first reads the rest of its body.
func (p *Platform) agentAnswers(guid string, w http.ResponseWriter, r *http.Request) (*App, bool) {
	p.mu.Lock()
	a := p.state.app(guid)
	started, route := a.running(time.Now()), a.agentRoute
	authorized := p.authorizedLocked(r)
	p.mu.Unlock()
	if !started {
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		w.Header().Set("X-Cf-Routererror", "unknown_route")
		w.WriteHeader(http.StatusNotFound)
		fmt.Fprintf(w, "404 Not Found: Requested route ('%s') has no available endpoints.\n", route)
		return nil, false
	}
	if !authorized {
		writeAgentError(w, http.StatusUnauthorized, "Invalid Auth Token")
		return nil, false
	}
	return a, true
}

// agentSegments splits the escaped path below agentPrefix at every "/" and decodes each
// segment on its own.
func agentSegments(escaped string) ([]string, bool) {
	if !strings.HasPrefix(escaped, agentPrefix) {
		return nil, false
	}
	return splitEscaped(strings.TrimPrefix(escaped, agentPrefix))
}

// filesRoute tells whether the agent's segments name one of its file endpoints: v1's
// with the remote path's segments, or v2's list of deletions.
func filesRoute(segments []string) (remote []string, list, ok bool) {
	if rest, ok := cutPrefix(segments, []string{"v1", "files"}); ok && len(rest) > 0 {
		return rest, false, true
	}
	if rest, ok := cutPrefix(segments, []string{"v2", "files"}); ok && len(rest) == 1 && rest[0] == "" {
		return nil, true, true
	}
	return nil, false, false
}

func cutPrefix(segments, prefix []string) ([]string, bool) {
	if len(segments) < len(prefix) {
		return nil, false
	}
	for i, s := range prefix {
		if segments[i] != s {
			return nil, false
		}
	}
	return segments[len(prefix):], true
}

// allow answers 405 unless r uses one of methods.
func allow(w http.ResponseWriter, r *http.Request, methods ...string) bool {
	for _, m := range methods {
		if r.Method == m {
			return true
		}
	}
	w.Header().Set("Allow", strings.Join(methods, ", "))
	writeAgentError(w, http.StatusMethodNotAllowed, fmt.Sprintf("method %s not allowed", r.Method))
	return false
}

// agentError is the agent's error body.
type agentError struct {
	Error string `json:"error"`
}

func writeAgentError(w http.ResponseWriter, status int, text string) {
	writeJSON(w, status, agentError{Error: text})
}

func health(a *App) map[string]string {
	running := "false"
	if a.Runtime == "running" {
		running = "true"
	}
	return map[string]string{"running": running}
}

// runtimeAction starts, stops or restarts the runtime. Callers hold p.mu.
func runtimeAction(w http.ResponseWriter, a *App, body []byte) {
	var request struct {
		Action *string `json:"action"`
	}
	if err := json.Unmarshal(body, &request); err != nil || request.Action == nil {
		writeAgentError(w, http.StatusBadRequest, `the body must be a JSON object {"action": "start|stop|restart"}`)
		return
	}
	switch *request.Action {
	case "start", "restart":
		a.Runtime = "running"
	case "stop":
		a.Runtime = "stopped"
	default:
		writeAgentError(w, http.StatusBadRequest, fmt.Sprintf("unknown action %q", *request.Action))
		return
	}
	a.runtimeActions = append(a.runtimeActions, *request.Action)
	writeJSON(w, http.StatusOK, health(a))
}

// invokeHandler invokes a known handler. Callers hold p.mu.
func invokeHandler(w http.ResponseWriter, a *App, name string) {
	for _, h := range a.Handlers {
		if h == name {
			a.handlerCalls = append(a.handlerCalls, name)
			writeJSON(w, http.StatusOK, map[string]string{"handler": name, "status": "invoked"})
			return
		}
	}
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.WriteHeader(http.StatusNotFound)
	fmt.Fprintf(w, "handler %s not found", name)
}

type utilityReport struct {
	Status string `json:"status"`
}

// queryUtilities reports every utility, or those named by "names" that exist. Callers
// hold p.mu.
func queryUtilities(w http.ResponseWriter, a *App, query url.Values) {
	report := map[string]utilityReport{}
	names, filtered := query["names"]
	if !filtered {
		names = sortedKeys(a.Utilities)
	}
	for _, name := range names {
		if status, ok := a.Utilities[name]; ok {
			report[name] = utilityReport{status}
		}
	}
	writeJSON(w, http.StatusOK, report)
}

// queryUtility reports one utility. Callers hold p.mu.
func queryUtility(w http.ResponseWriter, a *App, name string) {
	status, ok := a.Utilities[name]
	if !ok {
		writeAgentError(w, http.StatusNotFound, fmt.Sprintf("utility %s not found", name))
		return
	}
	writeJSON(w, http.StatusOK, utilityReport{status})
}

// The status of a utility that the agent knows but that is not installed.
const uninstalled = "uninstalled"

// changeUtility carries out one utility action. install makes an unknown utility known;
// start, stop and restart need an installed one. Callers hold p.mu.
func changeUtility(w http.ResponseWriter, a *App, name, action string) {
	status, known := a.Utilities[name]
	var next string
	switch action {
	case "start", "restart":
		next = "running"
	case "stop":
		next = "stopped"
	case "install":
		next = status
		if !known || status == uninstalled {
			next = "installed"
		}
	case "uninstall":
		next = uninstalled
	default:
		writeAgentError(w, http.StatusNotFound, fmt.Sprintf("unknown utility action %s", action))
		return
	}
	if !known && action != "install" {
		writeAgentError(w, http.StatusNotFound, fmt.Sprintf("utility %s not found", name))
		return
	}
	if status == uninstalled && (action == "start" || action == "stop" || action == "restart") {
		writeAgentError(w, http.StatusConflict, fmt.Sprintf("utility %s is not installed", name))
		return
	}
	a.Utilities[name] = next
	a.utilityActions = append(a.utilityActions, action+" "+name)
	writeJSON(w, http.StatusOK, utilityReport{next})
}
