// Package host is the sandbox's stand-in for the cf command line as a plug-in host: the
// "CliRpcCmd" RPC service on Go's net/rpc (server.go), answering as cf answers; cf's core
// commands, run against the sandbox platform (platform.go, apps.go, tokens.go,
// settings.go) or answered from a script (core.go); cf's configuration file, read and
// written in cf's form (config.go); the record of the calls received; and the start of
// the plug-in process.
package host

// PluginMetadata is the host's metadata record, with every field the host declares, so
// that gob decodes what a plug-in sends exactly as cf would.
type PluginMetadata struct {
	Name           string
	Version        VersionType
	Commands       []Command
	LibraryVersion VersionType
	MinCliVersion  VersionType
}

// VersionType is a version number as the host declares it.
type VersionType struct {
	Major int
	Minor int
	Build int
}

// Command is one command that a plug-in registers.
type Command struct {
	Name         string
	Alias        string
	HelpText     string
	UsageDetails Usage
}

// Usage is a command's usage text and its options with their help texts.
type Usage struct {
	Usage   string
	Options map[string]string
}
