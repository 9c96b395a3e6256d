package platform

import (
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"errors"
	"io"
	"net/http"
	"os"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"github.com/gorilla/websocket"

	"sandbox/jsonl"
)

// startTunnels runs a platform for the test and returns it with the paths of the tunnels
// file and the stats file.
func startTunnels(t *testing.T, state *State) (*Platform, string, string) {
	t.Helper()
	s := startRecorded(t, state)
	return s.Platform, s.tunnelsPath, s.statsPath
}

// tunnelURL is the URL that the plug-in builds for an agent's route: plain WebSocket for
// a 127.0.0.1 route, wss otherwise.
func tunnelURL(route, id string) string {
	if strings.HasPrefix(route, "127.0.0.1:") {
		return "ws://" + route + tunnelPrefix + id
	}
	return "wss://" + route + tunnelPrefix + id
}

// dialTunnel opens a tunnel as the plug-in does; an empty auth sends no Authorization.
func dialTunnel(p *Platform, route, id, auth string) (*websocket.Conn, *http.Response, error) {
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(p.CACertPEM())
	dialer := websocket.Dialer{TLSClientConfig: &tls.Config{RootCAs: roots}, HandshakeTimeout: 10 * time.Second}
	header := http.Header{"Origin": {"http://localhost/"}}
	if auth != "" {
		header.Set("Authorization", auth)
	}
	return dialer.Dial(tunnelURL(route, id), header)
}

func mustDial(t *testing.T, p *Platform, route, id string) *websocket.Conn {
	t.Helper()
	ws, _, err := dialTunnel(p, route, id, token)
	if err != nil {
		t.Fatalf("tunnel %s to %s: %v", id, route, err)
	}
	t.Cleanup(func() { ws.Close() })
	return ws
}

// readUntilError reads binary messages until the connection fails or closes, and returns
// what they carried with the error that ended it.
func readUntilError(t *testing.T, ws *websocket.Conn) ([]byte, error) {
	t.Helper()
	ws.SetReadDeadline(time.Now().Add(20 * time.Second))
	var got bytes.Buffer
	for {
		kind, data, err := ws.ReadMessage()
		if err != nil {
			return got.Bytes(), err
		}
		if kind != websocket.BinaryMessage {
			t.Errorf("a message of type %d from the agent", kind)
		}
		got.Write(data)
	}
}

func closeCode(err error) int {
	var ce *websocket.CloseError
	if errors.As(err, &ce) {
		return ce.Code
	}
	return -1
}

// closeAndAwait sends a close frame with code and waits for the agent's answer, which
// must carry the same code.
func closeAndAwait(t *testing.T, ws *websocket.Conn, code int) {
	t.Helper()
	if err := ws.WriteMessage(websocket.CloseMessage, websocket.FormatCloseMessage(code, "bye")); err != nil {
		t.Fatal(err)
	}
	if _, err := readUntilError(t, ws); closeCode(err) != code {
		t.Errorf("the answer to close %d: %v", code, err)
	}
}

func pattern(n int64) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = SourceByte(int64(i))
	}
	return b
}

func randomBytes(t *testing.T, n int) []byte {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		t.Fatal(err)
	}
	return b
}

func sha(b []byte) string {
	sum := sha256.Sum256(b)
	return hex.EncodeToString(sum[:])
}

// awaitTunnelRecords waits until the tunnels file holds n lines, and returns them.
func awaitTunnelRecords(t *testing.T, path string, n int) []TunnelRecord {
	t.Helper()
	deadline := time.Now().Add(20 * time.Second)
	for {
		records, err := jsonl.Decode[TunnelRecord](path)
		if err != nil {
			t.Fatal(err)
		}
		if len(records) >= n || time.Now().After(deadline) {
			if len(records) != n {
				t.Fatalf("%d tunnel records, want %d: %+v", len(records), n, records)
			}
			return records
		}
		time.Sleep(10 * time.Millisecond)
	}
}

