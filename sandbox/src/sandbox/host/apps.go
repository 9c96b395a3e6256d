package host

import (
	"fmt"
	"net/http"
	"os"
	"strconv"
	"strings"
	"time"
)

// The commands on an application, as cf runs them: the requirements first (an endpoint,
// a token, a targeted org and space), then the look-up of the application by name in the
// targeted space, then the change. cf prints its progress as it goes, so a command that
// fails leaves the lines printed so far, as it left them:
//
//	set-env    Setting env variable 'NAME' for app A in org O / space S as U...
//	           OK
//	           TIP: Use 'cf restage A' to ensure your env variable changes take effect
//	unset-env  Removing env variable NAME from app A in org O / space S as U...
//	           OK
//	           TIP: Use 'cf restage' to ensure your env variable changes take effect
//	           (or, for a variable that is not set, "OK" and "Env variable NAME was not set.")
//	stop       Stopping app A in org O / space S as U...  OK   (or "App A is already stopped")
//	start      Starting app A in org O / space S as U..., then a line on the instances
//	           every PollInterval until one runs, then the app's health and status (or
//	           "App A is already started")
//	restart    stop's lines (none for a stopped app), "", then start's
//
// U is the user_name of the access token, "" for a token that is not a JWT. The platform
// records a restart as one "restart" call.

// appView is what the host reads of an application from the control interface.
type appView struct {
	Name              string            `json:"name"`
	GUID              string            `json:"guid"`
	State             string            `json:"state"`
	Instances         int               `json:"instances"`
	RunningInstances  int               `json:"runningInstances"`
	StartingInstances int               `json:"startingInstances"`
	Env               map[string]string `json:"env"`
	Routes            []struct {
		Host   string `json:"host"`
		Domain string `json:"domain"`
	} `json:"routes"`
}

// appTarget is what a command on an application knows before it changes anything.
type appTarget struct {
	config Config
	user   string
	colour bool
	app    appView
}

// in is the heading's "app A in org O / space S as U".
func (t appTarget) in() string {
	return fmt.Sprintf("app %s in org %s / space %s as %s", t.app.Name, t.config.Org.Name,
		t.config.Space.Name, t.user)
}

// requireTarget checks cf's requirements of a command on an application, in cf's order.
func requireTarget(c Config, colour bool) error {
	login, api := commandText("cf login", colour), commandText("cf api", colour)
	switch {
	case c.Target == "":
		return cfError(fmt.Sprintf(noEndpointText, login, api))
	case c.AccessToken == "":
		return cfError(fmt.Sprintf(notLoggedIn, login, commandText("cf login --sso", colour)))
	case c.Org.GUID == "" || c.Org.Name == "":
		return cfError(fmt.Sprintf(noOrgAndSpace, commandText("cf target -o ORG -s SPACE", colour)))
	case c.Space.GUID == "" || c.Space.Name == "":
		return cfError(fmt.Sprintf(noSpace, commandText("cf target -s", colour)))
	}
	return nil
}

// lookUp reads the configuration, checks the requirements and finds the application.
func (p *Platform) lookUp(name string) (appTarget, error) {
	c, err := LoadConfig()
	if err != nil {
		return appTarget{}, err
	}
	t := appTarget{config: c, colour: colourOn(c), user: tokenUser(c.AccessToken)}
	if err := requireTarget(c, t.colour); err != nil {
		return appTarget{}, err
	}
	t.app, err = p.view(name, c.Space.GUID)
	return t, err
}

func (p *Platform) view(name, space string) (appView, error) {
	path := appPath(name, space)
	reply, err := p.send(http.MethodGet, path, "", "")
	if err != nil {
		return appView{}, err
	}
	var v appView
	return v, reply.decode(http.MethodGet, path, &v)
}

// change makes one changing request of the control interface for t's application.
func (p *Platform) change(t appTarget, method, body string, rest ...string) (changeReply, error) {
	path := appPath(t.app.Name, t.config.Space.GUID, rest...)
	var reply changeReply
	answer, err := p.send(method, path, "", body)
	if err != nil {
		return reply, err
	}
	return reply, answer.decode(method, path, &reply)
}

type changeReply struct {
	App    appView `json:"app"`
	WasSet *bool   `json:"wasSet"`
}

