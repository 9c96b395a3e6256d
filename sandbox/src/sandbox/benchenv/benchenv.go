// Package benchenv sets up what every benchmark under bench/ runs the plug-in against: the
// sandbox platform in a process of its own, and a cf home whose configuration targets it
// with a host script that hands out the token.
package benchenv

import (
	"bufio"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"

	"sandbox/host"
)

// Platform is a running sandbox platform.
type Platform struct {
	cmd   *exec.Cmd
	stdin io.WriteCloser
	// PlainURL and HTTPSURL are the Cloud Controller's two addresses; CAFile trusts the
	// second.
	PlainURL, HTTPSURL, CAFile string
}

// StartPlatform writes state into dir/state.json and starts binary on it with the extra
// flags; the platform's own complaints go to stderr. It returns when the platform listens.
func StartPlatform(binary, dir, state string, stderr io.Writer, flags ...string) (*Platform, error) {
	statePath := filepath.Join(dir, "state.json")
	if err := os.WriteFile(statePath, []byte(state), 0o644); err != nil {
		return nil, err
	}
	args := append([]string{"-state", statePath, "-ca", filepath.Join(dir, "ca.pem")}, flags...)
	cmd := exec.Command(binary, args...)
	stdin, err := cmd.StdinPipe()
	if err != nil {
		return nil, err
	}
	stdout, err := cmd.StdoutPipe()
	if err != nil {
		return nil, err
	}
	cmd.Stderr = stderr
	if err := cmd.Start(); err != nil {
		return nil, err
	}
	p := &Platform{cmd: cmd, stdin: stdin}
	line, err := bufio.NewReader(stdout).ReadString('\n')
	if err != nil {
		p.Stop()
		return nil, fmt.Errorf("the platform did not start: %w", err)
	}
	var ready struct {
		PlainURL string `json:"plainUrl"`
		HTTPSURL string `json:"httpsUrl"`
		CAFile   string `json:"caFile"`
	}
	if err := json.Unmarshal([]byte(line), &ready); err != nil {
		p.Stop()
		return nil, err
	}
	p.PlainURL, p.HTTPSURL, p.CAFile = ready.PlainURL, ready.HTTPSURL, ready.CAFile
	return p, nil
}

// Stop ends the platform (it exits when its standard input closes) and waits for it.
func (p *Platform) Stop() {
	p.stdin.Close()
	p.cmd.Wait()
}

// Control GETs path of the control interface ("/_sandbox/...") into reply.
func (p *Platform) Control(path string, reply any) error {
	resp, err := http.Get(p.PlainURL + path)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	if resp.StatusCode != http.StatusOK {
		return fmt.Errorf("GET %s: %s", path, resp.Status)
	}
	return json.NewDecoder(resp.Body).Decode(reply)
}

// AgentRoute is the route ("host:port") of the application's agent.
func (p *Platform) AgentRoute(app string) (string, error) {
	var view struct {
		AgentRoute string `json:"agentRoute"`
	}
	err := p.Control("/_sandbox/apps/"+app, &view)
	return view.AgentRoute, err
}

// Home writes a cf home below dir whose configuration, in cf's form, targets target with
// token (org "o", space "dev" with GUID s-1), and the host script that answers
// oauth-token with it. It returns the home (for CF_HOME) and the
// script (for cfhost -script).
func Home(dir, target, token string) (home, script string, err error) {
	home = filepath.Join(dir, "home")
	if err = os.MkdirAll(filepath.Join(home, ".cf"), 0o755); err != nil {
		return
	}
	config := host.EncodeConfigDoc(host.NewConfigDoc(host.Config{Target: target, AccessToken: token,
		Org: host.OrgFields{GUID: "o-1", Name: "o"}, Space: host.SpaceFields{GUID: "s-1", Name: "dev"}}))
	if err = os.WriteFile(filepath.Join(home, ".cf", "config.json"), config, 0o600); err != nil {
		return
	}
	script = filepath.Join(dir, "script.json")
	err = os.WriteFile(script, []byte(fmt.Sprintf(`{"commands": [{"args": ["oauth-token"], "output": [%q]}]}`, token)), 0o644)
	return
}
