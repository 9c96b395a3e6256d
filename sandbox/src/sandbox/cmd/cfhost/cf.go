package main

import (
	"bufio"
	"crypto/sha1"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"syscall"
	"unicode/utf8"
	"unsafe"

	"sandbox/host"
)

// frontEnd answers `cfhost cf ARGS...` as the cf command line answers `cf ARGS...`: it
// installs, lists, explains and uninstalls plug-ins from cf's plug-in folder, runs a
// plug-in's command with the host's RPC service, and hands every other command to the
// host's core commands, the same ones that answer the plug-in's CallCoreCommand.
type frontEnd struct {
	core   host.CoreCommands
	server *host.Server // keeps the metadata that a plug-in sends
	port   int          // told to the plug-ins
	stdin  io.Reader
	stdout io.Writer
	stderr io.Writer
	color  bool
}

// newFrontEnd makes the front end of this process, on its standard streams. Colour is on
// as cf decides it: CF_COLOR when it is a boolean, else the configuration's ColorEnabled
// when it is one, else when standard output is a terminal (and TERM is not "dumb").
func newFrontEnd(core host.CoreCommands, server *host.Server, port int) *frontEnd {
	f := &frontEnd{core: core, server: server, port: port,
		stdin: os.Stdin, stdout: os.Stdout, stderr: os.Stderr}
	f.color = colorSetting(os.Getenv("CF_COLOR"), configuredColor(),
		isTerminal(os.Stdout) && os.Getenv("TERM") != "dumb")
	return f
}

func colorSetting(env, configured string, terminal bool) bool {
	if on, err := strconv.ParseBool(env); env != "" && err == nil {
		return on
	}
	if on, err := strconv.ParseBool(configured); err == nil {
		return on
	}
	return terminal
}

// configuredColor is the configuration file's "ColorEnabled", "" when it has none.
func configuredColor() string {
	data, err := os.ReadFile(host.ConfigPath())
	if err != nil {
		return ""
	}
	var config struct{ ColorEnabled string }
	if json.Unmarshal(data, &config) != nil {
		return ""
	}
	return config.ColorEnabled
}

func isTerminal(f *os.File) bool {
	var t syscall.Termios
	_, _, errno := syscall.Syscall(syscall.SYS_IOCTL, f.Fd(), syscall.TCGETS, uintptr(unsafe.Pointer(&t)))
	return errno == 0
}

// The styles of cf's output, as its colour library writes them.
const (
	styleBold  = "1"
	styleCyan  = "36;1"
	styleGreen = "32;1"
	styleRed   = "31;1"
)

func (f *frontEnd) paint(style, text string) string {
	if !f.color || text == "" {
		return text
	}
	return "\x1b[" + style + "m" + text + "\x1b[0m"
}

func (f *frontEnd) say(format string, a ...any) {
	fmt.Fprintf(f.stdout, format+"\n", a...)
}

func (f *frontEnd) ok() { fmt.Fprintf(f.stdout, "%s\n\n", f.paint(styleGreen, "OK")) }

// failed is cf's end of a failed command: the error on standard error, FAILED on standard
// output, status 1.
func (f *frontEnd) failed(format string, a ...any) int {
	fmt.Fprintf(f.stderr, format+"\n", a...)
	fmt.Fprintln(f.stdout, f.paint(styleRed, "FAILED"))
	return 1
}

// normalArgs rearranges the arguments as cf does before it looks at the command: no
// arguments are `help`; `-v` or `--version` alone is `version`; the first -h, --help or
// --h anywhere makes it `help COMMAND` (COMMAND: the argument after it when it comes
// first, else the first one); the first -v is taken out (it asks cf to trace its own
// requests, which the sandbox does not).
func normalArgs(args []string) []string {
	if len(args) == 0 {
		return []string{"help"}
	}
	if len(args) == 1 && (args[0] == "-v" || args[0] == "--version") {
		return []string{"version"}
	}
	for i, a := range args {
		if a == "-h" || a == "--help" || a == "--h" {
			switch {
			case len(args) == 1:
				args = []string{"help"}
			case i == 0:
				args = []string{"help", args[1]}
			default:
				args = []string{"help", args[0]}
			}
			break
		}
	}
	for i, a := range args {
		if a == "-v" {
			return append(args[:i:i], args[i+1:]...)
		}
	}
	return args
}

