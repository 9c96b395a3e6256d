package host

import (
	"encoding/json"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"
)

// cfHome points CF_HOME at a fresh directory and returns the configuration file's path.
func cfHome(t *testing.T) string {
	t.Helper()
	home := t.TempDir()
	t.Setenv("CF_HOME", home)
	return filepath.Join(home, ".cf", "config.json")
}

func writeConfigText(t *testing.T, path, content string) {
	t.Helper()
	if err := os.MkdirAll(filepath.Dir(path), 0o700); err != nil {
		t.Fatal(err)
	}
	if err := os.WriteFile(path, []byte(content), 0o600); err != nil {
		t.Fatal(err)
	}
}

// The reader takes the members as cf spells them (and the space GUID as older files spell
// it, as the plug-in does) and nothing else.
func TestLoadConfigReadsCfsSpelling(t *testing.T) {
	path := cfHome(t)
	cases := []struct {
		name, content string
		want          Config
		err           string
	}{
		{"as cf writes it", `{"ConfigVersion": 3, "Target": "https://api.x", "APIVersion": "2.150.0",
			"AuthorizationEndpoint": "https://login.x", "UaaEndpoint": "https://uaa.x",
			"AccessToken": "bearer a", "RefreshToken": "r",
			"OrganizationFields": {"GUID": "o-1", "Name": "org"},
			"SpaceFields": {"GUID": "s-1", "Name": "dev", "AllowSSH": true},
			"SSLDisabled": true, "ColorEnabled": "false", "Trace": "/tmp/t", "PluginRepos": []}`,
			Config{ConfigVersion: 3, Target: "https://api.x", APIVersion: "2.150.0",
				AuthorizationEndpoint: "https://login.x", UaaEndpoint: "https://uaa.x",
				AccessToken: "bearer a", RefreshToken: "r", Org: OrgFields{"o-1", "org"},
				Space: SpaceFields{"s-1", "dev", true}, SSLDisabled: true, ColorEnabled: "false",
				Trace: "/tmp/t"}, ""},
		{"the older Guid when GUID is missing", `{"SpaceFields": {"Guid": "s-1", "Name": "dev"},
			"OrganizationFields": {"guid": "o-1", "name": "org"}}`,
			Config{Space: SpaceFields{GUID: "s-1", Name: "dev"}}, ""},
		{"GUID before Guid", `{"SpaceFields": {"GUID": "new", "Guid": "old"}}`,
			Config{Space: SpaceFields{GUID: "new"}}, ""},
		{"guid in small letters is no GUID", `{"SpaceFields": {"guid": "s-1", "Name": "dev"}}`,
			Config{Space: SpaceFields{Name: "dev"}}, ""},
		{"members in another case are unknown", `{"target": "https://api.x", "accesstoken": "t", "sslDisabled": true}`,
			Config{}, ""},
		{"null reads as empty", `{"Target": null, "SpaceFields": null}`, Config{}, ""},
		{"a member of the wrong type", `{"SSLDisabled": "true", "Target": "x"}`, Config{}, "SSLDisabled: json: cannot unmarshal string"},
		{"a GUID of the wrong type", `{"SpaceFields": {"GUID": ["s-1"]}}`, Config{}, "GUID: json: cannot unmarshal array"},
		{"not an object", `["Target"]`, Config{}, "does not hold a JSON object"},
		{"trailing text", `{"Target": "x"} {}`, Config{}, "does not hold a JSON object"},
		{"empty", ``, Config{}, "does not hold a JSON object"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			writeConfigText(t, path, c.content)
			got, err := LoadConfig()
			if c.err != "" {
				if err == nil || !strings.Contains(err.Error(), c.err) {
					t.Errorf("%s: got %+v, %v; want an error with %q", c.name, got, err, c.err)
				}
				return
			}
			if err != nil || !reflect.DeepEqual(got, c.want) {
				t.Errorf("%s: got %+v, %v\nwant %+v", c.name, got, err, c.want)
			}
		})
	}
	os.Remove(path)
	if got, err := LoadConfig(); err != nil || got != (Config{}) {
		t.Errorf("without a file: %+v, %v", got, err)
	}
}

