package host

import (
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"sync"
)

// ConfigPath is the host's configuration file as this process sees it:
// <CF_HOME, or HOME when CF_HOME is empty>/.cf/config.json. The plug-in inherits the
// environment, so it reads the same file.
func ConfigPath() string {
	dir := os.Getenv("CF_HOME")
	if dir == "" {
		dir = os.Getenv("HOME")
	}
	return filepath.Join(dir, ".cf", "config.json")
}

var configMu sync.Mutex

// StoreAccessToken sets the "AccessToken" member of the configuration file to token and
// keeps every other member as it was. The file must hold a JSON object.
func StoreAccessToken(token string) error {
	configMu.Lock()
	defer configMu.Unlock()
	path := ConfigPath()
	info, err := os.Stat(path)
	if err != nil {
		return err
	}
	data, err := os.ReadFile(path)
	if err != nil {
		return err
	}
	var members map[string]json.RawMessage
	if err := json.Unmarshal(data, &members); err != nil || members == nil {
		return fmt.Errorf("%s does not hold a JSON object", path)
	}
	value, err := json.Marshal(token)
	if err != nil {
		return err
	}
	members["AccessToken"] = value
	if data, err = json.MarshalIndent(members, "", "  "); err != nil {
		return err
	}
	return os.WriteFile(path, append(data, '\n'), info.Mode().Perm())
}

// StoreConfigFile replaces the configuration file's content with content, keeping its mode.
func StoreConfigFile(content string) error {
	configMu.Lock()
	defer configMu.Unlock()
	path := ConfigPath()
	info, err := os.Stat(path)
	if err != nil {
		return err
	}
	return os.WriteFile(path, []byte(content), info.Mode().Perm())
}
