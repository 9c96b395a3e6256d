package main

import (
	"bytes"
	"strings"
	"testing"

	"sandbox/host"
)

func TestDropCallOfAMethodThatTheHostLacksStopsTheStart(t *testing.T) {
	var stderr bytes.Buffer
	status := run([]string{"-plugin", "/bin/true", "-drop-call", "AccessToken", "run", "x"}, &stderr)
	if status != 1 || !strings.Contains(stderr.String(), `the host serves no method "AccessToken"`) {
		t.Errorf("got %d, %q", status, stderr.String())
	}
}

// help shows a command's help from the metadata the way cf does, found by name or alias.
func TestHelpOfACommand(t *testing.T) {
	metadata := host.PluginMetadata{Commands: []host.Command{
		{Name: "mode", HelpText: "Show or switch the mode",
			UsageDetails: host.Usage{Usage: "cf mode <appName> [<dev|normal>]"}},
		{Name: "update-file", Alias: "uf", HelpText: "Update a file",
			UsageDetails: host.Usage{Usage: "cf update-file <appName> <remotePath> <localPath>",
				Options: map[string]string{"restart": "restart after", "e": "expand"}}},
	}}
	cases := []struct{ name, out, err string }{
		{"mode", "NAME:\n   mode - Show or switch the mode\n\nUSAGE:\n   cf mode <appName> [<dev|normal>]\n", ""},
		{"uf", "NAME:\n   update-file - Update a file\n\nALIAS:\n   uf\n\n" +
			"USAGE:\n   cf update-file <appName> <remotePath> <localPath>\n\n" +
			"OPTIONS:\n   -e        expand\n   --restart  restart after\n", ""},
		{"nope", "", "'nope' is not a registered command. See 'cf help -a'\n"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			var out, errs bytes.Buffer
			status := printHelp(&out, &errs, metadata, c.name)
			if out.String() != c.out || errs.String() != c.err || (status == 0) != (c.err == "") {
				t.Errorf("%s: status %d\n%q\n%q", c.name, status, out.String(), errs.String())
			}
		})
	}
}