var appUsage = map[string]string{
	"set-env":   "set-env APP_NAME ENV_VAR_NAME ENV_VAR_VALUE",
	"unset-env": "unset-env APP_NAME ENV_VAR_NAME",
	"restart":   "restart APP_NAME",
	"stop":      "stop APP_NAME",
	"start":     "start APP_NAME",
}

var appArgs = map[string]int{"set-env": 3, "unset-env": 2, "restart": 1, "stop": 1, "start": 1}

func (p *Platform) appCommand(command string, args []string) ([]string, error) {
	if len(args) != appArgs[command] {
		return nil, usageError(appUsage[command])
	}
	var timeout time.Duration
	if command == "start" || command == "restart" {
		var err error
		if timeout, err = p.startupTimeout(); err != nil {
			return nil, err
		}
	}
	t, err := p.lookUp(args[0])
	if err != nil {
		return nil, err
	}
	switch command {
	case "set-env":
		return p.setEnv(t, args[1], args[2])
	case "unset-env":
		return p.unsetEnv(t, args[1])
	case "stop":
		if t.app.State == "STOPPED" {
			return []string{"App " + t.app.Name + " is already stopped"}, nil
		}
		output := []string{"Stopping " + t.in() + "..."}
		if _, err := p.change(t, http.MethodPost, "", "stop"); err != nil {
			return output, err
		}
		return append(output, "OK"), nil
	case "start":
		if t.app.State == "STARTED" {
			return []string{"App " + t.app.Name + " is already started"}, nil
		}
		output := []string{"Starting " + t.in() + "..."}
		if _, err := p.change(t, http.MethodPost, "", "start"); err != nil {
			return output, err
		}
		return p.waitForInstances(t, output, timeout)
	default:
		return p.restart(t, timeout)
	}
}

func (p *Platform) setEnv(t appTarget, name, value string) ([]string, error) {
	output := []string{fmt.Sprintf("Setting env variable '%s' for %s...", name, t.in())}
	if _, err := p.change(t, http.MethodPut, value, "env", name); err != nil {
		return output, err
	}
	return append(output, "OK",
		fmt.Sprintf("TIP: Use 'cf restage %s' to ensure your env variable changes take effect", t.app.Name)), nil
}

// unsetEnv asks the platform only when the variable is set, as cf changes the
// application's environment only then.
func (p *Platform) unsetEnv(t appTarget, name string) ([]string, error) {
	output := []string{fmt.Sprintf("Removing env variable %s from %s...", name, t.in())}
	if _, set := t.app.Env[name]; !set {
		return append(output, "OK", fmt.Sprintf("Env variable %s was not set.", name)), nil
	}
	if _, err := p.change(t, http.MethodDelete, "", "env", name); err != nil {
		return output, err
	}
	return append(output, "OK", "TIP: Use 'cf restage' to ensure your env variable changes take effect"), nil
}

// restart is one request of the control interface, which stops the application (unless
// it is stopped) and starts it; its answer tells which step failed.
func (p *Platform) restart(t appTarget, timeout time.Duration) ([]string, error) {
	var output []string
	wasStarted := t.app.State == "STARTED"
	if wasStarted {
		output = append(output, "Stopping "+t.in()+"...")
	}
	_, err := p.change(t, http.MethodPost, "", "restart")
	if err != nil && wasStarted && stepOf(err) != "start" {
		return output, err
	}
	if wasStarted {
		output = append(output, "OK")
	}
	output = append(output, "", "Starting "+t.in()+"...")
	if err != nil {
		return output, err
	}
	return p.waitForInstances(t, output, timeout)
}

// stepOf is the step of a restart that the platform's fault broke: "stop", "start" or "".
func stepOf(err error) string {
	if e, ok := err.(stepError); ok {
		return e.step
	}
	return ""
}

// stepError is a fault of the platform in one step of a restart.
type stepError struct {
	error
	step string
}

