// Command cfhost stands in for the cf command line as a plug-in host: it serves the
// host's RPC interface on 127.0.0.1 and runs the plug-in as cf does.
//
//	cfhost -plugin PATH [-script FILE] [-record FILE] [-metadata-out FILE] [-refuse]
//	       [-platform URL] [-drop-call METHOD] [-token-margin D] [-poll-interval D]
//	       [-startup-timeout D] MODE [ARGS...]
//	cfhost [-script FILE] [-record FILE] [-refuse] [-platform URL] [-drop-call METHOD]
//	       [-token-margin D] [-poll-interval D] [-startup-timeout D] cf ARGS...
//
// Mode cf acts as `cf ARGS...` would, where the plug-in and its user can see it:
// install-plugin [-f] PATH, uninstall-plugin NAME, plugins, help [-a] [COMMAND] and
// version work on the plug-ins installed in cf's plug-in folder ($CF_PLUGIN_HOME, else
// $CF_HOME, else $HOME, then .cf/plugins, with cf's config.json there); a plug-in's
// command runs that plug-in as `<binary> <port> COMMAND ARGS...` (-h, --help or --h
// anywhere show the command's help instead, the first -v is dropped, a failure is status
// 1); every other command goes to the core commands below, and one that they do not know
// either is cf's unknown command. -plugin is not used.
//
// MODE is metadata (`PATH <port> SendMetadata`), run (`PATH <port> ARGS...`), uninstall
// (`PATH <port> CLI-MESSAGE-UNINSTALL`) or help COMMAND (the metadata request, then the
// command's help as `cf help COMMAND` shows a plug-in's command, on standard output). cfhost exits with the plug-in's status, 1 when a
// signal ended it, and 1 when in metadata mode the plug-in exited 0 without sending any.
//
// Core commands are answered by the -script entry for their exact arguments; without one,
// and with -platform (the sandbox platform's plain URL), they run as cf runs them against
// the platform's control interface: set-env, unset-env, restart (a stop, then a start whose
// instances are polled every -poll-interval, 5s as cf, until they run or -startup-timeout
// passes: CF_STARTUP_TIMEOUT minutes, else 5), stop, start, oauth-token (renewed through
// the platform's UAA stand-in when the token has less than -token-margin left, 60s as cf,
// and written into the configuration file), auth USER PASSWORD, api URL
// [--skip-ssl-validation] and config --color true|false. The configuration file is read
// and written in cf's form (host/config.go).
//
// -drop-call closes the plug-in's connection, without an answer, whenever the plug-in
// calls this method of the host's RPC service (for example CallCoreCommand or
// GetOutputAndReset): a host that goes away in the middle of a call.
package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"
	"sort"

	"sandbox/host"
	"sandbox/jsonl"
)

func main() {
	os.Exit(run(os.Args[1:], os.Stderr))
}

