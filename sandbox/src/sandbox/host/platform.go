package host

import (
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"strings"
)

// Platform runs the core commands that change an application (set-env, unset-env and
// restart) on the sandbox platform, through the control interface on its plain port. The
// application is looked up by name within the space that the host's configuration file
// targets (SpaceFields.Guid), or in every space when the file names none.
type Platform struct {
	// URL is the platform's plain base URL, "http://127.0.0.1:<port>".
	URL string
	// Client sends the requests; http.DefaultClient when nil.
	Client *http.Client
}

// RunCoreCommand implements CoreCommands. Other commands are unknown; a command with the
// wrong number of arguments, an unknown application ("App <name> not found") and an
// unreachable platform fail with an error.
func (p *Platform) RunCoreCommand(args []string) ([]string, bool, error) {
	if len(args) == 0 {
		return nil, false, nil
	}
	var method, path, body string
	switch args[0] {
	case "set-env":
		if len(args) != 4 {
			return nil, false, usageError("set-env APP_NAME ENV_VAR_NAME ENV_VAR_VALUE")
		}
		method, path, body = http.MethodPut, appPath(args[1], "env", args[2]), args[3]
	case "unset-env":
		if len(args) != 3 {
			return nil, false, usageError("unset-env APP_NAME ENV_VAR_NAME")
		}
		method, path = http.MethodDelete, appPath(args[1], "env", args[2])
	case "restart":
		if len(args) != 2 {
			return nil, false, usageError("restart APP_NAME")
		}
		method, path = http.MethodPost, appPath(args[1], "restart")
	default:
		return nil, false, nil
	}
	if space := targetedSpace(); space != "" {
		path += "?space=" + url.QueryEscape(space)
	}

	var reply struct {
		Error  string `json:"error"`
		WasSet *bool  `json:"wasSet"`
	}
	if err := p.send(method, path, body, &reply); err != nil {
		return nil, false, err
	}
	if reply.Error != "" {
		return nil, false, scriptError(reply.Error)
	}
	app := args[1]
	switch args[0] {
	case "set-env":
		return []string{fmt.Sprintf("Setting env variable '%s' to '%s' for app %s...", args[2], args[3], app),
			"OK", fmt.Sprintf("TIP: Use 'cf restage %s' to ensure your env variable changes take effect", app)}, true, nil
	case "unset-env":
		output := []string{fmt.Sprintf("Removing env variable %s from app %s...", args[2], app), "OK"}
		if reply.WasSet != nil && !*reply.WasSet {
			output = append(output, fmt.Sprintf("Env variable %s was not set.", args[2]))
		}
		return output, true, nil
	default:
		return []string{fmt.Sprintf("Restarting app %s...", app), "", "Stopping app...", "",
			"Waiting for app to start...", "", "name:              " + app,
			"requested state:   started"}, true, nil
	}
}

// send makes one control request and decodes the JSON reply of status 200 or 404 into
// reply.
func (p *Platform) send(method, path, body string, reply interface{}) error {
	client := p.Client
	if client == nil {
		client = http.DefaultClient
	}
	req, err := http.NewRequest(method, strings.TrimSuffix(p.URL, "/")+path, strings.NewReader(body))
	if err != nil {
		return fmt.Errorf("cfhost cannot reach the platform: %v", err)
	}
	res, err := client.Do(req)
	if err != nil {
		return fmt.Errorf("cfhost cannot reach the platform: %v", err)
	}
	defer res.Body.Close()
	data, err := io.ReadAll(res.Body)
	if err != nil {
		return fmt.Errorf("cfhost cannot reach the platform: %v", err)
	}
	if (res.StatusCode != http.StatusOK && res.StatusCode != http.StatusNotFound) ||
		json.Unmarshal(data, reply) != nil {
		return fmt.Errorf("cfhost: the platform answered %s %s with %d: %s", method, path,
			res.StatusCode, data)
	}
	return nil
}

func appPath(app string, rest ...string) string {
	path := "/_sandbox/apps/" + url.PathEscape(app)
	for _, segment := range rest {
		path += "/" + url.PathEscape(segment)
	}
	return path
}

func usageError(usage string) error {
	return scriptError("Incorrect Usage. Usage: cf " + usage)
}

// targetedSpace is the GUID of the space that the host's configuration file targets, or
// "" when the file cannot tell.
func targetedSpace() string {
	configMu.Lock()
	defer configMu.Unlock()
	data, err := os.ReadFile(ConfigPath())
	if err != nil {
		return ""
	}
	var config struct {
		SpaceFields struct {
			Guid string
		}
	}
	if json.Unmarshal(data, &config) != nil {
		return ""
	}
	return config.SpaceFields.Guid
}
