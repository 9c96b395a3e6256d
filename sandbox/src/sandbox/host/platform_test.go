package host

import (
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net/http"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"

	"sandbox/platform"
)

func startPlatform(t *testing.T) *platform.Platform {
	t.Helper()
	none := 0
	p, err := platform.Listen(platform.Options{ErrorLog: log.New(io.Discard, "", 0), State: &platform.State{Apps: []platform.App{
		{Name: "myapp", GUID: "g-1", Space: "s-1", RestartMillis: &none},
		{Name: "myapp", GUID: "g-2", Space: "s-2", State: "STOPPED", RestartMillis: &none},
	}}})
	if err != nil {
		t.Fatal(err)
	}
	p.Serve()
	t.Cleanup(func() { p.Close() })
	return p
}

func appView(t *testing.T, p *platform.Platform, query string) platform.AppView {
	t.Helper()
	res, err := http.Get(p.PlainURL() + "/_sandbox/apps/myapp?" + query)
	if err != nil {
		t.Fatal(err)
	}
	defer res.Body.Close()
	var v platform.AppView
	if err := json.NewDecoder(res.Body).Decode(&v); err != nil {
		t.Fatal(err)
	}
	return v
}

// The core commands that change an application, in the space that the configuration
// targets; a script entry answers in their place.
func TestPlatformRunsTheCoreCommandsThatChangeAnApp(t *testing.T) {
	p := startPlatform(t)
	home := t.TempDir()
	t.Setenv("CF_HOME", home)
	os.MkdirAll(filepath.Join(home, ".cf"), 0o700)
	os.WriteFile(filepath.Join(home, ".cf", "config.json"), []byte(`{"SpaceFields":{"Guid":"s-2","Name":"dev"}}`), 0o600)
	core := &Layered{
		Script: &Script{Commands: []ScriptEntry{{Args: []string{"restart", "scripted"}, Error: "from the script"}}},
		Next:   &Platform{URL: p.PlainURL()},
	}
	const dev = "ENABLE_NIMBARA_DEV_MODE"
	cases := []struct {
		args    []string
		output  []string
		success bool
		err     string
	}{
		{[]string{"set-env", "myapp", dev, "true"}, []string{"Setting env variable '" + dev + "' to 'true' for app myapp...",
			"OK", "TIP: Use 'cf restage myapp' to ensure your env variable changes take effect"}, true, ""},
		{[]string{"restart", "myapp"}, []string{"Restarting app myapp...", "", "Stopping app...", "",
			"Waiting for app to start...", "", "name:              myapp", "requested state:   started"}, true, ""},
		{[]string{"unset-env", "myapp", dev}, []string{"Removing env variable " + dev + " from app myapp...", "OK"}, true, ""},
		{[]string{"unset-env", "myapp", dev}, []string{"Removing env variable " + dev + " from app myapp...", "OK",
			"Env variable " + dev + " was not set."}, true, ""},
		{[]string{"restart", "nope"}, nil, false, "App nope not found"},
		{[]string{"restart", "scripted"}, nil, false, "from the script"},
		{[]string{"set-env", "myapp", "X"}, nil, false, "Incorrect Usage. Usage: cf set-env APP_NAME ENV_VAR_NAME ENV_VAR_VALUE"},
		{[]string{"restart"}, nil, false, "Incorrect Usage. Usage: cf restart APP_NAME"},
		{[]string{"oauth-token"}, nil, false, ""}, // unknown to both
		{nil, nil, false, ""},
	}
	for _, c := range cases {
		output, success, err := core.RunCoreCommand(c.args)
		gotErr := ""
		if err != nil {
			gotErr = err.Error()
		}
		if !reflect.DeepEqual(output, c.output) || success != c.success || gotErr != c.err {
			t.Errorf("%q: got (%q, %v, %q), want (%q, %v, %q)", c.args, output, success, gotErr,
				c.output, c.success, c.err)
		}
	}

	if v := appView(t, p, "space=s-2"); v.State != "STARTED" || v.Mode != "dev" || v.Restarts != 1 || len(v.Env) != 0 {
		t.Errorf("the targeted app: %+v", v)
	}
	if v := appView(t, p, "space=s-1"); v.Restarts != 0 || v.Mode != "normal" {
		t.Errorf("the app of the other space changed: %+v", v)
	}

	// Without a targeted space the first app of that name is meant.
	os.WriteFile(filepath.Join(home, ".cf", "config.json"), []byte(`{}`), 0o600)
	if _, ok, err := core.RunCoreCommand([]string{"restart", "myapp"}); !ok || err != nil {
		t.Fatalf("restart without a space: %v %v", ok, err)
	}
	if v := appView(t, p, "space=s-1"); v.Restarts != 1 {
		t.Errorf("restart without a space: %+v", v)
	}
}

func TestPlatformThatCannotBeReachedFailsTheCommand(t *testing.T) {
	port, err := RefusedPort()
	if err != nil {
		t.Fatal(err)
	}
	unreachable := &Platform{URL: fmt.Sprintf("http://127.0.0.1:%d", port)}
	if _, ok, err := unreachable.RunCoreCommand([]string{"restart", "a"}); ok || err == nil ||
		!strings.HasPrefix(err.Error(), "cfhost cannot reach the platform") {
		t.Errorf("got %v %v", ok, err)
	}
}
