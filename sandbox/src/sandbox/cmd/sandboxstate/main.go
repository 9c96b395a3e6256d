// sandboxstate prints what the sandbox platform holds for one application, as a person
// trying the plug-in by hand wants to see it: its state and mode, its runtime, its
// utilities and handlers, and the files in its container.
//
//	sandboxstate <platform's plain URL> <app>
package main

import (
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"sort"
	"strings"
)

type app struct {
	Name, State, Mode, Runtime string
	Utilities                  map[string]string
	Handlers                   []string
	Restarts                   int
	Env                        map[string]string
}

type file struct {
	Path, Type, Target string
	Size               int64
}

func get(base, path string, into any) error {
	res, err := http.Get(base + path)
	if err != nil {
		return err
	}
	defer res.Body.Close()
	body, err := io.ReadAll(res.Body)
	if err != nil {
		return err
	}
	if res.StatusCode != http.StatusOK {
		return fmt.Errorf("%s: %s", res.Status, strings.TrimSpace(string(body)))
	}
	return json.Unmarshal(body, into)
}

func run(args []string, out io.Writer) error {
	if len(args) != 2 {
		return fmt.Errorf("usage: sandboxstate <platform URL> <app>")
	}
	base, name := strings.TrimSuffix(args[0], "/"), url.PathEscape(args[1])
	var a app
	if err := get(base, "/_sandbox/apps/"+name, &a); err != nil {
		return err
	}
	var files []file
	if err := get(base, "/_sandbox/apps/"+name+"/files", &files); err != nil {
		return err
	}
	fmt.Fprintf(out, "%s: %s, %s mode, runtime %s, restarted %d times\n", a.Name, a.State, a.Mode,
		a.Runtime, a.Restarts)
	names := make([]string, 0, len(a.Utilities))
	for n := range a.Utilities {
		names = append(names, n)
	}
	sort.Strings(names)
	for i, n := range names {
		names[i] = n + " " + a.Utilities[n]
	}
	fmt.Fprintf(out, "utilities: %s\n", orNone(strings.Join(names, ", ")))
	fmt.Fprintf(out, "handlers: %s\n", orNone(strings.Join(a.Handlers, ", ")))
	fmt.Fprintf(out, "files in the container:\n")
	if len(files) == 0 {
		fmt.Fprintln(out, "  (none)")
	}
	for _, f := range files {
		switch f.Type {
		case "file":
			fmt.Fprintf(out, "  %s (%d bytes)\n", f.Path, f.Size)
		case "symlink":
			fmt.Fprintf(out, "  %s -> %s\n", f.Path, f.Target)
		default:
			fmt.Fprintf(out, "  %s/\n", f.Path)
		}
	}
	return nil
}

func orNone(s string) string {
	if s == "" {
		return "(none)"
	}
	return s
}

func main() {
	if err := run(os.Args[1:], os.Stdout); err != nil {
		fmt.Fprintln(os.Stderr, "sandboxstate:", err)
		os.Exit(1)
	}
}
