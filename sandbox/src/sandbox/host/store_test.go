package host

import (
	"fmt"
	"os"
	"path/filepath"
	"testing"
)

func TestPluginHomeFollowsCf(t *testing.T) {
	cases := []struct{ pluginHome, cfHome, home, want string }{
		{"", "", "/h", "/h/.cf/plugins"},
		{"", "/c", "/h", "/c/.cf/plugins"},
		{"/p", "/c", "/h", "/p/.cf/plugins"},
	}
	for _, c := range cases {
		t.Run(fmt.Sprintf("%+v", c), func(t *testing.T) {
			t.Setenv("CF_PLUGIN_HOME", c.pluginHome)
			t.Setenv("CF_HOME", c.cfHome)
			t.Setenv("HOME", c.home)
			if got := PluginHome(); got != c.want {
				t.Errorf("%+v: got %s", c, got)
			}
		})
	}
}

// The record is cf's config.json: a file that cf wrote reads back, and what the store
// writes has cf's members, indentation and modes.
func TestPluginStoreKeepsCfsRecord(t *testing.T) {
	dir := filepath.Join(t.TempDir(), "plugins")
	if store, err := OpenPluginStore(dir); err != nil || len(store.Plugins) != 0 {
		t.Fatalf("a missing record: %v %v", store, err)
	}
	binary := filepath.Join(t.TempDir(), "bin")
	os.WriteFile(binary, []byte("#!/bin/sh\n"), 0o600)

	store, _ := OpenPluginStore(dir)
	metadata := PluginMetadata{Name: "demo", Version: VersionType{1, 2, 3},
		LibraryVersion: VersionType{Major: 1},
		Commands: []Command{{Name: "go-on", Alias: "g", HelpText: "a <b>",
			UsageDetails: Usage{Usage: "cf go-on", Options: map[string]string{"f": "fast"}}}}}
	plugin, err := store.Install(binary, metadata)
	if err != nil {
		t.Fatal(err)
	}
	if plugin.Location != filepath.Join(dir, "demo") {
		t.Errorf("location %s", plugin.Location)
	}
	data, _ := os.ReadFile(filepath.Join(dir, "config.json"))
	want := `{
  "Plugins": {
    "demo": {
      "Name": "demo",
      "Location": "` + plugin.Location + `",
      "Version": {
        "Major": 1,
        "Minor": 2,
        "Build": 3
      },
      "LibraryVersion": {
        "Major": 1,
        "Minor": 0,
        "Build": 0
      },
      "Commands": [
        {
          "Name": "go-on",
          "Alias": "g",
          "HelpText": "a \u003cb\u003e",
          "UsageDetails": {
            "Usage": "cf go-on",
            "Options": {
              "f": "fast"
            }
          }
        }
      ]
    }
  }
}`
	if string(data) != want {
		t.Errorf("config.json:\n%s", data)
	}
	for path, mode := range map[string]os.FileMode{dir: 0o700, filepath.Join(dir, "config.json"): 0o600,
		plugin.Location: 0o755} {
		if info, err := os.Stat(path); err != nil {
			t.Errorf("%s: %v", path, err)
		} else if info.Mode().Perm() != mode {
			t.Errorf("%s: mode %#o, want %#o", path, info.Mode().Perm(), mode)
		}
	}

	again, err := OpenPluginStore(dir)
	if err != nil {
		t.Fatal(err)
	}
	if p, c, ok := again.FindCommand("g"); !ok || p.Name != "demo" || c.Name != "go-on" ||
		c.UsageDetails.Options["f"] != "fast" {
		t.Errorf("by alias: %+v %+v %v", p, c, ok)
	}
	if _, ok := again.FindPlugin("DEMO"); !ok {
		t.Error("the plug-in's name is found in any letter case")
	}
	if err := again.Remove("demo"); err != nil {
		t.Fatal(err)
	}
	data, _ = os.ReadFile(filepath.Join(dir, "config.json"))
	if _, err := os.Stat(plugin.Location); !os.IsNotExist(err) || string(data) != "{\n  \"Plugins\": {}\n}" {
		t.Errorf("after the removal: %v, %s", err, data)
	}
}

func TestPluginStoreRefusesABrokenRecord(t *testing.T) {
	dir := t.TempDir()
	os.WriteFile(filepath.Join(dir, "config.json"), []byte(`{"Plugins": [`), 0o600)
	if _, err := OpenPluginStore(dir); err == nil {
		t.Error("a broken config.json opened")
	}
}