// waitForInstances looks at the instances every PollInterval, as cf does after a start,
// until one runs or the start-up timeout has passed, and then shows the application.
func (p *Platform) waitForInstances(t appTarget, output []string, timeout time.Duration) ([]string, error) {
	interval := p.PollInterval
	if interval <= 0 {
		interval = DefaultPollInterval
	}
	started := time.Now()
	deadline := started.Add(timeout)
	output = append(output, "")
	for {
		if !time.Now().Before(deadline) {
			return output, cfError("Start app timeout\n\nTIP: Application must be listening on the right port. " +
				"Instead of hard coding the port, use the $PORT environment variable.\n\nUse '" +
				commandText("cf logs "+t.app.Name+" --recent", t.colour) + "' for more information")
		}
		v, err := p.view(t.app.Name, t.config.Space.GUID)
		if err != nil {
			output = append(output, "Could not fetch instance count: "+err.Error())
		} else {
			output = append(output, instancesDetails(v))
			if v.RunningInstances > 0 {
				t.app = v
				break
			}
		}
		time.Sleep(interval)
	}
	output = append(output, "", "App started", "", "", "OK", "",
		"App "+t.app.Name+" was started using this command `"+startCommand+"`", "")
	return append(output, showApp(t, started)...), nil
}

func instancesDetails(v appView) string {
	details := fmt.Sprintf("%d of %d instances running", v.RunningInstances, v.Instances)
	if v.StartingInstances > 0 {
		details += fmt.Sprintf(", %d starting", v.StartingInstances)
	}
	return details
}

// What the platform does not model of an application, as the Cloud Controller reports a
// small Node.js app.
const (
	startCommand = "npm start"
	memoryMiB    = 256
	lastUploaded = "Mon Jan 1 00:00:00 UTC 2024"
	stackName    = "cflinuxfs3"
	buildpack    = "nodejs"
)

// showApp is cf's health and status of a started application, as start and restart end
// with it; since is when the instances started.
func showApp(t appTarget, since time.Time) []string {
	var urls []string
	for _, r := range t.app.Routes {
		if r.Domain == "" {
			urls = append(urls, r.Host)
		} else {
			urls = append(urls, r.Host+"."+r.Domain)
		}
	}
	lines := []string{"Showing health and status for " + t.in() + "...", "OK", "",
		"requested state: started",
		fmt.Sprintf("instances: %d/%d", t.app.RunningInstances, t.app.Instances),
		fmt.Sprintf("usage: %dM x %d instances", memoryMiB, t.app.Instances),
		"urls: " + strings.Join(urls, ", "),
		"last uploaded: " + lastUploaded,
		"stack: " + stackName,
		"buildpack: " + buildpack,
		""}
	rows := [][]string{{"", "state", "since", "cpu", "memory", "disk", "details"}}
	for i := 0; i < t.app.Instances; i++ {
		state := "running"
		if i >= t.app.RunningInstances {
			state = "starting"
		}
		rows = append(rows, []string{"#" + strconv.Itoa(i), state, since.Format("2006-01-02 03:04:05 PM"),
			"0.0%", fmt.Sprintf("0 of %dM", memoryMiB), "0 of 1G", ""})
	}
	return append(lines, table(rows)...)
}

// table lays rows out as cf does: every cell but the last column's padded to its
// column's width, and every cell followed by three spaces.
func table(rows [][]string) []string {
	widths := make([]int, len(rows[0]))
	for _, row := range rows {
		for i, cell := range row {
			if len(cell) > widths[i] {
				widths[i] = len(cell)
			}
		}
	}
	lines := make([]string, len(rows))
	for r, row := range rows {
		var b strings.Builder
		for i, cell := range row {
			b.WriteString(cell)
			if i < len(row)-1 {
				b.WriteString(strings.Repeat(" ", widths[i]-len(cell)))
			}
			b.WriteString("   ")
		}
		lines[r] = b.String()
	}
	return lines
}

// startupTimeout is StartupTimeout, or CF_STARTUP_TIMEOUT in minutes as cf reads it, or
// cf's five minutes.
func (p *Platform) startupTimeout() (time.Duration, error) {
	if p.StartupTimeout > 0 {
		return p.StartupTimeout, nil
	}
	value := os.Getenv("CF_STARTUP_TIMEOUT")
	if value == "" {
		return DefaultStartupTimeout, nil
	}
	minutes, err := strconv.ParseInt(value, 10, 64)
	if err != nil {
		return 0, cfError("invalid value for env var CF_STARTUP_TIMEOUT\n" + err.Error())
	}
	return time.Duration(minutes) * time.Minute, nil
}
