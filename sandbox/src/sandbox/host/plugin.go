package host

import (
	"errors"
	"math/rand"
	"net"
	"os"
	"os/exec"
	"strconv"
	"strings"
	"syscall"
)

// The words that the host passes after the port.
const (
	SendMetadataArg = "SendMetadata"
	UninstallArg    = "CLI-MESSAGE-UNINSTALL"
)

// RunPlugin runs `plugin <port> args...` with this process's standard streams and
// environment, and returns its exit status: the plug-in's own, or 1 when a signal ended
// it. err is set only when the plug-in could not be started.
func RunPlugin(plugin string, port int, args []string) (status int, err error) {
	status, _, err = RunPluginUsage(plugin, port, args)
	return status, err
}

// ResourceUsage is what the plug-in's run cost, as the kernel counted it, and the signal
// that ended it, if one did (its name, such as "segmentation fault").
type ResourceUsage struct {
	MaxRSSKiB   int64   `json:"maxRssKiB"` // peak resident memory
	UserSeconds float64 `json:"userSeconds"`
	SysSeconds  float64 `json:"sysSeconds"`
	Signal      string  `json:"signal,omitempty"`
}

// RunPluginUsage is RunPlugin that also returns the plug-in's resource usage (nil when it
// could not be started).
func RunPluginUsage(plugin string, port int, args []string) (status int, usage *ResourceUsage, err error) {
	cmd := exec.Command(plugin, append([]string{strconv.Itoa(port)}, args...)...)
	cmd.Stdin = os.Stdin
	cmd.Stdout = os.Stdout
	cmd.Stderr = os.Stderr
	err = cmd.Run()
	if cmd.ProcessState != nil {
		usage = &ResourceUsage{UserSeconds: cmd.ProcessState.UserTime().Seconds(),
			SysSeconds: cmd.ProcessState.SystemTime().Seconds()}
		if ru, ok := cmd.ProcessState.SysUsage().(*syscall.Rusage); ok {
			usage.MaxRSSKiB = ru.Maxrss // kilobytes on Linux
		}
		if ws, ok := cmd.ProcessState.Sys().(syscall.WaitStatus); ok && ws.Signaled() {
			usage.Signal = ws.Signal().String()
		}
	}
	var exitErr *exec.ExitError
	switch {
	case err == nil:
		return 0, usage, nil
	case errors.As(err, &exitErr):
		if code := exitErr.ExitCode(); code >= 0 {
			return code, usage, nil
		}
		return 1, usage, nil // ended by a signal
	default:
		return 1, nil, err
	}
}

// RefusedPort returns a port of 127.0.0.1 on which nothing listens: one that was just
// free, released again. It is taken below the range the system hands out for port 0 and
// for outgoing connections, so that no listener of a concurrent test takes it over and a
// connection to it cannot end up connected to itself.
func RefusedPort() (int, error) {
	low := 32768
	if data, err := os.ReadFile("/proc/sys/net/ipv4/ip_local_port_range"); err == nil {
		if fields := strings.Fields(string(data)); len(fields) == 2 {
			if n, err := strconv.Atoi(fields[0]); err == nil && n > 2048 {
				low = n
			}
		}
	}
	start := 1024 + rand.Intn(low-1024)
	for i := 0; i < low-1024; i++ {
		port := 1024 + (start-1024+i)%(low-1024)
		l, err := net.Listen("tcp", "127.0.0.1:"+strconv.Itoa(port))
		if err != nil {
			continue
		}
		return port, l.Close()
	}
	return 0, errors.New("no free port below the ephemeral range")
}
