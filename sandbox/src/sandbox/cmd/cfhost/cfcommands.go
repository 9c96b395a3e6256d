package main

// What the cf mode knows of cf's own commands: the ones the sandbox answers (with their
// help, shorter than cf's), and the names of all of cf 7's commands, for the suggestions
// after an unknown command and for the check that a plug-in's commands do not take a
// name of cf's.

// cfVersion is what `cf version` prints after "cf version ".
const cfVersion = "7.3.0+sandbox"

// coreCommand is the help of one of cf's commands that the sandbox answers.
type coreCommand struct {
	description string
	usage       string // as cf writes it, "CF_NAME" for the program's name
	alias       string
	flags       []commandFlag
	related     string
}

// commandFlag is an option as cf's help shows it: --long, -s or "--long, -s".
type commandFlag struct {
	long, short, description string
}

// frontEndCommands are answered by the cf mode itself, from the plug-in store.
var frontEndCommands = map[string]coreCommand{
	"help": {description: "Show help", usage: "CF_NAME help [COMMAND]", alias: "h",
		flags: []commandFlag{{short: "a", description: "All available CLI commands"}}},
	"version": {description: "Print the version", usage: "CF_NAME version",
		related: "help"},
	"plugins": {description: "List commands of installed plugins",
		usage: "CF_NAME plugins [--checksum | --outdated]",
		flags: []commandFlag{
			{long: "checksum", description: "Compute and show the sha1 value of the plugin binary file"},
			{long: "outdated", description: "Search the plugin repositories for new versions of installed plugins"}},
		related: "install-plugin, repo-plugins, uninstall-plugin"},
	"install-plugin": {description: "Install CLI plugin",
		usage: "CF_NAME install-plugin (LOCAL-PATH/TO/PLUGIN | URL | -r REPO_NAME PLUGIN_NAME) [-f]\n\n" +
			"EXAMPLES:\n   CF_NAME install-plugin ~/Downloads/plugin-foobar\n" +
			"   CF_NAME install-plugin https://example.com/plugin-foobar_linux_amd64\n" +
			"   CF_NAME install-plugin -r My-Repo plugin-echo",
		flags: []commandFlag{
			{short: "f", description: "Force install of plugin without confirmation"},
			{short: "r", description: "Name of a registered repository where the specified plugin is located"}},
		related: "add-plugin-repo, list-plugin-repos, plugins"},
	"uninstall-plugin": {description: "Uninstall CLI plugin", usage: "CF_NAME uninstall-plugin PLUGIN-NAME",
		related: "plugins"},
}

// sandboxCoreCommands are the core commands that the sandbox's CoreCommands answer; only
// these appear in the help.
var sandboxCoreCommands = map[string]coreCommand{
	"api":         {description: "Set or view target api url", usage: "CF_NAME api [URL]"},
	"auth":        {description: "Authenticate non-interactively", usage: "CF_NAME auth USERNAME PASSWORD"},
	"config":      {description: "Write default values to the config", usage: "CF_NAME config [--color (true | false)]"},
	"oauth-token": {description: "Display the OAuth token for the current session and refresh the token if necessary", usage: "CF_NAME oauth-token"},
	"start":       {description: "Start an app", usage: "CF_NAME start APP_NAME", alias: "st"},
	"stop":        {description: "Stop an app", usage: "CF_NAME stop APP_NAME", alias: "sp"},
	"restart":     {description: "Stop all instances of the app, then start them again.", usage: "CF_NAME restart APP_NAME", alias: "rs"},
	"set-env":     {description: "Set an env variable for an app", usage: "CF_NAME set-env APP_NAME ENV_VAR_NAME ENV_VAR_VALUE", alias: "se"},
	"unset-env":   {description: "Remove an env variable from an app", usage: "CF_NAME unset-env APP_NAME ENV_VAR_NAME", alias: "ue"},
}

// knownCommand returns the help of a command that the sandbox answers, by name or alias,
// and its name.
func knownCommand(name string) (string, coreCommand, bool) {
	for _, table := range []map[string]coreCommand{frontEndCommands, sandboxCoreCommands} {
		if c, ok := table[name]; ok {
			return name, c, true
		}
		for n, c := range table {
			if c.alias != "" && c.alias == name {
				return n, c, true
			}
		}
	}
	return "", coreCommand{}, false
}