// run answers one command line and returns cf's exit status.
func (f *frontEnd) run(args []string) int {
	args = normalArgs(args)
	store, err := host.OpenPluginStore(host.PluginHome())
	if err != nil {
		return f.failed("Error read/writing plugin config: %v", err)
	}
	name := args[0]
	if name == "h" {
		name = "help"
	}
	switch name {
	case "help":
		return f.help(store, args[1:])
	case "version":
		f.say("cf version %s", cfVersion)
		return 0
	case "plugins":
		return f.plugins(store, args[1:])
	case "install-plugin":
		return f.installPlugin(store, args[1:])
	case "uninstall-plugin":
		return f.uninstallPlugin(store, args[1:])
	}
	if plugin, command, ok := store.FindCommand(name); ok {
		return f.runPlugin(plugin.Location, append([]string{command.Name}, args[1:]...))
	}

	coreArgs := append([]string(nil), args...)
	if canonical, ok := cfAliases[name]; ok {
		coreArgs[0] = canonical
	}
	output, success, err := f.core.RunCoreCommand(coreArgs)
	if err == nil && !success {
		return f.unknownCommand(store, name)
	}
	for _, line := range output {
		f.say("%s", line)
	}
	if err != nil {
		return f.failed("%s", err.Error())
	}
	return 0
}

// unknownCommand is cf 7's answer to a command that neither cf nor a plug-in has.
func (f *frontEnd) unknownCommand(store *host.PluginStore, name string) int {
	message := fmt.Sprintf("'%s' is not a registered command. See 'cf help -a'", name)
	words := cfCommandNames()
	for _, p := range store.Sorted() {
		for _, c := range p.Commands {
			words = append(words, c.Name)
		}
	}
	if suggestions := suggest(name, words); len(suggestions) > 0 {
		message += "\n\nDid you mean?"
		for _, s := range suggestions {
			message += "\n    " + s
		}
	}
	fmt.Fprintln(f.stderr, message)
	return 1
}

// runPlugin runs `<binary> <port> args...` on this process's streams, as cf runs a
// plug-in's command: any failure, also one to start it, is status 1, and cf says nothing.
func (f *frontEnd) runPlugin(binary string, args []string) int {
	if err := f.runBinary(binary, args...); err != nil {
		return 1
	}
	return 0
}

func (f *frontEnd) runBinary(binary string, args ...string) error {
	cmd := exec.Command(binary, append([]string{strconv.Itoa(f.port)}, args...)...)
	cmd.Stdin, cmd.Stdout, cmd.Stderr = f.stdin, f.stdout, f.stderr
	return cmd.Run()
}

// usageError is go-flags' complaint about the arguments of one of cf's commands: the
// reason on standard error, then the command's help, status 1.
func (f *frontEnd) usageError(store *host.PluginStore, command, reason string) int {
	fmt.Fprintf(f.stderr, "Incorrect Usage: %s\n\n", reason)
	f.help(store, []string{command})
	return 1
}

// extraArgument is cf's refusal of an argument more than the command takes.
func (f *frontEnd) extraArgument(store *host.PluginStore, command, arg string) int {
	f.failed("Incorrect Usage: unexpected argument %q", arg)
	fmt.Fprintln(f.stdout)
	f.help(store, []string{command})
	return 1
}

// parsedArgs are the switches and positional arguments of one of cf's own commands.
type parsedArgs struct {
	switches   map[string]bool
	values     map[string]string
	positional []string
}

// parseArgs reads args as go-flags reads them for a command with these switches and
// options taking a value (names without dashes); "--" ends the options. A problem is
// returned as go-flags words it.
func parseArgs(args []string, switches, valued []string) (parsedArgs, string) {
	p := parsedArgs{switches: map[string]bool{}, values: map[string]string{}}
	for i := 0; i < len(args); i++ {
		a := args[i]
		if a == "--" {
			p.positional = append(p.positional, args[i+1:]...)
			break
		}
		if !strings.HasPrefix(a, "-") || a == "-" {
			p.positional = append(p.positional, a)
			continue
		}
		name := strings.TrimLeft(a, "-")
		value, hasValue := "", false
		if k := strings.Index(name, "="); k >= 0 {
			name, value, hasValue = name[:k], name[k+1:], true
		}
		switch {
		case contains(switches, name) && !hasValue:
			p.switches[name] = true
		case !strings.HasPrefix(a, "--") && !hasValue && len(name) > 1 && allSwitches(name, switches):
			for _, letter := range name { // -fk: -f -k
				p.switches[string(letter)] = true
			}
		case contains(valued, name):
			if !hasValue {
				if i+1 >= len(args) {
					return p, fmt.Sprintf("expected argument for flag `%s'", flagName(name))
				}
				i++
				value = args[i]
			}
			p.values[name] = value
		default:
			return p, fmt.Sprintf("unknown flag `%s'", name)
		}
	}
	return p, ""
}