// awaitStats reads the stats file until done holds for it, or for 20 s; it returns the
// last stats read.
func awaitStats(t *testing.T, path string, done func(Stats) bool) Stats {
	t.Helper()
	deadline := time.Now().Add(20 * time.Second)
	for {
		var stats Stats
		readJSON(t, path, &stats)
		if done(stats) || time.Now().After(deadline) {
			return stats
		}
		time.Sleep(10 * time.Millisecond)
	}
}

func tunnelState() *State {
	return &State{Token: token, Apps: []App{
		{Name: "plain", GUID: "g-1", Space: "s"},
		{Name: "tls", GUID: "g-2", Space: "s", AgentTLS: true},
	}}
}

// Every service over both kinds of agent route: what arrives, what comes back, and the
// record that the agent keeps of it.
func TestTunnelRelaysToServices(t *testing.T) {
	p, tunnelsPath, _ := startTunnels(t, tunnelState())
	for _, app := range []string{"plain", "tls"} {
		t.Run(app, func(t *testing.T) {
			os.Truncate(tunnelsPath, 0)
			route := view(t, p, app).AgentRoute
			guid := view(t, p, app).GUID

			// echo: a text message that is no UTF-8, a large binary one, an empty one, and
			// a ping between them.
			echo := mustDial(t, p, route, "echo")
			pongs := make(chan string, 1)
			echo.SetPongHandler(func(data string) error { pongs <- data; return nil })
			text := []byte{0xff, 'a', 0xc3, 0x28, 0xfe}
			binary := randomBytes(t, 300<<10)
			echo.WriteMessage(websocket.TextMessage, text)
			echo.WriteControl(websocket.PingMessage, []byte("are you there"), time.Now().Add(time.Second))
			echo.WriteMessage(websocket.BinaryMessage, binary)
			echo.WriteMessage(websocket.BinaryMessage, nil)
			sent := append(append([]byte{}, text...), binary...)
			var got []byte
			echo.SetReadDeadline(time.Now().Add(20 * time.Second))
			for len(got) < len(sent) {
				kind, data, err := echo.ReadMessage()
				if err != nil || kind != websocket.BinaryMessage {
					t.Fatalf("echo after %d bytes: type %d, %v", len(got), kind, err)
				}
				got = append(got, data...)
			}
			if !bytes.Equal(got, sent) {
				t.Errorf("echo sent back %d bytes that differ from the %d sent", len(got), len(sent))
			}
			select {
			case data := <-pongs:
				if data != "are you there" {
					t.Errorf("pong %q", data)
				}
			default:
				t.Errorf("no pong")
			}
			closeAndAwait(t, echo, websocket.CloseNormalClosure)

			// sink: counts what arrives in three messages.
			sink := mustDial(t, p, route, "sink")
			sunk := randomBytes(t, 200<<10)
			for _, part := range [][]byte{sunk[:1], sunk[1 : 100<<10], sunk[100<<10:]} {
				sink.WriteMessage(websocket.BinaryMessage, part)
			}
			closeAndAwait(t, sink, websocket.CloseGoingAway)

			// source: the asked number of bytes, then the agent's close frame 1000; and the
			// default size.
			for query, size := range map[string]int64{"?bytes=100000": 100000, "": DefaultSourceBytes, "?bytes=0": 0} {
				source := mustDial(t, p, route, "source"+query)
				data, err := readUntilError(t, source)
				if !bytes.Equal(data, pattern(size)) || closeCode(err) != websocket.CloseNormalClosure {
					t.Errorf("source%s: %d bytes (want %d of the pattern), then %v", query, len(data), size, err)
				}
				source.WriteMessage(websocket.CloseMessage, websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""))
			}

			records := awaitTunnelRecords(t, tunnelsPath, 5)
			for _, r := range records {
				if r.App != guid || r.Status != 101 || r.Fault != "" || r.Error != "" ||
					strings.Join(r.Headers["Authorization"], ",") != token ||
					strings.Join(r.Headers["Origin"], ",") != "http://localhost/" ||
					strings.Join(r.Headers["Sec-Websocket-Version"], ",") != "13" ||
					r.ServiceReceived == nil || *r.ServiceReceived != r.ToService || r.ServiceSha256 != r.ToServiceSha256 ||
					r.End.Before(r.Start) {
					t.Errorf("record %+v", r)
				}
			}
			want := []struct {
				id        string
				messages  TunnelMessages
				toService []byte
				toClient  int64
				close     int
				ended     string
			}{
				{"echo", TunnelMessages{Text: 1, Binary: 2, Ping: 1, Close: 1}, sent, int64(len(sent)), 1000, "client-close"},
				{"sink", TunnelMessages{Binary: 3, Close: 1}, sunk, 0, 1001, "client-close"},
			}
			// Records come in the order the tunnels were recorded, which the service reports
			// can change: they are found by id.
			byID := map[string]TunnelRecord{}
			for _, r := range records {
				byID[r.ID] = r
			}
			for _, w := range want {
				r := byID[w.id]
				if r.ID != w.id || r.Messages != w.messages || r.ToService != int64(len(w.toService)) ||
					r.ToServiceSha256 != sha(w.toService) || r.ToClient != w.toClient ||
					r.CloseCode == nil || *r.CloseCode != w.close || r.CloseText != "bye" || r.Ended != w.ended {
					t.Errorf("%s record: %+v", w.id, r)
				}
			}
			sources := map[int64]bool{}
			for _, r := range records {
				if r.ID != "source" {
					continue
				}
				sources[r.SourceBytes] = true
				if r.ToClient != r.SourceBytes || r.Ended != "service-closed" ||
					r.ToService != 0 || r.CloseCode == nil || *r.CloseCode != 1000 {
					t.Errorf("source record: %+v", r)
				}
			}
			if len(sources) != 3 {
				t.Errorf("source sizes recorded: %v", sources)
			}
		})
	}
}