// helpCategory is a heading of cf's help and its rows of command names.
type helpCategory struct {
	name string
	rows [][]string
}

// allCategories is the layout of `cf help -a` in cf 7.
var allCategories = []helpCategory{
	{"GETTING STARTED:", [][]string{{"help", "version", "login", "logout", "passwd", "target"}, {"api", "auth"}}},
	{"APPS:", [][]string{
		{"apps", "app", "create-app", "apply-manifest"},
		{"push", "scale", "delete", "rename"},
		{"start", "stop", "restart", "stage-package", "restage", "restart-app-instance"},
		{"run-task", "tasks", "terminate-task"},
		{"packages", "create-package"},
		{"droplets", "set-droplet"},
		{"events", "logs"},
		{"env", "set-env", "unset-env"},
		{"stacks", "stack"},
		{"copy-source", "create-app-manifest"},
		{"get-health-check", "set-health-check", "enable-ssh", "disable-ssh", "ssh-enabled", "ssh"}}},
	{"SERVICES:", [][]string{
		{"marketplace", "services", "service"},
		{"create-service", "update-service", "delete-service", "rename-service"},
		{"create-service-key", "service-keys", "service-key", "delete-service-key"},
		{"bind-service", "unbind-service"},
		{"bind-route-service", "unbind-route-service"},
		{"create-user-provided-service", "update-user-provided-service"},
		{"share-service", "unshare-service"}}},
	{"ORGS:", [][]string{{"orgs", "org"}, {"create-org", "delete-org", "rename-org"}}},
	{"SPACES:", [][]string{
		{"spaces", "space"},
		{"create-space", "delete-space", "rename-space", "apply-manifest"},
		{"allow-space-ssh", "disallow-space-ssh", "space-ssh-allowed"}}},
	{"DOMAINS:", [][]string{
		{"domains", "create-private-domain", "delete-private-domain", "create-shared-domain", "delete-shared-domain"},
		{"router-groups"}}},
	{"ROUTES:", [][]string{{"routes", "create-route", "check-route", "map-route", "unmap-route", "delete-route", "delete-orphaned-routes"}}},
	{"NETWORK POLICIES:", [][]string{{"network-policies", "add-network-policy", "remove-network-policy"}}},
	{"BUILDPACKS:", [][]string{{"buildpacks", "create-buildpack", "update-buildpack", "rename-buildpack", "delete-buildpack"}}},
	{"USER ADMIN:", [][]string{
		{"create-user", "delete-user"},
		{"org-users", "set-org-role", "unset-org-role"},
		{"space-users", "set-space-role", "unset-space-role"}}},
	{"ORG ADMIN:", [][]string{
		{"org-quotas", "org-quota", "set-org-quota"},
		{"create-org-quota", "delete-org-quota", "update-org-quota"},
		{"share-private-domain", "unshare-private-domain"}}},
	{"SPACE ADMIN:", [][]string{
		{"space-quotas", "space-quota"},
		{"create-space-quota", "update-space-quota", "delete-space-quota"},
		{"set-space-quota", "unset-space-quota"}}},
	{"SERVICE ADMIN:", [][]string{
		{"service-brokers", "create-service-broker", "update-service-broker", "delete-service-broker", "rename-service-broker"},
		{"purge-service-offering", "purge-service-instance"},
		{"service-access", "enable-service-access", "disable-service-access"}}},
	{"SECURITY GROUP:", [][]string{
		{"security-group", "security-groups", "create-security-group", "update-security-group", "delete-security-group", "bind-security-group", "unbind-security-group"},
		{"bind-staging-security-group", "staging-security-groups", "unbind-staging-security-group"},
		{"bind-running-security-group", "running-security-groups", "unbind-running-security-group"}}},
	{"ENVIRONMENT VARIABLE GROUPS:", [][]string{{"running-environment-variable-group", "staging-environment-variable-group", "set-staging-environment-variable-group", "set-running-environment-variable-group"}}},
	{"ISOLATION SEGMENTS:", [][]string{{"isolation-segments", "create-isolation-segment", "delete-isolation-segment", "enable-org-isolation", "disable-org-isolation", "set-org-default-isolation-segment", "reset-org-default-isolation-segment", "set-space-isolation-segment", "reset-space-isolation-segment"}}},
	{"FEATURE FLAGS:", [][]string{{"feature-flags", "feature-flag", "enable-feature-flag", "disable-feature-flag"}}},
	{"METADATA:", [][]string{{"labels", "set-label", "unset-label"}}},
	{"ADVANCED:", [][]string{{"curl", "config", "oauth-token", "ssh-code"}}},
	{"ADD/REMOVE PLUGIN REPOSITORY:", [][]string{{"add-plugin-repo", "remove-plugin-repo", "list-plugin-repos", "repo-plugins"}}},
	{"ADD/REMOVE PLUGIN:", [][]string{{"plugins", "install-plugin", "uninstall-plugin"}}},
}

