package main

import (
	"bytes"
	"strings"
	"testing"
)

func TestDropCallOfAMethodThatTheHostLacksStopsTheStart(t *testing.T) {
	var stderr bytes.Buffer
	status := run([]string{"-plugin", "/bin/true", "-drop-call", "AccessToken", "run", "x"}, &stderr)
	if status != 1 || !strings.Contains(stderr.String(), `the host serves no method "AccessToken"`) {
		t.Errorf("got %d, %q", status, stderr.String())
	}
}