func run(argv []string, stderr io.Writer) int {
	flags := flag.NewFlagSet("cfhost", flag.ContinueOnError)
	flags.SetOutput(stderr)
	plugin := flags.String("plugin", "", "the plug-in binary (required)")
	scriptPath := flags.String("script", "", "JSON answers to core commands")
	recordPath := flags.String("record", "", "append one JSON line per RPC call to this file")
	metadataOut := flags.String("metadata-out", "", "metadata mode: write the received metadata as JSON here")
	refuse := flags.Bool("refuse", false, "tell the plug-in a port on which nothing listens")
	platformURL := flags.String("platform", "", "run cf's core commands (set-env, unset-env, restart, stop, start, oauth-token, auth, api, config) against the sandbox platform at this plain URL")
	tokenMargin := flags.Duration("token-margin", host.DefaultTokenMargin, "oauth-token refreshes an access token that has less than this left")
	pollInterval := flags.Duration("poll-interval", host.DefaultPollInterval, "the pause between two looks at the instances while start and restart wait for them")
	startupTimeout := flags.Duration("startup-timeout", 0, "how long start and restart wait for an instance to run; 0: CF_STARTUP_TIMEOUT minutes, else 5m")
	usageOut := flags.String("usage-out", "", "write the plug-in's peak memory, CPU times and the signal that ended it (if one did) as JSON here")
	dropCall := flags.String("drop-call", "", "close the plug-in's connection, unanswered, when it calls this RPC method")
	flags.Usage = func() {
		fmt.Fprintln(stderr, "usage: cfhost -plugin PATH [flags] metadata|run|uninstall|help [ARGS...]\n       cfhost [flags] cf ARGS...")
		flags.PrintDefaults()
	}
	if err := flags.Parse(argv); err != nil {
		return 2
	}
	if flags.NArg() < 1 || (*plugin == "" && flags.Arg(0) != "cf") {
		flags.Usage()
		return 2
	}

	mode, rest := flags.Arg(0), flags.Args()[1:]
	var pluginArgs []string
	switch mode {
	case "metadata":
		pluginArgs = []string{host.SendMetadataArg}
	case "help":
		if len(rest) != 1 {
			fmt.Fprintln(stderr, "cfhost: mode help takes one command name")
			return 2
		}
		pluginArgs = []string{host.SendMetadataArg}
	case "run":
		pluginArgs = rest
	case "uninstall":
		pluginArgs = []string{host.UninstallArg}
	case "cf":
	default:
		fmt.Fprintf(stderr, "cfhost: unknown mode %q\n", mode)
		return 2
	}
	if mode != "run" && mode != "help" && mode != "cf" && len(rest) > 0 {
		fmt.Fprintf(stderr, "cfhost: mode %s takes no arguments\n", mode)
		return 2
	}

	fail := func(err error) int {
		fmt.Fprintf(stderr, "cfhost: %v\n", err)
		return 1
	}
	script := &host.Script{}
	if *scriptPath != "" {
		var err error
		if script, err = host.LoadScript(*scriptPath); err != nil {
			return fail(err)
		}
	}
	var recorder *jsonl.Recorder[host.RecordedCall]
	if *recordPath != "" {
		var err error
		if recorder, err = jsonl.OpenRecorder[host.RecordedCall](*recordPath); err != nil {
			return fail(err)
		}
		defer recorder.Close()
	}

	var core host.CoreCommands = script
	if *platformURL != "" {
		core = &host.Layered{Script: script, Next: &host.Platform{URL: *platformURL,
			TokenMargin: *tokenMargin, PollInterval: *pollInterval, StartupTimeout: *startupTimeout}}
	}
	server, err := host.Listen(core, recorder)
	if err != nil {
		return fail(err)
	}
	defer server.Close()
	if *dropCall != "" {
		if err := server.DropCall(*dropCall); err != nil {
			return fail(err)
		}
	}
	go server.Serve()
	port := server.Port()
	if *refuse {
		if port, err = host.RefusedPort(); err != nil {
			return fail(err)
		}
	}
	if mode == "cf" {
		return newFrontEnd(core, server, port).run(rest)
	}

	status, usage, err := host.RunPluginUsage(*plugin, port, pluginArgs)
	if err != nil {
		return fail(err)
	}
	if *usageOut != "" {
		data, _ := json.Marshal(usage)
		if err := os.WriteFile(*usageOut, append(data, '\n'), 0o644); err != nil {
			return fail(err)
		}
	}
	if mode != "metadata" && mode != "help" {
		return status
	}
	metadata, sent := server.Metadata()
	if mode == "help" {
		if !sent {
			return fail(fmt.Errorf("the plug-in sent no metadata"))
		}
		return printHelp(os.Stdout, stderr, metadata, rest[0])
	}
	if sent && *metadataOut != "" {
		// Texts stay as the plug-in sent them ("<app>", not "\u003capp\u003e"), so that tests
		// can look for them in the file.
		var data bytes.Buffer
		enc := json.NewEncoder(&data)
		enc.SetEscapeHTML(false)
		enc.SetIndent("", "  ")
		if err := enc.Encode(metadata); err != nil {
			return fail(err)
		}
		if err := os.WriteFile(*metadataOut, data.Bytes(), 0o644); err != nil {
			return fail(err)
		}
	}
	if status == 0 && !sent {
		return fail(fmt.Errorf("the plug-in exited 0 without sending its metadata"))
	}
	return status
}

// printHelp writes the help of the plug-in's command name (or alias) as cf shows it.
func printHelp(out, stderr io.Writer, metadata host.PluginMetadata, name string) int {
	for _, c := range metadata.Commands {
		if c.Name != name && (c.Alias == "" || c.Alias != name) {
			continue
		}
		fmt.Fprintf(out, "NAME:\n   %s - %s\n\n", c.Name, c.HelpText)
		if c.Alias != "" {
			fmt.Fprintf(out, "ALIAS:\n   %s\n\n", c.Alias)
		}
		fmt.Fprintf(out, "USAGE:\n   %s\n", c.UsageDetails.Usage)
		if len(c.UsageDetails.Options) > 0 {
			names := make([]string, 0, len(c.UsageDetails.Options))
			width := 0
			for option := range c.UsageDetails.Options {
				names = append(names, option)
				if len(option) > width {
					width = len(option)
				}
			}
			sort.Strings(names)
			fmt.Fprintf(out, "\nOPTIONS:\n")
			for _, option := range names {
				dashes := "--"
				if len(option) == 1 {
					dashes = "-"
				}
				fmt.Fprintf(out, "   %s%-*s  %s\n", dashes, width, option, c.UsageDetails.Options[option])
			}
		}
		return 0
	}
	fmt.Fprintf(stderr, "'%s' is not a registered command. See 'cf help -a'\n", name)
	return 1
}