// commonCategories is the layout of `cf help` in cf 7.
var commonCategories = []helpCategory{
	{"Before getting started:", [][]string{{"config", "login", "target"}, {"help", "logout", ""}}},
	{"Application lifecycle:", [][]string{
		{"apps", "run-task", "events"},
		{"push", "logs", "set-env"},
		{"start", "ssh", "create-app-manifest"},
		{"stop", "app", "delete"},
		{"restart", "env", "apply-manifest"},
		{"restage", "scale", ""}}},
	{"Services integration:", [][]string{
		{"marketplace", "create-user-provided-service"},
		{"services", "update-user-provided-service"},
		{"create-service", "create-service-key"},
		{"update-service", "delete-service-key"},
		{"delete-service", "service-keys"},
		{"service", "service-key"},
		{"bind-service", "bind-route-service"},
		{"unbind-service", "unbind-route-service"}}},
	{"Route and domain management:", [][]string{
		{"routes", "delete-route", "create-private-domain"},
		{"domains", "map-route", ""},
		{"create-route", "unmap-route", ""}}},
	{"Space management:", [][]string{
		{"spaces", "create-space", "set-space-role"},
		{"space-users", "delete-space", "unset-space-role"},
		{"apply-manifest", "", ""}}},
	{"Org management:", [][]string{{"orgs", "set-org-role"}, {"org-users", "unset-org-role"}}},
	{"CLI plugin management:", [][]string{{"plugins", "add-plugin-repo", "repo-plugins"}, {"install-plugin", "list-plugin-repos", ""}}},
}

// cfAliases are the short names of cf 7's commands.
var cfAliases = map[string]string{
	"a": "apps", "brs": "bind-route-service", "bs": "bind-service", "co": "create-org",
	"create-quota": "create-org-quota", "create-domain": "create-private-domain",
	"cs": "create-service", "csb": "create-service-broker", "csk": "create-service-key",
	"csp": "create-space", "cups": "create-user-provided-service", "d": "delete",
	"delete-quota": "delete-org-quota", "delete-domain": "delete-private-domain",
	"ds": "delete-service", "dsk": "delete-service-key", "e": "env", "h": "help",
	"l": "login", "lo": "logout", "m": "marketplace", "quotas": "org-quotas",
	"quota": "org-quota", "o": "orgs", "pw": "passwd", "p": "push", "rg": "restage",
	"stage": "stage-package", "rs": "restart", "ro": "route", "r": "routes", "rt": "run-task",
	"revg": "running-environment-variable-group", "sk": "service-keys", "s": "services",
	"se": "set-env", "set-quota": "set-org-quota", "srevg": "set-running-environment-variable-group",
	"ssevg": "set-staging-environment-variable-group", "sevg": "staging-environment-variable-group",
	"st": "start", "sp": "stop", "t": "target", "urs": "unbind-route-service",
	"us": "unbind-service", "ue": "unset-env", "update-quota": "update-org-quota",
}

// cfCommandNames returns the names of cf 7's commands, each once.
func cfCommandNames() []string {
	seen := map[string]bool{}
	var names []string
	add := func(name string) {
		if name != "" && !seen[name] {
			seen[name] = true
			names = append(names, name)
		}
	}
	for _, category := range allCategories {
		for _, row := range category.rows {
			for _, name := range row {
				add(name)
			}
		}
	}
	for _, extra := range []string{"route", "task"} {
		add(extra)
	}
	return names
}

// longestCoreName is the length of cf 7's longest command name
// (set-staging-environment-variable-group), which sets the column of the descriptions in
// `cf help -a`.
const longestCoreName = 38