func allSwitches(letters string, switches []string) bool {
	for _, letter := range letters {
		if !contains(switches, string(letter)) {
			return false
		}
	}
	return true
}

func flagName(name string) string {
	if len(name) == 1 {
		return "-" + name
	}
	return "--" + name
}

// help answers `cf help [-a] [COMMAND]`.
func (f *frontEnd) help(store *host.PluginStore, args []string) int {
	all, name := false, ""
	for _, a := range args {
		switch {
		case a == "-a":
			all = true
		case name == "":
			name = a
		}
	}
	switch {
	case name == "" && all:
		f.helpAll(store)
		return 0
	case name == "":
		f.helpCommon(store)
		return 0
	}
	if canonical, command, ok := knownCommand(name); ok {
		f.commandHelp(canonical, command.description, command.usage, command.alias, command.flags,
			command.related)
		return 0
	}
	if _, command, ok := store.FindCommand(name); ok {
		f.commandHelp(command.Name, command.HelpText, command.UsageDetails.Usage, command.Alias,
			pluginFlags(command.UsageDetails.Options), "")
		return 0
	}
	return f.failed("'%s' is not a registered command. See 'cf help -a'", name)
}

// pluginFlags are a plug-in command's options as cf shows them: sorted by name, letter
// case aside; a one-letter key is a short option (-e), any other a long one (--expand),
// its dashes, if the plug-in wrote any, trimmed first.
func pluginFlags(options map[string]string) []commandFlag {
	keys := make([]string, 0, len(options))
	for k := range options {
		keys = append(keys, k)
	}
	sort.Slice(keys, func(i, j int) bool {
		if a, b := strings.ToLower(keys[i]), strings.ToLower(keys[j]); a != b {
			return a < b
		}
		return keys[i] < keys[j]
	})
	flags := make([]commandFlag, 0, len(keys))
	for _, k := range keys {
		stripped := strings.Trim(k, "-")
		if len(k) == 1 {
			flags = append(flags, commandFlag{short: stripped, description: options[k]})
		} else {
			flags = append(flags, commandFlag{long: stripped, description: options[k]})
		}
	}
	return flags
}

func (c commandFlag) display() string {
	switch {
	case c.long != "" && c.short != "":
		return "--" + c.long + ", -" + c.short
	case c.short != "":
		return "-" + c.short
	default:
		return "--" + c.long
	}
}

// commandHelp writes a command's help as `cf help COMMAND` does: NAME, USAGE (CF_NAME
// read as cf), ALIAS, OPTIONS with the descriptions six columns after the longest option,
// SEE ALSO.
func (f *frontEnd) commandHelp(name, description, usage, alias string, flags []commandFlag, related string) {
	f.say("NAME:")
	f.say("   %s - %s", name, description)
	f.say("")
	f.say("USAGE:")
	f.say("   %s", strings.ReplaceAll(usage, "CF_NAME", "cf"))
	if alias != "" {
		f.say("")
		f.say("ALIAS:")
		f.say("   %s", alias)
	}
	if len(flags) > 0 {
		width := 0
		for _, flag := range flags {
			if n := len(flag.display()); n > width {
				width = n
			}
		}
		f.say("")
		f.say("OPTIONS:")
		for _, flag := range flags {
			shown := flag.display()
			f.say("   %s%s%s", shown, strings.Repeat(" ", width+6-len(shown)), flag.description)
		}
	}
	if related != "" {
		f.say("")
		f.say("SEE ALSO:")
		f.say("   %s", related)
	}
}

// answered tells whether the sandbox answers cf's command name.
func answered(name string) bool {
	_, inFrontEnd := frontEndCommands[name]
	_, inCore := sandboxCoreCommands[name]
	return inFrontEnd || inCore
}

