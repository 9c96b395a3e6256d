package host

import (
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"strings"
	"sync"
	"syscall"
	"time"
	"unsafe"
)

// Platform runs cf's core commands against the sandbox platform, through the control
// interface on its plain port (sandbox/platform), as cf runs them against the real one:
//
//	set-env APP NAME VALUE, unset-env APP NAME, restart APP, stop APP, start APP  (apps.go)
//	oauth-token, auth USERNAME PASSWORD                                          (tokens.go)
//	api [URL] [--skip-ssl-validation], config --color true|false                 (settings.go)
//
// and the aliases se, ue, rs, sp and st. The commands read and write the host's
// configuration file (config.go) as cf does. The commands on an application look it up by
// name in the space that the file targets (SpaceFields/GUID); without a target they fail
// as cf does. The texts of their output and their errors are cf's; an error of the
// Cloud Controller reads "Server error, status code: 500, error code: 10001, message: ...".
type Platform struct {
	// URL is the platform's plain base URL, "http://127.0.0.1:<port>".
	URL string
	// Client sends the requests; http.DefaultClient when nil.
	Client *http.Client
	// TokenMargin: oauth-token refreshes the access token when it has less than this left;
	// DefaultTokenMargin when 0.
	TokenMargin time.Duration
	// PollInterval is the pause between two looks at the instances while start and restart
	// wait for them to run; DefaultPollInterval when 0.
	PollInterval time.Duration
	// StartupTimeout is how long start and restart wait for an instance to run; when 0,
	// CF_STARTUP_TIMEOUT minutes, or DefaultStartupTimeout without it.
	StartupTimeout time.Duration

	tokenMu sync.Mutex // one oauth-token at a time: a refresh replaces the refresh token
}

// cf's own figures.
const (
	DefaultTokenMargin    = time.Minute
	DefaultPollInterval   = 5 * time.Second
	DefaultStartupTimeout = 5 * time.Minute
)

// coreAliases are the short names of the commands that Platform runs.
var coreAliases = map[string]string{"se": "set-env", "ue": "unset-env", "rs": "restart",
	"sp": "stop", "st": "start"}

// RunCoreCommand implements CoreCommands. Other commands are unknown; a command with the
// wrong arguments, one whose requirements the configuration does not meet, an unknown
// application ("App <name> not found"), a fault of the platform and an unreachable
// platform fail with an error, after the output that cf prints before it fails.
func (p *Platform) RunCoreCommand(args []string) ([]string, bool, error) {
	if len(args) == 0 {
		return nil, false, nil
	}
	name := args[0]
	if full, ok := coreAliases[name]; ok {
		name = full
	}
	var output []string
	var err error
	switch name {
	case "set-env", "unset-env", "restart", "stop", "start":
		output, err = p.appCommand(name, args[1:])
	case "oauth-token":
		output, err = p.oauthToken(args[1:])
	case "auth":
		output, err = p.auth(args[1:])
	case "api":
		output, err = p.api(args[1:])
	case "config":
		output, err = p.config(args[1:])
	default:
		return nil, false, nil
	}
	return output, err == nil, err
}

// cfError is an error whose text reaches the plug-in unchanged.
type cfError string

func (e cfError) Error() string { return string(e) }

func usageError(usage string) error {
	return cfError("Incorrect Usage. Usage: cf " + usage)
}

// The texts of cf's requirements.
const (
	noEndpointText = "No API endpoint set. Use '%s' or '%s' to target an endpoint."
	notLoggedIn    = "Not logged in. Use '%s' or '%s' to log in."
	noOrgAndSpace  = "No org and space targeted, use '%s' to target an org and space"
	noSpace        = "No space targeted, use '%s' to target a space."
)

// colourOn tells whether cf colours its texts: CF_COLOR "true" or "false" decides, then
// the file's ColorEnabled, then whether the standard output is a terminal. The output
// lines that a plug-in gets are never coloured; the errors are.
func colourOn(c Config) bool {
	switch os.Getenv("CF_COLOR") {
	case "true":
		return true
	case "false":
		return false
	}
	switch c.ColorEnabled {
	case "true":
		return true
	case "false":
		return false
	}
	return isTerminal(os.Stdout)
}

// commandText is a command as cf names it in a text: yellow and bold when colour is on.
func commandText(command string, colour bool) string {
	if !colour {
		return command
	}
	return "\x1b[33;1m" + command + "\x1b[0m"
}

func isTerminal(f *os.File) bool {
	var t syscall.Termios
	_, _, errno := syscall.Syscall(syscall.SYS_IOCTL, f.Fd(), syscall.TCGETS, uintptr(unsafe.Pointer(&t)))
	return errno == 0
}

// serverError is cf's text for an error answer of the Cloud Controller or the UAA.
func serverError(status int, code any, message string) error {
	return cfError(fmt.Sprintf("Server error, status code: %d, error code: %v, message: %s", status, code, message))
}

// controlReply is an answer of the control interface.
type controlReply struct {
	status int
	body   []byte
}

// send makes one request of the control interface; err is set only when the platform
// gave no answer.
func (p *Platform) send(method, path, contentType, body string) (controlReply, error) {
	client := p.Client
	if client == nil {
		client = http.DefaultClient
	}
	req, err := http.NewRequest(method, strings.TrimSuffix(p.URL, "/")+path, strings.NewReader(body))
	if err != nil {
		return controlReply{}, fmt.Errorf("cfhost cannot reach the platform: %w", err)
	}
	if contentType != "" {
		req.Header.Set("Content-Type", contentType)
	}
	if strings.Contains(path, "/uaa/") {
		req.SetBasicAuth("cf", "") // cf's client, as cf authenticates at the UAA
	}
	res, err := client.Do(req)
	if err != nil {
		return controlReply{}, fmt.Errorf("cfhost cannot reach the platform: %w", err)
	}
	defer res.Body.Close()
	data, err := io.ReadAll(res.Body)
	if err != nil {
		return controlReply{}, fmt.Errorf("cfhost cannot reach the platform: %w", err)
	}
	return controlReply{res.StatusCode, data}, nil
}

// decode reads a 200 answer into into; any other answer is an error, the Cloud
// Controller's when the platform sent its error body.
func (r controlReply) decode(method, path string, into any) error {
	if r.status == http.StatusOK && json.Unmarshal(r.body, into) == nil {
		return nil
	}
	var fault struct {
		Code        *int   `json:"code"`
		Description string `json:"description"`
		Error       string `json:"error"`
		Step        string `json:"step"`
	}
	if json.Unmarshal(r.body, &fault) == nil {
		switch {
		case fault.Code != nil && fault.Step != "":
			return stepError{serverError(r.status, *fault.Code, fault.Description), fault.Step}
		case fault.Code != nil:
			return serverError(r.status, *fault.Code, fault.Description)
		case r.status == http.StatusNotFound && strings.HasPrefix(fault.Error, "App "):
			return cfError(fault.Error)
		}
	}
	return fmt.Errorf("cfhost: the platform answered %s %s with %d: %s", method, path, r.status, r.body)
}

func appPath(app, space string, rest ...string) string {
	path := "/_sandbox/apps/" + url.PathEscape(app)
	for _, segment := range rest {
		path += "/" + url.PathEscape(segment)
	}
	return path + "?space=" + url.QueryEscape(space)
}
