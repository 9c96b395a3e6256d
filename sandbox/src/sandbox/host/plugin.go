package host

import (
	"errors"
	"net"
	"os"
	"os/exec"
	"strconv"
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
	cmd := exec.Command(plugin, append([]string{strconv.Itoa(port)}, args...)...)
	cmd.Stdin = os.Stdin
	cmd.Stdout = os.Stdout
	cmd.Stderr = os.Stderr
	err = cmd.Run()
	var exitErr *exec.ExitError
	switch {
	case err == nil:
		return 0, nil
	case errors.As(err, &exitErr):
		if code := exitErr.ExitCode(); code >= 0 {
			return code, nil
		}
		return 1, nil // ended by a signal
	default:
		return 1, err
	}
}

// RefusedPort returns a port of 127.0.0.1 on which nothing listens: one that was just
// free, released again.
func RefusedPort() (int, error) {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	port := l.Addr().(*net.TCPAddr).Port
	return port, l.Close()
}