func description(name string) string {
	if c, ok := frontEndCommands[name]; ok {
		return c.description
	}
	return sandboxCoreCommands[name].description
}

const shortHelpNote = "This stand-in of cf lists only the commands that the sandbox answers."

// helpAll answers `cf help -a`: cf's layout, its categories holding only the commands that
// the sandbox answers, and the installed plug-ins' commands in full.
func (f *frontEnd) helpAll(store *host.PluginStore) {
	commands := pluginCommands(store)
	longest := longestCoreName
	for _, c := range commands {
		if len(c.Name) > longest {
			longest = len(c.Name)
		}
	}
	f.say("%s", f.paint(styleBold, "NAME:"))
	f.say("   cf - A command line tool to interact with Cloud Foundry")
	f.say("")
	f.say("%s", f.paint(styleBold, "USAGE:"))
	f.say("   cf [global options] command [arguments...] [command options]")
	f.say("")
	f.say("%s", f.paint(styleBold, "VERSION:"))
	f.say("   %s", cfVersion)
	f.say("")
	f.say("%s", shortHelpNote)
	f.say("")
	for _, category := range allCategories {
		var rows [][]string
		for _, row := range category.rows {
			var kept []string
			for _, name := range row {
				if answered(name) {
					kept = append(kept, name)
				}
			}
			if len(kept) > 0 {
				rows = append(rows, kept)
			}
		}
		if len(rows) == 0 {
			continue
		}
		f.say("%s", f.paint(styleBold, category.name))
		for _, row := range rows {
			for _, name := range row {
				f.say("   %s%s%s", name, strings.Repeat(" ", longest+1-len(name)), description(name))
			}
			f.say("")
		}
	}
	f.say("%s", f.paint(styleBold, "INSTALLED PLUGIN COMMANDS:"))
	for _, c := range commands {
		f.say("   %s%s%s", c.Name, strings.Repeat(" ", longest+1-len(c.Name)), c.HelpText)
	}
	f.say("")
	f.say("%s", f.paint(styleBold, "ENVIRONMENT VARIABLES:"))
	f.say("   CF_COLOR=false                     Do not colorize output")
	f.say("   CF_DIAL_TIMEOUT=5                  Max wait time to establish a connection, including name resolution, in seconds")
	f.say("   CF_HOME=path/to/dir/               Override path to default config directory")
	f.say("   CF_PLUGIN_HOME=path/to/dir/        Override path to default plugin config directory")
	f.say("   CF_TRACE=true                      Print API request diagnostics to stdout")
	f.say("   CF_TRACE=path/to/trace.log         Append API request diagnostics to a log file")
	f.say("   https_proxy=proxy.example.com:8080 Enable HTTP proxying for API requests")
	f.say("")
	f.say("%s", f.paint(styleBold, "GLOBAL OPTIONS:"))
	f.say("   --help, -h                         Show help")
	f.say("   -v                                 Print API request diagnostics to stdout")
}

// helpCommon answers `cf help`: cf's common commands (those the sandbox answers) and the
// installed plug-ins' commands in three columns.
func (f *frontEnd) helpCommon(store *host.PluginStore) {
	f.say("cf version %s, Cloud Foundry command line tool", cfVersion)
	f.say("Usage: cf [global options] command [arguments...] [command options]")
	f.say("")
	f.say("%s", shortHelpNote)
	f.say("")
	for _, category := range commonCategories {
		var table [][]string
		for _, row := range category.rows {
			var kept []string
			for _, name := range row {
				if answered(name) {
					if _, c, _ := knownCommand(name); c.alias != "" {
						name += "," + c.alias
					}
					kept = append(kept, name)
				}
			}
			if len(kept) > 0 {
				table = append(table, kept)
			}
		}
		if len(table) == 0 {
			continue
		}
		f.say("%s", f.paint(styleBold, category.name))
		f.table("  ", table, 4)
		f.say("")
	}
	commands := pluginCommands(store)
	size := int(math.Ceil(float64(len(commands)) / 3))
	table := make([][]string, size)
	for i := range table {
		table[i] = make([]string, 3)
		for j := 0; j < 3; j++ {
			if k := i + j*size; k < len(commands) {
				table[i][j] = commands[k].Name
			}
		}
	}
	f.say("%s", f.paint(styleBold, "Commands offered by installed plugins:"))
	f.table("  ", table, 4)
	f.say("")
	f.say("%s", f.paint(styleBold, "Global options:"))
	f.say("  --help, -h                         Show help")
	f.say("  -v                                 Print API request diagnostics to stdout")
	f.say("")
	f.say("'cf help -a' lists all commands with short descriptions. See 'cf help <command>' to read about a specific command.")
}