// duplex sends its pattern while it takes in what comes, until the client's close.
func TestDuplexServiceSendsWhileItReads(t *testing.T) {
	p, tunnelsPath, _ := startTunnels(t, tunnelState())
	ws := mustDial(t, p, view(t, p, "plain").AgentRoute, "duplex")
	sent := randomBytes(t, 100<<10)
	var got []byte
	for off := 0; off < len(sent); off += 10 << 10 {
		ws.WriteMessage(websocket.BinaryMessage, sent[off:off+10<<10])
		_, data, err := ws.ReadMessage()
		if err != nil {
			t.Fatal(err)
		}
		got = append(got, data...)
	}
	closeAndAwait(t, ws, websocket.CloseNormalClosure)
	if len(got) == 0 || !bytes.Equal(got, pattern(int64(len(got)))) {
		t.Errorf("%d bytes that are not the pattern", len(got))
	}
	r := awaitTunnelRecords(t, tunnelsPath, 1)[0]
	if r.ToService != int64(len(sent)) || r.ServiceReceived == nil || *r.ServiceReceived != r.ToService ||
		r.ServiceSha256 != sha(sent) || r.Ended != "client-close" || r.ToClient < int64(len(got)) {
		t.Errorf("record %+v", r)
	}
}

// ping-flood sends its pings before anything else, and relays as ever afterwards.
func TestPingFloodComesFirst(t *testing.T) {
	const size = 10000 // 78 pings of 125 bytes, and one of 92
	state := &State{Token: token, Apps: []App{{Name: "a", GUID: "g", Space: "s", TunnelFault: "ping-flood:10000"}}}
	p, tunnelsPath, _ := startTunnels(t, state)
	ws := mustDial(t, p, view(t, p, "a").AgentRoute, "echo")
	var pings []string
	ws.SetPingHandler(func(data string) error {
		pings = append(pings, data)
		return ws.WriteControl(websocket.PongMessage, []byte(data), time.Now().Add(time.Second))
	})
	ws.WriteMessage(websocket.BinaryMessage, []byte("after"))
	if _, data, err := ws.ReadMessage(); err != nil || string(data) != "after" {
		t.Fatalf("echo %q, %v", data, err)
	}
	closeAndAwait(t, ws, websocket.CloseNormalClosure)
	if len(pings) != 79 || len(pings[78]) != 92 || !strings.HasPrefix(pings[78], "78.") {
		t.Errorf("%d pings, the last %q", len(pings), pings[len(pings)-1])
	}
	r := awaitTunnelRecords(t, tunnelsPath, 1)[0]
	if r.PingFlood != size || r.Messages.Pong != 79 || r.ToService != 5 || r.Ended != "client-close" {
		t.Errorf("record %+v", r)
	}
}

