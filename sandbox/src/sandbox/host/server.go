package host

import (
	"errors"
	"fmt"
	"log"
	"net"
	"net/rpc"
	"reflect"
	"sync"

	"sandbox/jsonl"
)

// ServiceName is the name under which the host registers its RPC service.
const ServiceName = "CliRpcCmd"

// Server is the host's RPC server on 127.0.0.1. Each accepted connection is served on its
// own goroutine with its own output buffer.
type Server struct {
	core     CoreCommands
	recorder *jsonl.Recorder[RecordedCall]
	listener net.Listener
	wg       sync.WaitGroup
	dropCall string // see DropCall

	mu       sync.Mutex
	metadata *PluginMetadata
}

// Listen opens the server on a free port of 127.0.0.1. core answers the core commands;
// recorder, which may be nil, records every call.
func Listen(core CoreCommands, recorder *jsonl.Recorder[RecordedCall]) (*Server, error) {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return nil, err
	}
	return &Server{core: core, recorder: recorder, listener: l}, nil
}

// DropCall makes the server close the connection, without an answer, on which the
// plug-in calls method (such as "CallCoreCommand"), every time it does; the call is
// recorded first. Call it before Serve; a method that the service lacks is an error.
func (s *Server) DropCall(method string) error {
	if _, ok := reflect.TypeOf(&CliRpcCmd{}).MethodByName(method); !ok || method == "" {
		return fmt.Errorf("the host serves no method %q", method)
	}
	s.dropCall = method
	return nil
}

// Port is the port that the plug-in is told.
func (s *Server) Port() int { return s.listener.Addr().(*net.TCPAddr).Port }

// Serve accepts connections until Close.
func (s *Server) Serve() {
	for {
		conn, err := s.listener.Accept()
		if err != nil {
			return
		}
		s.wg.Add(1)
		go func() {
			defer s.wg.Done()
			s.serveConn(conn)
		}()
	}
}

// One rpc.Server per connection: it binds the connection's own receiver, and so its own
// output buffer, without a connection id in the RPC calls.
func (s *Server) serveConn(conn net.Conn) {
	srv := rpc.NewServer()
	if err := srv.RegisterName(ServiceName, &CliRpcCmd{server: s, conn: conn}); err != nil {
		// The service's methods are fixed: this cannot happen unless they are miswritten.
		log.Printf("cfhost: register %s: %v", ServiceName, err)
		conn.Close()
		return
	}
	srv.ServeConn(conn)
}

// Close stops accepting; connections still open end when the plug-in closes them.
func (s *Server) Close() error { return s.listener.Close() }

// Wait waits for the served connections to end.
func (s *Server) Wait() { s.wg.Wait() }

// Metadata returns the metadata that the plug-in sent last, and whether it sent any.
func (s *Server) Metadata() (PluginMetadata, bool) {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.metadata == nil {
		return PluginMetadata{}, false
	}
	return *s.metadata, true
}

// CliRpcCmd is the host's RPC service for one connection. Its exported methods are
// exactly the host's RPC operations, with the host's signatures.
type CliRpcCmd struct {
	server *Server
	conn   net.Conn

	mu     sync.Mutex // net/rpc may run the calls of one connection concurrently
	output []string
	// emptyList is set when a command answered an empty, non-nil list of lines (a script
	// entry's "output": []): GetOutputAndReset then answers an empty list, not [""].
	emptyList bool
}

// errDropped is what a dropped call returns to net/rpc, which can no longer send it.
var errDropped = errors.New("the host dropped the connection")

// call records a call of method and, when the server drops this method's calls, closes
// the connection and returns errDropped.
func (c *CliRpcCmd) call(method string, args any) error {
	if err := c.server.recorder.Record(RecordedCall{Method: ServiceName + "." + method, Args: args}); err != nil {
		// A test that reads the record must not find the call missing without a word: the
		// plug-in gets the failure as the call's error.
		log.Printf("cfhost: record %s: %v", method, err)
		return fmt.Errorf("cfhost cannot record the call %s: %w", method, err)
	}
	if method == c.server.dropCall {
		c.conn.Close()
		return errDropped
	}
	return nil
}

// SetPluginMetadata keeps the plug-in's metadata and answers true.
func (c *CliRpcCmd) SetPluginMetadata(pluginMetadata PluginMetadata, retVal *bool) error {
	if err := c.call("SetPluginMetadata", pluginMetadata); err != nil {
		return err
	}
	c.server.mu.Lock()
	c.server.metadata = &pluginMetadata
	c.server.mu.Unlock()
	*retVal = true
	return nil
}

// DisableTerminalOutput answers true; the sandbox host has no terminal output of its own.
func (c *CliRpcCmd) DisableTerminalOutput(disable bool, retVal *bool) error {
	if err := c.call("DisableTerminalOutput", disable); err != nil {
		return err
	}
	*retVal = true
	return nil
}

// CallCoreCommand runs args through the server's CoreCommands and buffers the output
// lines for GetOutputAndReset. As cf does, it answers true for a command that ran, an RPC
// error with the command's error text for a known command that failed, and false for a
// command that the host does not know.
func (c *CliRpcCmd) CallCoreCommand(args []string, retVal *bool) error {
	if err := c.call("CallCoreCommand", args); err != nil {
		return err
	}
	output, success, err := c.server.core.RunCoreCommand(args)
	c.mu.Lock()
	c.output = append(c.output, output...)
	c.emptyList = c.emptyList || (output != nil && len(output) == 0)
	c.mu.Unlock()
	*retVal = success
	return err
}

// GetOutputAndReset returns the buffered output lines of this connection and clears them.
// Without any, it answers [""], as cf does: cf splits its captured output at the line
// ends, and nothing splits into one empty line. Only a command that answered an empty
// list explicitly (see emptyList) makes it answer an empty list.
func (c *CliRpcCmd) GetOutputAndReset(args bool, retVal *[]string) error {
	if err := c.call("GetOutputAndReset", args); err != nil {
		return err
	}
	c.mu.Lock()
	*retVal = c.output
	if len(c.output) == 0 && !c.emptyList {
		*retVal = []string{""}
	}
	c.output, c.emptyList = nil, false
	c.mu.Unlock()
	return nil
}
