package host

import (
	"encoding/json"
	"os"
	"path/filepath"
	"reflect"
	"testing"
)

func TestScriptedAccessTokenRefreshesTheConfiguration(t *testing.T) {
	home, cfHome := t.TempDir(), t.TempDir()
	t.Setenv("HOME", home)
	t.Setenv("CF_HOME", cfHome) // CF_HOME wins over HOME
	path := filepath.Join(cfHome, ".cf", "config.json")
	os.MkdirAll(filepath.Dir(path), 0o700)
	os.WriteFile(path, []byte(`{"ConfigVersion": 3, "Target": "http://127.0.0.1:1",
		"AccessToken": "bearer old", "SpaceFields": {"Guid": "s", "Name": "dev"}}`), 0o600)

	refused, refreshed := "refused", "bearer new"
	script := &Script{Commands: []ScriptEntry{
		{Args: []string{"oauth-token"}, Output: []string{"bearer new"}, AccessToken: &refreshed},
		{Args: []string{"other"}, Error: refused, AccessToken: &refused},
	}}
	if output, ok, err := script.RunCoreCommand([]string{"oauth-token"}); err != nil || !ok ||
		!reflect.DeepEqual(output, []string{"bearer new"}) {
		t.Fatalf("oauth-token: %q %v %v", output, ok, err)
	}
	var got map[string]interface{}
	data, _ := os.ReadFile(path)
	if err := json.Unmarshal(data, &got); err != nil {
		t.Fatal(err)
	}
	want := map[string]interface{}{"ConfigVersion": 3.0, "Target": "http://127.0.0.1:1",
		"AccessToken": "bearer new", "SpaceFields": map[string]interface{}{"Guid": "s", "Name": "dev"}}
	if !reflect.DeepEqual(got, want) {
		t.Errorf("config after the refresh: %s", data)
	}
	if info, _ := os.Stat(path); info.Mode().Perm() != 0o600 {
		t.Errorf("mode %v, want 0600 kept", info.Mode().Perm())
	}
	// The token is written also when the entry answers with an error.
	if _, _, err := script.RunCoreCommand([]string{"other"}); err == nil || err.Error() != refused {
		t.Errorf("other: %v", err)
	}
	if data, _ := os.ReadFile(path); !json.Valid(data) || !containsToken(data, refused) {
		t.Errorf("config after the failing entry: %s", data)
	}

	// Without CF_HOME the file under HOME is used; a missing file fails the command.
	t.Setenv("CF_HOME", "")
	if ConfigPath() != filepath.Join(home, ".cf", "config.json") {
		t.Errorf("ConfigPath without CF_HOME: %s", ConfigPath())
	}
	if _, ok, err := script.RunCoreCommand([]string{"oauth-token"}); err == nil || ok {
		t.Errorf("refresh without a configuration file: %v %v", ok, err)
	}
}

func containsToken(data []byte, token string) bool {
	var members map[string]interface{}
	return json.Unmarshal(data, &members) == nil && members["AccessToken"] == token
}
