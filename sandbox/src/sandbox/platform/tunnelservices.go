package platform

import (
	"crypto/sha256"
	"encoding/hex"
	"io"
	"net"
	"sync"
	"time"
)

// The TCP services that a tunnel can reach, by the id of its path (tunnel.go). Each is a
// real listener on 127.0.0.1, opened by Listen, so that the agent relays to TCP as the
// real agent relays to a port inside the container.
const (
	// EchoService sends back every byte that it receives, until the agent's side ends.
	EchoService = "echo"
	// SinkService reads and counts everything and sends nothing.
	SinkService = "sink"
	// SourceService sends the tunnel's size in bytes of SourceByte's pattern, ends its
	// sending half, and reads and counts whatever still comes until the agent's side ends.
	SourceService = "source"
	// DuplexService sends SourceByte's pattern without end while it reads and counts
	// everything, until the agent's side ends; then it stops sending and closes.
	DuplexService = "duplex"
)

// DefaultSourceBytes is what SourceService sends when the tunnel's "bytes" parameter is
// left out.
const DefaultSourceBytes = 1 << 20

// SourceByte is the byte at offset i of what SourceService sends.
func SourceByte(i int64) byte { return byte(i % 251) }

// serviceLinkWait bounds how long a service connection waits for the agent's side of its
// link, and how long the agent waits for the service's report.
const serviceLinkWait = 5 * time.Second

// serviceReport is what a service connection received, over its whole life.
type serviceReport struct {
	received int64
	sha256   string
	err      string // a failure other than the end of the stream
}

// serviceLink joins the agent's end of a service connection to the service's end; both
// find it by the address of the agent's end. The agent sets size before closing ready;
// the service answers with its report when the connection ends.
type serviceLink struct {
	ready  chan struct{}
	size   int64
	report chan serviceReport // buffered: the service never waits for the agent
}

type tunnelServices struct {
	listeners map[string]net.Listener

	mu     sync.Mutex
	links  map[string]*serviceLink
	conns  map[net.Conn]struct{}
	closed bool
	wg     sync.WaitGroup
}

func listenTunnelServices() (*tunnelServices, error) {
	s := &tunnelServices{listeners: map[string]net.Listener{}, links: map[string]*serviceLink{},
		conns: map[net.Conn]struct{}{}}
	for _, id := range []string{EchoService, SinkService, SourceService, DuplexService} {
		l, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			s.close()
			return nil, err
		}
		s.listeners[id] = l
	}
	return s, nil
}

func (s *tunnelServices) known(id string) bool {
	_, ok := s.listeners[id]
	return ok
}

// serve accepts on every service until close.
func (s *tunnelServices) serve() {
	for id, l := range s.listeners {
		s.wg.Add(1)
		go func(id string, l net.Listener) {
			defer s.wg.Done()
			for {
				c, err := l.Accept()
				if err != nil {
					return
				}
				if !s.track(c) {
					c.Close()
					return
				}
				s.wg.Add(1) // the accepting goroutine's own count keeps wg above zero
				go func() {
					defer s.wg.Done()
					defer s.untrack(c)
					s.serveConn(id, c)
				}()
			}
		}(id, l)
	}
}

func (s *tunnelServices) track(c net.Conn) bool {
	s.mu.Lock()
	defer s.mu.Unlock()
	if s.closed {
		return false
	}
	s.conns[c] = struct{}{}
	return true
}

func (s *tunnelServices) untrack(c net.Conn) {
	s.mu.Lock()
	defer s.mu.Unlock()
	delete(s.conns, c)
}

// close stops the services and ends their connections.
func (s *tunnelServices) close() {
	s.mu.Lock()
	s.closed = true
	for _, l := range s.listeners {
		l.Close()
	}
	for c := range s.conns {
		c.Close()
	}
	s.mu.Unlock()
	s.wg.Wait()
}