// The answers that come instead of the upgrade, and which of them leave a record.
func TestTunnelRefusals(t *testing.T) {
	state := tunnelState()
	state.Apps = append(state.Apps, App{Name: "off", GUID: "g-3", Space: "s", State: "STOPPED"},
		App{Name: "refusing", GUID: "g-4", Space: "s", TunnelFault: "refuse"})
	p, tunnelsPath, statsPath := startTunnels(t, state)
	plain, off, refusing := view(t, p, "plain").AgentRoute, view(t, p, "off").AgentRoute, view(t, p, "refusing").AgentRoute
	cases := []struct {
		name, route, id, auth string
		status                int
		body                  string
	}{
		{"no token", plain, "echo", "", 401, `{"error":"Invalid Auth Token"}`},
		{"wrong token", plain, "echo", "Bearer t0k3n", 401, `{"error":"Invalid Auth Token"}`},
		{"unknown id", plain, "telnet", token, 404, `{"error":"unknown tunnel telnet"}`},
		{"id with a slash", plain, "echo/x", token, 404, `{"error":"unknown tunnel echo/x"}`},
		{"no id", plain, "", token, 404, `{"error":"unknown tunnel "}`},
		{"bad size", plain, "source?bytes=-1", token, 400, `{"error":"bytes \"-1\" is not a number of bytes"}`},
		{"stopped app", off, "echo", token, 404,
			"404 Not Found: Requested route ('" + off + "') has no available endpoints."},
		{"refused", refusing, "echo", token, 403, `{"error":"tunnel refused"}`},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			ws, res, err := dialTunnel(p, c.route, c.id, c.auth)
			if err == nil {
				ws.Close()
				t.Errorf("%s: upgraded", c.name)
				return
			}
			if err != websocket.ErrBadHandshake || res == nil {
				t.Errorf("%s: %v", c.name, err)
				return
			}
			body, _ := io.ReadAll(res.Body)
			res.Body.Close()
			if res.StatusCode != c.status || strings.TrimSpace(string(body)) != c.body {
				t.Errorf("%s: %d %s, want %d %s", c.name, res.StatusCode, body, c.status, c.body)
			}
		})
	}
	// A plain GET is no upgrade: gorilla's refusal, recorded.
	if got := do(t, http.DefaultClient, "GET", "http://"+plain+tunnelPrefix+"sink", token, ""); got.status != 400 {
		t.Errorf("GET without upgrade: %v", got)
	}

	records := awaitTunnelRecords(t, tunnelsPath, 2)
	if r := records[0]; r.App != "g-4" || r.Status != 403 || r.Ended != "refused" || r.Fault != "refuse" {
		t.Errorf("refusal's record: %+v", r)
	}
	if r := records[1]; r.App != "g-1" || r.Status != 400 || r.Ended != "handshake-failed" || r.Error == "" ||
		r.ServiceReceived == nil || *r.ServiceReceived != 0 {
		t.Errorf("failed handshake's record: %+v", r)
	}
	var stats Stats
	readJSON(t, statsPath, &stats)
	if stats.TunnelsTotal != 0 || stats.TunnelsMaxOpen != 0 {
		t.Errorf("stats count refused tunnels: %+v", stats)
	}
}

