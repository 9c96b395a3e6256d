package host

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"io/fs"
	"os"
	"path/filepath"
	"strings"
	"sync"
)

// The host's configuration file, as cf keeps it: one JSON object whose members cf spells
// in its own way ("SpaceFields": {"GUID": ...}, "SSLDisabled": false, "ColorEnabled": "").
// The host reads it strictly, member names in their exact case, so that a file that only
// a lenient reader understands fails in the sandbox as it fails in the plug-in; it writes
// it as cf does: the members that cf knows in cf's order, indented by two spaces, no
// newline at the end, and after them the members that it does not know, as they were.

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

// configMu serialises this process's changes of the configuration file.
var configMu sync.Mutex

// Config is what the host reads from the configuration file. A member that the file
// lacks (or holds null) reads as its zero value.
type Config struct {
	ConfigVersion         int
	Target                string
	APIVersion            string
	AuthorizationEndpoint string
	UaaEndpoint           string
	// AccessToken is the whole Authorization value, "bearer <jwt>" as cf keeps it.
	AccessToken  string
	RefreshToken string
	Org          OrgFields   // "OrganizationFields"
	Space        SpaceFields // "SpaceFields"
	SSLDisabled  bool
	// ColorEnabled is "" (colour when the output is a terminal), "true" or "false".
	ColorEnabled string
	Trace        string
}

// OrgFields is the targeted organisation: "OrganizationFields": {"GUID", "Name"}.
type OrgFields struct {
	GUID string
	Name string
}

// SpaceFields is the targeted space: "SpaceFields": {"GUID", "Name", "AllowSSH"}. A file
// without "GUID" is read at "Guid", as files from before cf 6.17.1 spell it and as the
// plug-in reads it; any other spelling ("guid") targets no space.
type SpaceFields struct {
	GUID     string
	Name     string
	AllowSSH bool
}

// cfMemberOrder is the order in which cf writes the members that it knows.
var cfMemberOrder = []string{"ConfigVersion", "Target", "APIVersion", "AuthorizationEndpoint",
	"DopplerEndPoint", "UaaEndpoint", "RoutingAPIEndpoint", "AccessToken", "SSHOAuthClient",
	"UAAOAuthClient", "UAAOAuthClientSecret", "UAAGrantType", "RefreshToken",
	"OrganizationFields", "SpaceFields", "SSLDisabled", "AsyncTimeout", "Trace",
	"ColorEnabled", "Locale", "PluginRepos", "MinCLIVersion", "MinRecommendedCLIVersion"}

// ConfigDoc is the configuration file's members as read, in the file's order, for a change
// that keeps everything else.
type ConfigDoc struct {
	members map[string]json.RawMessage
	order   []string
}

// Set gives the member name the JSON form of value.
func (d *ConfigDoc) Set(name string, value any) {
	data, err := json.Marshal(value)
	if err != nil {
		panic(fmt.Sprintf("configuration member %s: %v", name, err))
	}
	if _, ok := d.members[name]; !ok {
		d.order = append(d.order, name)
	}
	d.members[name] = data
}

// Config reads the members as Config.
func (d *ConfigDoc) Config() (Config, error) {
	var c Config
	var errs []string
	get := func(members map[string]json.RawMessage, name string, into any) {
		raw, ok := members[name]
		if !ok || string(raw) == "null" {
			return
		}
		if err := json.Unmarshal(raw, into); err != nil {
			errs = append(errs, fmt.Sprintf("%s: %v", name, err))
		}
	}
	object := func(name string) map[string]json.RawMessage {
		var fields map[string]json.RawMessage
		get(d.members, name, &fields)
		return fields
	}
	get(d.members, "ConfigVersion", &c.ConfigVersion)
	get(d.members, "Target", &c.Target)
	get(d.members, "APIVersion", &c.APIVersion)
	get(d.members, "AuthorizationEndpoint", &c.AuthorizationEndpoint)
	get(d.members, "UaaEndpoint", &c.UaaEndpoint)
	get(d.members, "AccessToken", &c.AccessToken)
	get(d.members, "RefreshToken", &c.RefreshToken)
	get(d.members, "SSLDisabled", &c.SSLDisabled)
	get(d.members, "ColorEnabled", &c.ColorEnabled)
	get(d.members, "Trace", &c.Trace)
	org := object("OrganizationFields")
	get(org, "GUID", &c.Org.GUID)
	get(org, "Name", &c.Org.Name)
	space := object("SpaceFields")
	get(space, "GUID", &c.Space.GUID)
	if _, spelt := space["GUID"]; !spelt {
		get(space, "Guid", &c.Space.GUID) // as files from before cf 6.17.1 spell it
	}
	get(space, "Name", &c.Space.Name)
	get(space, "AllowSSH", &c.Space.AllowSSH)
	if len(errs) > 0 {
		return Config{}, fmt.Errorf("the configuration file %s: %s", ConfigPath(), strings.Join(errs, "; "))
	}
	return c, nil
}

// LoadConfig reads the configuration file. A missing file reads as an empty one, as cf
// takes it; a file that is no JSON object, or a member of the wrong type, is an error.
func LoadConfig() (Config, error) {
	configMu.Lock()
	defer configMu.Unlock()
	doc, _, err := readConfigDoc(ConfigPath())
	if err != nil {
		return Config{}, err
	}
	return doc.Config()
}

