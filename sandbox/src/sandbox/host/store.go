package host

import (
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"sort"
	"strings"
)

// PluginHome is the folder in which cf keeps the installed plug-ins and their record,
// config.json: <CF_PLUGIN_HOME>/.cf/plugins when CF_PLUGIN_HOME is set, otherwise
// <CF_HOME, or HOME when CF_HOME is empty>/.cf/plugins.
func PluginHome() string {
	if dir := os.Getenv("CF_PLUGIN_HOME"); dir != "" {
		return filepath.Join(dir, ".cf", "plugins")
	}
	dir := os.Getenv("CF_HOME")
	if dir == "" {
		dir = os.Getenv("HOME")
	}
	return filepath.Join(dir, ".cf", "plugins")
}

// InstalledPlugin is one plug-in as cf records it: its metadata as the plug-in sent it,
// and where its copy of the binary lives.
type InstalledPlugin struct {
	Name           string
	Location       string
	Version        VersionType
	LibraryVersion VersionType
	Commands       []Command
}

// SortedCommands returns the plug-in's commands ordered by name, letter case aside, as cf
// lists them.
func (p InstalledPlugin) SortedCommands() []Command {
	commands := append([]Command(nil), p.Commands...)
	sort.SliceStable(commands, func(i, j int) bool { return lessFold(commands[i].Name, commands[j].Name) })
	return commands
}

// VersionText is the version as cf prints it: "1.1.0", or "N/A" for 0.0.0.
func (v VersionType) VersionText() string {
	if v == (VersionType{}) {
		return "N/A"
	}
	return fmt.Sprintf("%d.%d.%d", v.Major, v.Minor, v.Build)
}

// PluginStore is cf's record of the installed plug-ins, <Dir>/config.json, in cf's form:
//
//	{"Plugins": {"<name>": {"Name": ..., "Location": ..., "Version": {...},
//	                        "LibraryVersion": {...}, "Commands": [...]}}}
//
// written indented by two spaces, mode 0600, in a folder of mode 0700.
type PluginStore struct {
	Dir     string                     `json:"-"`
	Plugins map[string]InstalledPlugin `json:"Plugins"`
}

// OpenPluginStore reads the record in dir; a missing file is an empty record.
func OpenPluginStore(dir string) (*PluginStore, error) {
	store := &PluginStore{Dir: dir, Plugins: map[string]InstalledPlugin{}}
	data, err := os.ReadFile(store.path())
	if errors.Is(err, os.ErrNotExist) {
		return store, nil
	}
	if err != nil {
		return nil, err
	}
	if err := json.Unmarshal(data, store); err != nil {
		return nil, fmt.Errorf("%s: %w", store.path(), err)
	}
	if store.Plugins == nil {
		store.Plugins = map[string]InstalledPlugin{}
	}
	return store, nil
}

func (s *PluginStore) path() string { return filepath.Join(s.Dir, "config.json") }

// Save writes the record.
func (s *PluginStore) Save() error {
	data, err := json.MarshalIndent(s, "", "  ")
	if err != nil {
		return err
	}
	if err := os.MkdirAll(s.Dir, 0o700); err != nil {
		return err
	}
	return os.WriteFile(s.path(), data, 0o600)
}

// Sorted returns the installed plug-ins ordered by name, letter case aside.
func (s *PluginStore) Sorted() []InstalledPlugin {
	plugins := make([]InstalledPlugin, 0, len(s.Plugins))
	for _, p := range s.Plugins {
		plugins = append(plugins, p)
	}
	sort.Slice(plugins, func(i, j int) bool { return lessFold(plugins[i].Name, plugins[j].Name) })
	return plugins
}

// FindCommand returns the installed plug-in that has a command of this name or alias, and
// that command.
func (s *PluginStore) FindCommand(name string) (InstalledPlugin, Command, bool) {
	for _, p := range s.Sorted() {
		for _, c := range p.Commands {
			if c.Name == name || (c.Alias != "" && c.Alias == name) {
				return p, c, true
			}
		}
	}
	return InstalledPlugin{}, Command{}, false
}

// FindPlugin returns the installed plug-in of this name, letter case aside.
func (s *PluginStore) FindPlugin(name string) (InstalledPlugin, bool) {
	if p, ok := s.Plugins[name]; ok {
		return p, true
	}
	for _, p := range s.Sorted() {
		if strings.EqualFold(p.Name, name) {
			return p, true
		}
	}
	return InstalledPlugin{}, false
}

// Install copies the binary at path to <Dir>/<name> (mode 0755, so that users who share
// the folder can run it), records the plug-in with that location, and saves the record.
func (s *PluginStore) Install(path string, metadata PluginMetadata) (InstalledPlugin, error) {
	plugin := InstalledPlugin{Name: metadata.Name, Version: metadata.Version,
		LibraryVersion: metadata.LibraryVersion, Commands: metadata.Commands,
		Location: filepath.Join(s.Dir, metadata.Name)}
	if err := os.MkdirAll(s.Dir, 0o700); err != nil {
		return InstalledPlugin{}, err
	}
	if err := CopyFile(path, plugin.Location); err != nil {
		return InstalledPlugin{}, err
	}
	if err := os.Chmod(plugin.Location, 0o755); err != nil {
		return InstalledPlugin{}, err
	}
	s.Plugins[plugin.Name] = plugin
	return plugin, s.Save()
}

// Remove deletes the plug-in's binary, when it is there, and its entry, and saves the
// record. The entry goes even when the binary cannot be deleted; that error is returned
// after the record is saved.
func (s *PluginStore) Remove(name string) error {
	var binaryErr error
	if p, ok := s.Plugins[name]; ok && p.Location != "" {
		if err := os.Remove(p.Location); err != nil && !errors.Is(err, os.ErrNotExist) {
			binaryErr = err
		}
	}
	delete(s.Plugins, name)
	if err := s.Save(); err != nil {
		return err
	}
	return binaryErr
}

// CopyFile copies the content of the file src to dst, which it creates or truncates.
func CopyFile(src, dst string) error {
	in, err := os.Open(src)
	if err != nil {
		return err
	}
	defer in.Close()
	out, err := os.OpenFile(dst, os.O_WRONLY|os.O_CREATE|os.O_TRUNC, 0o700)
	if err != nil {
		return err
	}
	if _, err := io.Copy(out, in); err != nil {
		out.Close()
		return err
	}
	return out.Close()
}

// lessFold orders names as cf does: by their lower-case forms, then as they are.
func lessFold(a, b string) bool {
	if la, lb := strings.ToLower(a), strings.ToLower(b); la != lb {
		return la < lb
	}
	return a < b
}