// pluginCommands are the installed plug-ins' commands: plug-ins by name, each one's
// commands by name.
func pluginCommands(store *host.PluginStore) []host.Command {
	var commands []host.Command
	for _, p := range store.Sorted() {
		commands = append(commands, p.SortedCommands()...)
	}
	return commands
}

var escapes = regexp.MustCompile("\x1b\\[[0-9;]*[a-zA-Z]")

func visibleWidth(s string) int { return utf8.RuneCountInString(escapes.ReplaceAllString(s, "")) }

// table writes rows as cf's tables: each column but the last padded to its widest cell
// plus padding. Rows shorter than the first are filled with empty cells.
func (f *frontEnd) table(prefix string, rows [][]string, padding int) {
	if len(rows) == 0 {
		return
	}
	columns := 0
	for _, row := range rows {
		if len(row) > columns {
			columns = len(row)
		}
	}
	widths := make([]int, columns)
	for _, row := range rows {
		for c, cell := range row {
			if w := visibleWidth(cell) + padding; w > widths[c] {
				widths[c] = w
			}
		}
	}
	for _, row := range rows {
		var line strings.Builder
		line.WriteString(prefix)
		for c := 0; c < columns; c++ {
			cell := ""
			if c < len(row) {
				cell = row[c]
			}
			line.WriteString(cell)
			if c+1 < columns {
				line.WriteString(strings.Repeat(" ", widths[c]-visibleWidth(cell)))
			}
		}
		f.say("%s", line.String())
	}
}

// plugins answers `cf plugins [--checksum | --outdated]`.
func (f *frontEnd) plugins(store *host.PluginStore, args []string) int {
	p, problem := parseArgs(args, []string{"checksum", "outdated", "k"}, nil)
	switch {
	case problem != "":
		return f.usageError(store, "plugins", problem)
	case len(p.positional) > 0:
		return f.extraArgument(store, "plugins", p.positional[0])
	case p.switches["outdated"]:
		// The sandbox's cf has no plug-in repository registered.
		return f.failed("No plugin repositories registered to search for plugin updates.")
	case p.switches["checksum"]:
		f.say("Computing sha1 for installed plugins, this may take a while...")
		table := [][]string{{f.paint(styleBold, "plugin"), f.paint(styleBold, "version"), f.paint(styleBold, "sha1")}}
		for _, plugin := range store.Sorted() {
			table = append(table, []string{plugin.Name, plugin.Version.VersionText(), fileSHA1(plugin.Location)})
		}
		f.say("")
		f.table("", table, 3)
		return 0
	}
	f.say("Listing installed plugins...")
	table := [][]string{{f.paint(styleBold, "plugin"), f.paint(styleBold, "version"),
		f.paint(styleBold, "command name"), f.paint(styleBold, "command help")}}
	for _, plugin := range store.Sorted() {
		for _, c := range plugin.SortedCommands() {
			name := c.Name
			if c.Alias != "" {
				name += ", " + c.Alias
			}
			table = append(table, []string{plugin.Name, plugin.Version.VersionText(), name, c.HelpText})
		}
	}
	f.say("")
	f.table("", table, 3)
	f.say("")
	f.say("Use 'cf repo-plugins' to list plugins in registered repos available to install.")
	return 0
}

func fileSHA1(path string) string {
	data, err := os.ReadFile(path)
	if err != nil {
		return "N/A"
	}
	return fmt.Sprintf("%x", sha1.Sum(data))
}