// A change keeps what the host does not know and writes the file as cf lays it out.
func TestUpdateConfigWritesCfsLayout(t *testing.T) {
	path := cfHome(t)
	writeConfigText(t, path, `{"Extra": {"b": [1, 2], "a": "<x>"},
		"SpaceFields": {"Guid": "s-1", "Name": "dev"}, "AccessToken": "old",
		"Target": "https://api.x", "ConfigVersion": 3, "Later": null}`)
	os.Chmod(path, 0o640)
	err := UpdateConfig(false, func(doc *ConfigDoc) error {
		doc.Set("AccessToken", "bearer <new>")
		doc.Set("SSLDisabled", true)
		return nil
	})
	if err != nil {
		t.Fatal(err)
	}
	want := `{
  "ConfigVersion": 3,
  "Target": "https://api.x",
  "AccessToken": "bearer \u003cnew\u003e",
  "SpaceFields": {
    "Guid": "s-1",
    "Name": "dev"
  },
  "SSLDisabled": true,
  "Extra": {
    "b": [
      1,
      2
    ],
    "a": "<x>"
  },
  "Later": null
}`
	if data, _ := os.ReadFile(path); string(data) != want {
		t.Errorf("file:\n%s\nwant:\n%s", data, want)
	}
	if info, _ := os.Stat(path); info.Mode().Perm() != 0o640 {
		t.Errorf("mode %#o, want 0640 kept", info.Mode().Perm())
	}

	// A new file only where asked for; it gets cf's modes.
	os.RemoveAll(filepath.Dir(path))
	set := func(doc *ConfigDoc) error { doc.Set("ColorEnabled", "false"); return nil }
	if err := UpdateConfig(false, set); err == nil {
		t.Error("a change without a file made one")
	}
	if err := UpdateConfig(true, set); err != nil {
		t.Fatal(err)
	}
	data, _ := os.ReadFile(path)
	fileInfo, _ := os.Stat(path)
	dirInfo, _ := os.Stat(filepath.Dir(path))
	if string(data) != "{\n  \"ColorEnabled\": \"false\"\n}" || fileInfo.Mode().Perm() != 0o600 ||
		dirInfo.Mode().Perm() != 0o700 {
		t.Errorf("new file %q, modes %#o %#o (want 0600 0700)", data, fileInfo.Mode().Perm(), dirInfo.Mode().Perm())
	}

	// A file that cannot be read is left alone.
	writeConfigText(t, path, `{"Target": `)
	if err := UpdateConfig(true, set); err == nil {
		t.Error("a broken file was overwritten")
	}
	if data, _ := os.ReadFile(path); string(data) != `{"Target": ` {
		t.Errorf("broken file became %q", data)
	}
}

func TestScriptedAccessTokenRefreshesTheConfiguration(t *testing.T) {
	home := t.TempDir()
	t.Setenv("HOME", home)
	path := cfHome(t) // CF_HOME wins over HOME
	writeConfigText(t, path, `{"ConfigVersion": 3, "Target": "http://127.0.0.1:1",
		"AccessToken": "bearer old", "SpaceFields": {"GUID": "s", "Name": "dev"}}`)

	refused, refreshed := "refused", "bearer new"
	script := &Script{Commands: []ScriptEntry{
		{Args: []string{"oauth-token"}, Output: []string{"bearer new"}, AccessToken: &refreshed},
		{Args: []string{"other"}, Error: refused, AccessToken: &refused},
	}}
	if output, ok, err := script.RunCoreCommand([]string{"oauth-token"}); err != nil || !ok ||
		!reflect.DeepEqual(output, []string{"bearer new"}) {
		t.Fatalf("oauth-token: %q %v %v", output, ok, err)
	}
	if c, err := LoadConfig(); err != nil || c.AccessToken != "bearer new" || c.Space.GUID != "s" {
		t.Errorf("config after the refresh: %+v %v", c, err)
	}
	// The token is written also when the entry answers with an error.
	if _, _, err := script.RunCoreCommand([]string{"other"}); err == nil || err.Error() != refused {
		t.Errorf("other: %v", err)
	}
	if data, _ := os.ReadFile(path); !json.Valid(data) || !strings.Contains(string(data), `"AccessToken": "refused"`) {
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

// Runs that read the file while the host renews the token (parallel tests, a plug-in and
// its host) see the old file or the new one, never a torn one: the host renames a whole
// file into place, as cf does.
func TestConcurrentReadersNeverSeeATornFile(t *testing.T) {
	path := cfHome(t)
	writeConfigText(t, path, `{"ConfigVersion": 3, "AccessToken": "bearer 0", "Target": "https://api.x"}`)
	done := make(chan struct{})
	torn := make(chan string, 1)
	for r := 0; r < 4; r++ {
		go func() {
			for {
				select {
				case <-done:
					return
				default:
				}
				data, err := os.ReadFile(path)
				var members map[string]any
				if err != nil || json.Unmarshal(data, &members) != nil || members["Target"] != "https://api.x" {
					select {
					case torn <- string(data):
					default:
					}
					return
				}
			}
		}()
	}
	for i := 0; i < 300; i++ {
		token := "bearer " + strings.Repeat("x", i*37%4000)
		if err := StoreAccessToken(token); err != nil {
			t.Fatal(err)
		}
	}
	close(done)
	select {
	case content := <-torn:
		t.Fatalf("a reader saw a torn file: %q", content)
	default:
	}
}
