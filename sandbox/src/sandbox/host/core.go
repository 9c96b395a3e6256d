package host

import (
	"fmt"
	"reflect"

	"sandbox/jsonl"
)

// CoreCommands answers the core commands that a plug-in asks the host to run.
type CoreCommands interface {
	// RunCoreCommand runs args as if typed after cf. success=false with a nil error means
	// the host does not know the command; a non-nil error means it knows the command but
	// the command failed, and becomes the RPC error (output holds what it printed before).
	// It may be called from several connections at once.
	RunCoreCommand(args []string) (output []string, success bool, err error)
}

// Script answers core commands from a fixed list, read from the JSON form
// {"commands": [{"args": [...], "output": [...], "error": "...", "success": true,
// "accessToken": "...", "configFile": "..."}]}.
type Script struct {
	Commands []ScriptEntry `json:"commands"`
}

// ScriptEntry is the scripted answer to one exact argument list. It answers instead of
// the sandbox platform (Layered), which then sees nothing of the command.
type ScriptEntry struct {
	Args []string `json:"args"`
	// Output is the lines buffered for GetOutputAndReset. Left out, nothing is buffered and
	// GetOutputAndReset answers [""] as cf does; an explicit [] makes it answer an empty
	// list, as a host that does not follow cf there would.
	Output []string `json:"output"`
	// Error, when not empty, is the RPC error of the call.
	Error string `json:"error"`
	// Success is the reply when Error is empty; true when left out.
	Success *bool `json:"success"`
	// AccessToken, when present (even empty), is written into the host's configuration
	// file before the entry answers, as `cf oauth-token` does when it refreshes the token.
	AccessToken *string `json:"accessToken"`
	// ConfigFile, when present, replaces the whole configuration file with this text
	// before the entry answers (after AccessToken): a host that leaves a broken file behind.
	ConfigFile *string `json:"configFile"`
}

// LoadScript reads a script file. Unknown members are an error, so that a misspelt key
// in a test's script does not silently change the answer.
func LoadScript(path string) (*Script, error) {
	var s Script
	if err := jsonl.LoadStrict(path, "script", &s); err != nil {
		return nil, err
	}
	return &s, nil
}

// RunCoreCommand answers from the first entry whose args equal args exactly; a command
// without an entry is unknown to the host.
func (s *Script) RunCoreCommand(args []string) ([]string, bool, error) {
	output, success, err, _ := s.Answer(args)
	return output, success, err
}

// Answer is RunCoreCommand that also tells whether an entry answered.
func (s *Script) Answer(args []string) (output []string, success bool, err error, found bool) {
	for _, e := range s.Commands {
		if !equalArgs(e.Args, args) {
			continue
		}
		if e.AccessToken != nil {
			if err := StoreAccessToken(*e.AccessToken); err != nil {
				return nil, false, fmt.Errorf("cfhost cannot refresh the token: %w", err), true
			}
		}
		if e.ConfigFile != nil {
			if err := StoreConfigFile(*e.ConfigFile); err != nil {
				return nil, false, fmt.Errorf("cfhost cannot write the configuration: %w", err), true
			}
		}
		if e.Error != "" {
			return e.Output, false, scriptError(e.Error), true
		}
		return e.Output, e.Success == nil || *e.Success, nil, true
	}
	return nil, false, nil, false
}

// Layered answers a core command from Script when the script has an entry for it, and
// passes every other command to Next.
type Layered struct {
	Script *Script
	Next   CoreCommands
}

// RunCoreCommand implements CoreCommands.
func (l *Layered) RunCoreCommand(args []string) ([]string, bool, error) {
	if output, success, err, found := l.Script.Answer(args); found {
		return output, success, err
	}
	return l.Next.RunCoreCommand(args)
}

func equalArgs(a, b []string) bool {
	if len(a) == 0 && len(b) == 0 {
		return true
	}
	return reflect.DeepEqual(a, b)
}

// scriptError carries the scripted text unchanged to the plug-in.
type scriptError string

func (e scriptError) Error() string { return string(e) }