// installPlugin answers `cf install-plugin [-f] PATH`: the plug-in, copied to a temporary
// file in the plug-in folder, is asked for its metadata; a plug-in of the same name is
// uninstalled first (with -f; without, that is an error); the binary is copied to
// <plug-in folder>/<name> and recorded.
func (f *frontEnd) installPlugin(store *host.PluginStore, args []string) int {
	p, problem := parseArgs(args, []string{"f", "k"}, []string{"r"})
	switch {
	case problem != "":
		return f.usageError(store, "install-plugin", problem)
	case len(p.positional) == 0:
		return f.usageError(store, "install-plugin", "the required argument `PLUGIN_NAME_OR_LOCATION` was not provided")
	case len(p.positional) > 1:
		return f.extraArgument(store, "install-plugin", p.positional[1])
	case p.values["r"] != "":
		// The sandbox's cf has no plug-in repository registered.
		return f.failed("Plugin repository %s not found.\nUse 'cf list-plugin-repos' to list registered repositories.", p.values["r"])
	}
	path, force := p.positional[0], p.switches["f"]
	if _, err := os.Stat(path); err != nil {
		switch {
		case strings.HasPrefix(path, "http://") || strings.HasPrefix(path, "https://"):
			return f.failed("cfhost: the sandbox installs plug-ins from local files only, not from %s", path)
		case strings.Contains(path, "://"):
			return f.failed("This command does not support the URL scheme in %s.", path)
		}
		return f.failed("File not found locally, make sure the file exists at given path %s", path)
	}

	f.say("%s", f.paint(styleBold, "Attention: Plugins are binaries written by potentially untrusted authors."))
	f.say("%s", f.paint(styleBold, "Install and use plugins at your own risk."))
	if !force && !f.confirm(fmt.Sprintf("Do you want to install the plugin %s?", path)) {
		f.say("Plugin installation cancelled.")
		return 0
	}

	if err := os.MkdirAll(store.Dir, 0o700); err != nil {
		return f.failed("%v", err)
	}
	tempDir, err := os.MkdirTemp(store.Dir, "temp")
	if err != nil {
		return f.failed("%v", err)
	}
	defer os.RemoveAll(tempDir)
	executable := filepath.Join(tempDir, strconv.FormatInt(int64(os.Getpid()), 10))
	if err := host.CopyFile(path, executable); err != nil {
		return f.failed("%v", err)
	}
	if err := os.Chmod(executable, 0o700); err != nil {
		return f.failed("%v", err)
	}

	runErr := f.runBinary(executable, host.SendMetadataArg)
	metadata, sent := f.server.Metadata()
	if runErr != nil || !sent || metadata.Name == "" || len(metadata.Commands) == 0 {
		return f.failed("File is not a valid cf CLI plugin binary.")
	}
	if message := conflicts(store, metadata); message != "" {
		return f.failed("%s", message)
	}
	version := metadata.Version.VersionText()
	if _, installed := store.Plugins[metadata.Name]; installed {
		if !force {
			return f.failed("Plugin %s %s could not be installed. A plugin with that name is already installed.\nTIP: Use 'cf install-plugin -f' to force a reinstall.",
				metadata.Name, version)
		}
		f.say("Plugin %s %s is already installed. Uninstalling existing plugin...", metadata.Name, version)
		if uninstallErr, removeErr := f.removePlugin(store, metadata.Name); uninstallErr != nil || removeErr != nil {
			if uninstallErr == nil {
				uninstallErr = removeErr
			}
			return f.failed("%v", uninstallErr)
		}
		f.ok()
		f.say("Plugin %s successfully uninstalled.", metadata.Name)
	}

	f.say("Installing plugin %s...", f.paint(styleCyan, metadata.Name))
	if _, err := store.Install(executable, metadata); err != nil {
		return f.failed("%v", err)
	}
	f.ok()
	f.say("Plugin %s %s successfully installed.", metadata.Name, version)
	return 0
}

// confirm asks cf's yes-or-no question, no by default, until it gets an answer; the end of
// the input is no.
func (f *frontEnd) confirm(question string) bool {
	in := bufio.NewReader(f.stdin)
	for {
		fmt.Fprintf(f.stdout, "%s [yN]: ", question)
		line, err := in.ReadString('\n')
		switch strings.ToLower(strings.TrimSpace(line)) {
		case "y", "yes":
			return true
		case "n", "no":
			return false
		case "":
			if err != nil {
				fmt.Fprintln(f.stdout)
			}
			return false
		}
		if err != nil {
			fmt.Fprintln(f.stdout)
			return false
		}
		f.say("invalid input (not y, n, yes, or no)")
	}
}