// UpdateConfig reads the configuration file, lets change set members, and writes the file
// back in cf's layout, keeping its mode (a new file gets 0600, its directory 0700, as cf
// makes them). A missing file is an error unless create is set. Nothing is written when
// change fails.
func UpdateConfig(create bool, change func(doc *ConfigDoc) error) error {
	configMu.Lock()
	defer configMu.Unlock()
	path := ConfigPath()
	doc, mode, err := readConfigDoc(path)
	if err != nil {
		return err
	}
	if mode == 0 && !create {
		return fmt.Errorf("there is no configuration file %s", path)
	}
	if err := change(doc); err != nil {
		return err
	}
	if mode == 0 {
		mode = 0o600
		if err := os.MkdirAll(filepath.Dir(path), 0o700); err != nil {
			return err
		}
	}
	return writeFileAtomically(path, EncodeConfigDoc(doc), mode)
}

// NewConfigDoc is a configuration of cf's form with the members that a logged-in cf
// always holds, set from c.
func NewConfigDoc(c Config) *ConfigDoc {
	d := &ConfigDoc{members: map[string]json.RawMessage{}}
	version := c.ConfigVersion
	if version == 0 {
		version = 3
	}
	d.Set("ConfigVersion", version)
	d.Set("Target", c.Target)
	d.Set("APIVersion", c.APIVersion)
	d.Set("AuthorizationEndpoint", c.AuthorizationEndpoint)
	d.Set("UaaEndpoint", c.UaaEndpoint)
	d.Set("AccessToken", c.AccessToken)
	d.Set("RefreshToken", c.RefreshToken)
	d.Set("OrganizationFields", orgMember(c.Org))
	d.Set("SpaceFields", spaceMember(c.Space))
	d.Set("SSLDisabled", c.SSLDisabled)
	d.Set("ColorEnabled", c.ColorEnabled)
	d.Set("Trace", c.Trace)
	return d
}

// orgMember and spaceMember are the JSON forms of the targeted organisation and space,
// with cf's member names in cf's order.
func orgMember(o OrgFields) any {
	return struct {
		GUID string `json:"GUID"`
		Name string `json:"Name"`
	}{o.GUID, o.Name}
}

func spaceMember(s SpaceFields) any {
	return struct {
		GUID     string `json:"GUID"`
		Name     string `json:"Name"`
		AllowSSH bool   `json:"AllowSSH"`
	}{s.GUID, s.Name, s.AllowSSH}
}

// EncodeConfigDoc is the file's content in cf's layout.
func EncodeConfigDoc(d *ConfigDoc) []byte {
	var names []string
	known := map[string]bool{}
	for _, name := range cfMemberOrder {
		known[name] = true
		if _, ok := d.members[name]; ok {
			names = append(names, name)
		}
	}
	for _, name := range d.order {
		if !known[name] {
			names = append(names, name)
		}
	}
	if len(names) == 0 {
		return []byte("{}")
	}
	var out bytes.Buffer
	out.WriteString("{\n")
	for i, name := range names {
		key, _ := json.Marshal(name)
		out.WriteString("  ")
		out.Write(key)
		out.WriteString(": ")
		if err := json.Indent(&out, d.members[name], "  ", "  "); err != nil {
			out.Write(d.members[name]) // read as valid JSON, so this does not happen
		}
		if i < len(names)-1 {
			out.WriteByte(',')
		}
		out.WriteByte('\n')
	}
	out.WriteString("}")
	return out.Bytes()
}

// readConfigDoc reads the file's members in their order; mode is 0 when there is no file.
// A member named twice counts as its last value, at its first place.
func readConfigDoc(path string) (*ConfigDoc, fs.FileMode, error) {
	doc := &ConfigDoc{members: map[string]json.RawMessage{}}
	info, err := os.Stat(path)
	if errors.Is(err, fs.ErrNotExist) {
		return doc, 0, nil
	}
	if err != nil {
		return nil, 0, err
	}
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, 0, err
	}
	notObject := fmt.Errorf("the configuration file %s does not hold a JSON object", path)
	dec := json.NewDecoder(bytes.NewReader(data))
	if t, err := dec.Token(); err != nil || t != json.Delim('{') {
		return nil, 0, notObject
	}
	for dec.More() {
		t, err := dec.Token()
		if err != nil {
			return nil, 0, notObject
		}
		name, _ := t.(string)
		var value json.RawMessage
		if err := dec.Decode(&value); err != nil {
			return nil, 0, notObject
		}
		if _, ok := doc.members[name]; !ok {
			doc.order = append(doc.order, name)
		}
		doc.members[name] = value
	}
	if _, err := dec.Token(); err != nil {
		return nil, 0, notObject
	}
	if _, err := dec.Token(); err != io.EOF {
		return nil, 0, notObject
	}
	return doc, info.Mode().Perm(), nil
}

// writeFileAtomically replaces path with data by renaming a complete file into place, so
// that the plug-in, reading concurrently, sees the old file or the new one.
func writeFileAtomically(path string, data []byte, mode fs.FileMode) error {
	tmp, err := os.CreateTemp(filepath.Dir(path), ".config-*")
	if err != nil {
		return err
	}
	defer os.Remove(tmp.Name())
	if _, err := tmp.Write(data); err != nil {
		tmp.Close()
		return err
	}
	if err := tmp.Chmod(mode); err != nil {
		tmp.Close()
		return err
	}
	if err := tmp.Close(); err != nil {
		return err
	}
	return os.Rename(tmp.Name(), path)
}

// StoreAccessToken sets the "AccessToken" member of the configuration file to token and
// keeps every other member; the file must exist.
func StoreAccessToken(token string) error {
	return UpdateConfig(false, func(doc *ConfigDoc) error {
		doc.Set("AccessToken", token)
		return nil
	})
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