// link returns the link of the agent's end at key, made by whichever end comes first.
func (s *tunnelServices) link(key string) *serviceLink {
	s.mu.Lock()
	defer s.mu.Unlock()
	l, ok := s.links[key]
	if !ok {
		l = &serviceLink{ready: make(chan struct{}), report: make(chan serviceReport, 1)}
		s.links[key] = l
	}
	return l
}

func (s *tunnelServices) unlink(key string) {
	s.mu.Lock()
	defer s.mu.Unlock()
	delete(s.links, key)
}

// dial connects the agent to service id; size is what a source sends.
func (s *tunnelServices) dial(id string, size int64) (*net.TCPConn, *serviceLink, error) {
	c, err := net.Dial("tcp", s.listeners[id].Addr().String())
	if err != nil {
		return nil, nil, err
	}
	l := s.link(c.LocalAddr().String())
	l.size = size
	close(l.ready)
	return c.(*net.TCPConn), l, nil
}

// awaitReport waits for the report of the service connection whose agent end is c, once
// c is closed, and forgets the link.
func (s *tunnelServices) awaitReport(c net.Conn, l *serviceLink) (serviceReport, bool) {
	defer s.unlink(c.LocalAddr().String())
	select {
	case r := <-l.report:
		return r, true
	case <-time.After(serviceLinkWait):
		return serviceReport{}, false
	}
}

func (s *tunnelServices) serveConn(id string, c net.Conn) {
	defer c.Close()
	key := c.RemoteAddr().String()
	l := s.link(key)
	select {
	case <-l.ready:
	case <-time.After(serviceLinkWait):
		s.unlink(key)
		return
	}
	h := sha256.New()
	counted := &countingWriter{w: h}
	var err error
	switch id {
	case EchoService:
		err = echo(c, counted)
	case SinkService:
		_, err = io.Copy(counted, c)
	case SourceService:
		if err = sendPattern(c, l.size); err == nil {
			c.(*net.TCPConn).CloseWrite()
			_, err = io.Copy(counted, c)
		}
	case DuplexService:
		err = duplex(c, counted)
	}
	r := serviceReport{received: counted.n, sha256: hex.EncodeToString(h.Sum(nil))}
	if err != nil {
		r.err = err.Error()
	}
	l.report <- r
}

// echo sends back what it reads; after a failed write it goes on reading, so that the
// count holds everything that arrived.
func echo(c net.Conn, counted io.Writer) error {
	buf := make([]byte, 32<<10)
	writing := true
	for {
		n, err := c.Read(buf)
		if n > 0 {
			counted.Write(buf[:n])
			if writing {
				if _, werr := c.Write(buf[:n]); werr != nil {
					writing = false
				}
			}
		}
		if err == io.EOF {
			return nil
		}
		if err != nil {
			return err
		}
	}
}

// duplex sends the pattern while it reads into counted; when reading ends, the sending
// stops (a write blocked on a peer that no longer reads is cut short).
func duplex(c net.Conn, counted io.Writer) error {
	stop := make(chan struct{})
	sent := make(chan struct{})
	go func() {
		defer close(sent)
		buf := make([]byte, 32<<10)
		for off := int64(0); ; off += int64(len(buf)) {
			select {
			case <-stop:
				return
			default:
			}
			for i := range buf {
				buf[i] = SourceByte(off + int64(i))
			}
			if _, err := c.Write(buf); err != nil {
				return
			}
		}
	}()
	_, err := io.Copy(counted, c)
	close(stop)
	c.SetWriteDeadline(time.Now())
	<-sent
	return err
}

func sendPattern(w io.Writer, size int64) error {
	buf := make([]byte, 32<<10)
	for off := int64(0); off < size; {
		n := int64(len(buf))
		if size-off < n {
			n = size - off
		}
		for i := int64(0); i < n; i++ {
			buf[i] = SourceByte(off + i)
		}
		if _, err := w.Write(buf[:n]); err != nil {
			return err
		}
		off += n
	}
	return nil
}

type countingWriter struct {
	w io.Writer
	n int64
}

func (c *countingWriter) Write(b []byte) (int, error) {
	n, err := c.w.Write(b)
	c.n += int64(n)
	return n, err
}