// Each fault as the client sees it, and as the record tells it.
func TestTunnelFaults(t *testing.T) {
	faults := []struct {
		fault, id string
		after     int64
		check     func(err error) bool
		ended     string
	}{
		{"close-after:1000", "source?bytes=100000", 1000,
			func(err error) bool { return closeCode(err) == websocket.CloseAbnormalClosure }, "fault:close"},
		{"close-after:70000", "source?bytes=100000", 70000,
			func(err error) bool { return closeCode(err) == websocket.CloseAbnormalClosure }, "fault:close"},
		{"reset-after:50000", "source?bytes=100000", 50000,
			func(err error) bool { return errors.Is(err, syscall.ECONNRESET) }, "fault:reset"},
		{"reset-after:0", "source", 0,
			func(err error) bool { return errors.Is(err, syscall.ECONNRESET) }, "fault:reset"},
		{"close-frame-after:3000", "source?bytes=100000", 3000,
			func(err error) bool { return closeCode(err) == websocket.CloseNormalClosure }, "fault:close-frame"},
		{"close-frame-after:0:1001", "sink", 0,
			func(err error) bool { return closeCode(err) == websocket.CloseGoingAway }, "fault:close-frame"},
		{"close-after:5", "echo", 5,
			func(err error) bool { return closeCode(err) == websocket.CloseAbnormalClosure }, "fault:close"},
	}
	state := &State{Token: token}
	for i, f := range faults {
		state.Apps = append(state.Apps, App{Name: f.fault, GUID: f.fault, Space: "s", TunnelFault: f.fault,
			AgentTLS: i%2 == 1})
	}
	state.Apps = append(state.Apps, App{Name: "bad-accept", GUID: "bad-accept", Space: "s", TunnelFault: "bad-accept"})
	p, tunnelsPath, _ := startTunnels(t, state)

	for _, f := range faults {
		ws := mustDial(t, p, view(t, p, f.fault).AgentRoute, f.id)
		if strings.HasPrefix(f.id, "echo") {
			ws.WriteMessage(websocket.TextMessage, pattern(20))
		}
		data, err := readUntilError(t, ws)
		if !bytes.Equal(data, pattern(f.after)) || !f.check(err) {
			t.Errorf("%s: %d bytes (want %d), then %v", f.fault, len(data), f.after, err)
		}
		if closeCode(err) >= 1000 && closeCode(err) != websocket.CloseAbnormalClosure {
			ws.WriteMessage(websocket.CloseMessage, websocket.FormatCloseMessage(closeCode(err), ""))
		}
	}

	ws, res, err := dialTunnel(p, view(t, p, "bad-accept").AgentRoute, "echo", token)
	if err == nil {
		ws.Close()
	}
	if err == nil || err.Error() != "websocket: bad handshake" || res == nil || res.StatusCode != 101 {
		t.Errorf("bad accept: %v %v", res, err)
	}

	records := awaitTunnelRecords(t, tunnelsPath, len(faults)+1)
	byApp := map[string]TunnelRecord{}
	for _, r := range records {
		byApp[r.App] = r
	}
	for _, f := range faults {
		r := byApp[f.fault]
		if r.Fault != f.fault || r.Ended != f.ended || r.ToClient != f.after || r.Status != 101 {
			t.Errorf("%s: record %+v", f.fault, r)
		}
	}
	if r := byApp["bad-accept"]; r.Ended != "bad-accept" || r.Status != 101 || r.ToService != 0 {
		t.Errorf("bad accept: record %+v", r)
	}
}