// conflicts is cf's refusal of a plug-in whose command names or aliases are taken by cf or
// by another installed plug-in, "" when there is none.
func conflicts(store *host.PluginStore, metadata host.PluginMetadata) string {
	taken := map[string]bool{}
	for _, name := range cfCommandNames() {
		taken[name] = true
	}
	for alias := range cfAliases {
		taken[alias] = true
	}
	var names, aliases []string
	for _, c := range metadata.Commands {
		if taken[c.Name] {
			names = append(names, c.Name)
		}
		if c.Alias != "" && taken[c.Alias] {
			aliases = append(aliases, c.Alias)
		}
		for _, other := range store.Sorted() {
			if other.Name == metadata.Name {
				continue // a plug-in may take the names of its own older version
			}
			for _, oc := range other.Commands {
				if c.Name == oc.Name || c.Name == oc.Alias {
					names = append(names, c.Name)
				}
				if c.Alias != "" && (c.Alias == oc.Alias || c.Alias == oc.Name) {
					aliases = append(aliases, c.Alias)
				}
			}
		}
	}
	byName := func(list []string) {
		sort.Slice(list, func(i, j int) bool { return strings.ToLower(list[i]) < strings.ToLower(list[j]) })
	}
	byName(names)
	byName(aliases)
	head := fmt.Sprintf("Plugin %s v%s could not be installed as it contains commands with ",
		metadata.Name, metadata.Version.VersionText())
	switch {
	case len(names) > 0 && len(aliases) > 0:
		return head + "names and aliases that are already used: " + strings.Join(append(names, aliases...), ", ") + "."
	case len(names) > 0:
		return head + "names that are already used: " + strings.Join(names, ", ") + "."
	case len(aliases) > 0:
		return head + "aliases that are already used: " + strings.Join(aliases, ", ") + "."
	}
	return ""
}

// removePlugin is cf's uninstall of an installed plug-in: `<binary> <port>
// CLI-MESSAGE-UNINSTALL` when the binary is there, then the binary and the entry go. A
// binary that cannot be started stops it before anything is removed (uninstallErr); a
// failing uninstall call does not (uninstallErr, after the removal), nor a binary that
// cannot be deleted (removeErr).
func (f *frontEnd) removePlugin(store *host.PluginStore, name string) (uninstallErr, removeErr error) {
	plugin := store.Plugins[name]
	if _, err := os.Stat(plugin.Location); err == nil {
		err := f.runBinary(plugin.Location, host.UninstallArg)
		var exitErr *exec.ExitError
		if err != nil && !errors.As(err, &exitErr) {
			return err, nil
		}
		uninstallErr = err
	}
	return uninstallErr, store.Remove(name)
}

// uninstallPlugin answers `cf uninstall-plugin NAME` (the name in any letter case).
func (f *frontEnd) uninstallPlugin(store *host.PluginStore, args []string) int {
	p, problem := parseArgs(args, nil, nil)
	switch {
	case problem != "":
		return f.usageError(store, "uninstall-plugin", problem)
	case len(p.positional) == 0:
		return f.usageError(store, "uninstall-plugin", "the required argument `PLUGIN_NAME` was not provided")
	case len(p.positional) > 1:
		return f.extraArgument(store, "uninstall-plugin", p.positional[1])
	}
	plugin, ok := store.FindPlugin(p.positional[0])
	if !ok {
		return f.failed("Plugin %s does not exist.", p.positional[0])
	}
	f.say("Uninstalling plugin %s...", f.paint(styleCyan, plugin.Name))
	uninstallErr, removeErr := f.removePlugin(store, plugin.Name)
	var exitErr *exec.ExitError
	switch {
	case uninstallErr != nil && errors.As(uninstallErr, &exitErr):
		return f.failed("The plugin's uninstall method returned an unexpected error.\nThe plugin uninstall will proceed. Contact the plugin author if you need help.\n%v", uninstallErr)
	case uninstallErr != nil:
		return f.failed("%v", uninstallErr)
	case removeErr != nil:
		return f.failed("The plugin has been uninstalled but removing the plugin binary failed.\nRemove it manually or subsequent installations of the plugin may fail\n%v", removeErr)
	}
	f.ok()
	f.say("Plugin %s %s successfully uninstalled.", plugin.Name, plugin.Version.VersionText())
	return 0
}