// Many tunnels open at once, each with its own data: nothing mixes, and the stats hold
// the most that were open together.
func TestManyTunnelsAtOnce(t *testing.T) {
	const n = 200
	p, tunnelsPath, statsPath := startTunnels(t, tunnelState())
	route := view(t, p, "plain").AgentRoute
	conns := make([]*websocket.Conn, n)
	for i := range conns {
		conns[i] = mustDial(t, p, route, "echo")
	}
	if stats := awaitStats(t, statsPath, func(s Stats) bool { return s.TunnelsOpen == n }); stats.TunnelsOpen != n {
		t.Errorf("open tunnels with all dialled: %+v", stats)
	}

	sums := make([]string, n)
	var wg sync.WaitGroup
	for i, ws := range conns {
		i, ws := i, ws
		data := randomBytes(t, 10000+i)
		sums[i] = sha(data)
		wg.Add(1)
		go func() {
			defer wg.Done()
			// The echo can come back before the last write returns: the close waits for the
			// writer, since a connection takes one writer at a time.
			written := make(chan struct{})
			defer func() { <-written }()
			go func() {
				defer close(written)
				for off := 0; off < len(data); off += 4096 {
					end := off + 4096
					if end > len(data) {
						end = len(data)
					}
					ws.WriteMessage(websocket.BinaryMessage, data[off:end])
				}
			}()
			var got []byte
			ws.SetReadDeadline(time.Now().Add(30 * time.Second))
			for len(got) < len(data) {
				_, m, err := ws.ReadMessage()
				if err != nil {
					t.Errorf("tunnel %d: %v", i, err)
					return
				}
				got = append(got, m...)
			}
			if !bytes.Equal(got, data) {
				t.Errorf("tunnel %d: its echo differs", i)
			}
			<-written
			ws.WriteMessage(websocket.CloseMessage, websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""))
		}()
	}
	wg.Wait()

	records := awaitTunnelRecords(t, tunnelsPath, n)
	seen := map[string]bool{}
	for _, r := range records {
		if r.Ended != "client-close" || r.ToClient != r.ToService || r.ServiceSha256 != r.ToServiceSha256 {
			t.Errorf("record %+v", r)
		}
		seen[r.ToServiceSha256] = true
	}
	for i, s := range sums {
		if !seen[s] {
			t.Errorf("tunnel %d: no record of its bytes", i)
		}
	}
	if stats := awaitStats(t, statsPath, func(s Stats) bool { return s.TunnelsOpen == 0 }); stats.TunnelsOpen != 0 ||
		stats.TunnelsMaxOpen != n || stats.TunnelsTotal != n {
		t.Errorf("stats: %+v", stats)
	}
}

// Closing the platform ends open tunnels and records them.
func TestCloseEndsOpenTunnels(t *testing.T) {
	p, tunnelsPath, _ := startTunnels(t, tunnelState())
	ws := mustDial(t, p, view(t, p, "tls").AgentRoute, "echo")
	ws.WriteMessage(websocket.BinaryMessage, []byte("hello"))
	if _, m, err := ws.ReadMessage(); err != nil || string(m) != "hello" {
		t.Fatalf("echo: %q %v", m, err)
	}
	p.Close()
	if _, err := readUntilError(t, ws); err == nil {
		t.Errorf("the tunnel outlives the platform")
	}
	r := awaitTunnelRecords(t, tunnelsPath, 1)[0]
	if r.Ended != "platform-closed" || r.ToService != 5 || r.ToClient != 5 {
		t.Errorf("record %+v", r)
	}
}

func TestTunnelFaultsInTheState(t *testing.T) {
	cases := map[string]bool{
		"": true, "refuse": true, "bad-accept": true, "close-after:0": true, "reset-after:12": true,
		"close-frame-after:3": true, "close-frame-after:3:1001": true, "close-frame-after:3:4999": true,
		"close-after": false, "close-after:": false, "close-after:-1": false, "close-after:1:1000": false,
		"reset-after:x": false, "close-frame-after:3:1006": false, "close-frame-after:3:2000": false,
		"explode-after:3": false, "Refuse": false,
		"ping-flood:0": true, "ping-flood:1048576": true, "ping-flood": false, "ping-flood:-1": false,
		"ping-flood:1:2": false, "ping-flood-after:3": false,
	}
	for fault, valid := range cases {
		t.Run(fault, func(t *testing.T) {
			state := &State{Token: token, Apps: []App{{Name: "a", GUID: "g", TunnelFault: fault}}}
			if err := state.normalize(); (err == nil) != valid {
				t.Errorf("%q: %v", fault, err)
			}
		})
	}
}
