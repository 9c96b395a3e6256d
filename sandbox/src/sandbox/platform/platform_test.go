package platform

import (
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"io"
	"log"
	"net/http"
	"os"
	"path/filepath"
	"reflect"
	"strings"
	"testing"

	"sandbox/jsonl"
)

const token = "bearer t0k3n"

func testState() *State {
	noAgent := false
	return &State{
		Token: token,
		Apps: []App{
			{Name: "myapp", GUID: "g-1", Space: "s-1", Mode: "dev",
				Routes: []Route{{Host: "myapp", Domain: "apps.example.com"}, {Host: "alt", Domain: "d.e"}}},
			{Name: "my app", GUID: "g-2", Space: "s-1", State: "STOPPED", Agent: &noAgent},
			{Name: "myapp", GUID: "g-3", Space: "s-2"},
			{Name: "plain", GUID: "g-4", Space: "s-1"},
		},
	}
}

// started is a platform running for a test, with the paths of its records.
type started struct {
	*Platform
	recordPath, uploadsPath, tunnelsPath, statsPath string
}

// startRecorded runs a platform for the test that writes every record (requests, uploads,
// tunnels) and its stats into the test's own directory; the platform, then its records,
// close when the test ends.
func startRecorded(t *testing.T, state *State) started {
	t.Helper()
	dir := t.TempDir()
	s := started{
		recordPath:  filepath.Join(dir, "record.jsonl"),
		uploadsPath: filepath.Join(dir, "uploads.jsonl"),
		tunnelsPath: filepath.Join(dir, "tunnels.jsonl"),
		statsPath:   filepath.Join(dir, "stats.json"),
	}
	recorder, err := jsonl.OpenRecorder[RecordedRequest](s.recordPath)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { recorder.Close() })
	uploads, err := jsonl.OpenRecorder[UploadRecord](s.uploadsPath)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { uploads.Close() })
	tunnels, err := jsonl.OpenRecorder[TunnelRecord](s.tunnelsPath)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { tunnels.Close() })
	if s.Platform, err = Listen(Options{State: state, Recorder: recorder, Uploads: uploads,
		Tunnels: tunnels, StatsPath: s.statsPath, ErrorLog: log.New(io.Discard, "", 0)}); err != nil {
		t.Fatal(err)
	}
	s.Serve()
	t.Cleanup(func() { s.Close() })
	return s
}

// start runs a platform for the test and returns it with the record and stats paths.
func start(t *testing.T, state *State) (*Platform, string, string) {
	t.Helper()
	s := startRecorded(t, state)
	return s.Platform, s.recordPath, s.statsPath
}

type reply struct {
	status int
	body   string
}

func get(t *testing.T, client *http.Client, url, auth string) (reply, error) {
	t.Helper()
	req, err := http.NewRequest(http.MethodGet, url, nil)
	if err != nil {
		t.Fatal(err)
	}
	if auth != "" {
		req.Header.Set("Authorization", auth)
	}
	res, err := client.Do(req)
	if err != nil {
		return reply{}, err
	}
	defer res.Body.Close()
	body, err := io.ReadAll(res.Body)
	return reply{res.StatusCode, string(body)}, err
}

func TestCloudControllerAnswers(t *testing.T) {
	p, _, _ := start(t, testState())
	cases := []struct {
		name, path, auth string
		want             reply
	}{
		{"app by name", "/v2/spaces/s-1/apps?q=name%3Amyapp&inline-relations-depth=1", token, reply{200,
			`{"total_results":1,"total_pages":1,"prev_url":null,"next_url":null,"resources":[` +
				`{"metadata":{"guid":"g-1","url":"/v2/apps/g-1"},"entity":{"name":"myapp","space_guid":"s-1","state":"STARTED","instances":1}}]}` + "\n"}},
		{"blank sent as plus", "/v2/spaces/s-1/apps?q=name%3Amy+app", token, reply{200,
			`{"total_results":1,"total_pages":1,"prev_url":null,"next_url":null,"resources":[` +
				`{"metadata":{"guid":"g-2","url":"/v2/apps/g-2"},"entity":{"name":"my app","space_guid":"s-1","state":"STOPPED","instances":1}}]}` + "\n"}},
		{"no such app in the space", "/v2/spaces/s-9/apps?q=name%3Amyapp", token, reply{200,
			`{"total_results":0,"total_pages":1,"prev_url":null,"next_url":null,"resources":[]}` + "\n"}},
		{"summary", "/v2/apps/g-1/summary", token, reply{200,
			`{"guid":"g-1","name":"myapp","space_guid":"s-1","routes":[` +
				`{"guid":"g-1-route-0","host":"myapp","domain":{"guid":"g-1-domain-0","name":"apps.example.com"}},` +
				`{"guid":"g-1-route-1","host":"alt","domain":{"guid":"g-1-domain-1","name":"d.e"}}],` +
				`"running_instances":1,"instances":1,"state":"STARTED","services":[]}` + "\n"}},
		{"summary of a stopped app without routes", "/v2/apps/g-2/summary", token, reply{200,
			`{"guid":"g-2","name":"my app","space_guid":"s-1","routes":[],"running_instances":0,"instances":1,"state":"STOPPED","services":[]}` + "\n"}},
		{"unknown app", "/v2/apps/nope/summary", token, reply{404,
			`{"code":100004,"description":"The app could not be found: nope","error_code":"CF-AppNotFound"}` + "\n"}},
		{"marker in dev mode", "/v2/apps/g-1/instances/0/files/app/.app-management/bin/proxy.pid", token,
			reply{200, "4242\n"}},
		{"marker in normal mode", "/v2/apps/g-4/instances/0/files/app/.app-management/bin/proxy.pid", token,
			reply{404, `{"code":10010,"description":"File not found: app/.app-management/bin/proxy.pid","error_code":"CF-ResourceNotFound"}` + "\n"}},
		{"another file", "/v2/apps/g-1/instances/0/files/app/other", token, reply{404,
			`{"code":10010,"description":"File not found: app/other","error_code":"CF-ResourceNotFound"}` + "\n"}},
		{"instance that does not run", "/v2/apps/g-1/instances/1/files/app/.app-management/bin/proxy.pid", token,
			reply{400, `{"code":220001,"description":"Instances error: instance 1 of app g-1 is not running","error_code":"CF-InstancesError"}` + "\n"}},
		{"stopped app", "/v2/apps/g-2/instances/0/files/app/.app-management/bin/proxy.pid", token,
			reply{400, `{"code":220001,"description":"Instances error: instance 0 of app g-2 is not running","error_code":"CF-InstancesError"}` + "\n"}},
		{"no token", "/v2/apps/g-1/summary", "", reply{401,
			`{"code":1000,"description":"Invalid Auth Token","error_code":"CF-InvalidAuthToken"}` + "\n"}},
		{"token with another scheme word", "/v2/apps/g-1/summary", "Bearer t0k3n", reply{401,
			`{"code":1000,"description":"Invalid Auth Token","error_code":"CF-InvalidAuthToken"}` + "\n"}},
		{"unknown request", "/v2/info", token, reply{404,
			`{"code":10000,"description":"Unknown request","error_code":"CF-NotFound"}` + "\n"}},
		{"unsupported filter", "/v2/spaces/s-1/apps?q=guid%3Ag-1", token, reply{400,
			`{"code":1005,"description":"The query parameter is invalid: q","error_code":"CF-BadQueryParameter"}` + "\n"}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			got, err := get(t, http.DefaultClient, p.PlainURL()+c.path, c.auth)
			if err != nil || got != c.want {
				t.Errorf("%s: got %v %v, want %v", c.name, got, err, c.want)
			}
		})
	}
}

func TestScriptedAnswersComeFirstAndRunOut(t *testing.T) {
	state := testState()
	state.Script = []ScriptedAnswer{
		{Method: "GET", Path: "/v2/apps/g-1/summary", Status: 502, Body: "bad gateway",
			Headers: map[string]string{"Content-Type": "text/plain"}, Times: 2},
		{Method: "POST", Path: "/v2/apps/g-4/summary", Status: 500},
		{Path: "/v2/anything", Body: `{"x":1}`},
	}
	p, _, _ := start(t, state)
	want := []struct {
		path, auth string
		status     int
	}{
		{"/v2/apps/g-1/summary", "", 502}, // before the token check
		{"/v2/apps/g-1/summary", token, 502},
		{"/v2/apps/g-1/summary", token, 200}, // spent after two answers
		{"/v2/apps/g-4/summary", token, 200}, // another method
		{"/v2/anything", "", 200},            // any method, default status, every time
		{"/v2/anything", "", 200},
	}
	for i, w := range want {
		got, err := get(t, http.DefaultClient, p.PlainURL()+w.path, w.auth)
		if err != nil || got.status != w.status {
			t.Errorf("request %d %s: got %v %v, want status %d", i, w.path, got, err, w.status)
		}
	}
}

func TestCutAnswerBreaksTheReply(t *testing.T) {
	state := testState()
	cut := 5
	state.Script = []ScriptedAnswer{{Path: "/v2/apps/g-1/summary", Body: `{"guid":"g-1"}`, CutAfter: &cut}}
	p, _, _ := start(t, state)
	got, err := get(t, http.DefaultClient, p.PlainURL()+"/v2/apps/g-1/summary", token)
	if !errors.Is(err, io.ErrUnexpectedEOF) || got.body != `{"gui` {
		t.Errorf("got %q, %v; want the first 5 bytes and an unexpected end", got.body, err)
	}
}

func readJSON(t *testing.T, path string, v any) {
	t.Helper()
	data, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	if err := json.Unmarshal(data, v); err != nil {
		t.Fatalf("%s: %v", path, err)
	}
}

func TestHTTPSWithTheAuthorityAndConnectionCounts(t *testing.T) {
	p, recordPath, statsPath := start(t, testState())
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(p.CACertPEM()) {
		t.Fatal("the CA certificate does not parse")
	}
	trusting := &http.Client{Transport: &http.Transport{TLSClientConfig: &tls.Config{RootCAs: roots}}}
	defer trusting.CloseIdleConnections()

	// Two requests over one kept-alive connection count as one connection.
	for i := 0; i < 2; i++ {
		if got, err := get(t, trusting, p.SecureURL()+"/v2/apps/g-1/summary", token); err != nil || got.status != 200 {
			t.Fatalf("trusted request %d: %v %v", i, got, err)
		}
	}
	// The certificate also names 127.0.0.1.
	ip := strings.Replace(p.SecureURL(), "localhost", "127.0.0.1", 1)
	if got, err := get(t, trusting, ip+"/v2/apps/g-1/summary", token); err != nil || got.status != 200 {
		t.Fatalf("request to 127.0.0.1: %v %v", got, err)
	}
	// A client that does not trust the authority never reaches the handlers.
	untrusting := &http.Client{Transport: &http.Transport{}}
	if _, err := get(t, untrusting, p.SecureURL()+"/v2/apps/g-1/summary", token); err == nil {
		t.Error("a client without the CA got through")
	}

	var stats Stats
	readJSON(t, statsPath, &stats)
	want := map[string]int{PlainListener: 0, SecureListener: 3, AgentListener: 0, ControlListener: 0}
	if !reflect.DeepEqual(stats.Connections, want) || !reflect.DeepEqual(p.Stats().Connections, want) {
		t.Errorf("connections: file %v, Stats %v; want %v", stats.Connections, p.Stats().Connections, want)
	}
	data, _ := os.ReadFile(recordPath)
	if n := strings.Count(string(data), "\n"); n != 3 {
		t.Errorf("recorded %d requests, want 3 (the untrusting client's must not count):\n%s", n, data)
	}
}

// A TLS fault gives the HTTPS port and the agents over HTTPS a certificate that a client
// trusting the platform's authority refuses, each for its own reason.
func TestTLSFaultsMakeTheCertificateUntrustworthy(t *testing.T) {
	cases := []struct {
		fault string
		is    func(error) bool
	}{
		{"wrong-name", func(err error) bool { var e x509.HostnameError; return errors.As(err, &e) }},
		{"expired", func(err error) bool {
			var e x509.CertificateInvalidError
			return errors.As(err, &e) && e.Reason == x509.Expired
		}},
		{"unknown-ca", func(err error) bool { var e x509.UnknownAuthorityError; return errors.As(err, &e) }},
	}
	for _, c := range cases {
		t.Run(c.fault, func(t *testing.T) {
			state := testState()
			state.TLSFault = c.fault
			state.Apps[0].AgentTLS = true
			p, recordPath, _ := start(t, state)
			roots := x509.NewCertPool()
			roots.AppendCertsFromPEM(p.CACertPEM())
			client := &http.Client{Transport: &http.Transport{TLSClientConfig: &tls.Config{RootCAs: roots}}}
			for _, url := range []string{p.SecureURL() + "/v2/apps/g-1/summary",
				"https://" + view(t, p, "myapp").AgentRoute + "/VKOAGENT/v1/management/runtime/health"} {
				if _, err := get(t, client, url, token); !c.is(err) {
					t.Errorf("%s: %s: got %v", c.fault, url, err)
				}
			}
			if data, _ := os.ReadFile(recordPath); len(data) != 0 {
				t.Errorf("%s: recorded %s", c.fault, data)
			}
		})
	}
}

func TestRecordHoldsEachRequestAsReceived(t *testing.T) {
	p, recordPath, _ := start(t, testState())
	req, _ := http.NewRequest(http.MethodPut, p.PlainURL()+"/v2/spaces/s-1/apps?q=name%3Amy+app&x=1",
		strings.NewReader(`{"a":"<b>"}`))
	req.Header.Set("Authorization", token)
	req.Header.Set("accept", "text/html")
	res, err := http.DefaultClient.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	io.Copy(io.Discard, res.Body) // read whole, so that the connection is used again
	res.Body.Close()
	binary, _ := http.NewRequest(http.MethodPost, p.PlainURL()+"/x", strings.NewReader("\xff\x00"))
	if res, err = http.DefaultClient.Do(binary); err != nil {
		t.Fatal(err)
	}
	io.Copy(io.Discard, res.Body)
	res.Body.Close()
	// The control interface is not recorded.
	if got, err := get(t, http.DefaultClient, p.PlainURL()+"/_sandbox/stats", ""); err != nil ||
		got.body != `{"connections":{"agent":0,"control":0,"http":1,"https":0},`+
			`"agentConnections":{"g-1":0,"g-3":0,"g-4":0},"tunnelsOpen":0,"tunnelsMaxOpen":0,"tunnelsTotal":0}`+"\n" {
		t.Errorf("stats: %v %v", got, err)
	}

	data, err := os.ReadFile(recordPath)
	if err != nil {
		t.Fatal(err)
	}
	lines := strings.Split(strings.TrimSuffix(string(data), "\n"), "\n")
	if len(lines) != 2 {
		t.Fatalf("record:\n%s", data)
	}
	var first, second RecordedRequest
	json.Unmarshal([]byte(lines[0]), &first)
	json.Unmarshal([]byte(lines[1]), &second)
	if first.Listener != "http" || first.App != "" || first.Method != "PUT" ||
		first.Path != "/v2/spaces/s-1/apps" || first.RawPath != "/v2/spaces/s-1/apps" ||
		first.Query != "q=name%3Amy+app&x=1" || first.Body != `{"a":"<b>"}` ||
		first.Host != strings.TrimPrefix(p.PlainURL(), "http://") ||
		!reflect.DeepEqual(first.Headers["Authorization"], []string{token}) ||
		!reflect.DeepEqual(first.Headers["Accept"], []string{"text/html"}) {
		t.Errorf("first request recorded as %s", lines[0])
	}
	if !strings.Contains(lines[0], `"body":"{\"a\":\"<b>\"}"`) {
		t.Errorf("texts are not kept as sent: %s", lines[0])
	}
	if second.Body != "" || second.BodyBase64 != "/wA=" {
		t.Errorf("binary body recorded as %s", lines[1])
	}
}

func TestLoadStateRefusesWhatItCannotServe(t *testing.T) {
	cases := map[string]string{
		`{"token":"t","aps":[]}`:                                      "aps",
		`{"apps":[{"name":"a"}]}`:                                     "no guid",
		`{"apps":[{"guid":"g"},{"guid":"g"}]}`:                        "twice",
		`{"apps":[{"guid":"g","mode":"Dev"}]}`:                        "mode",
		`{"apps":[{"guid":"g","state":"started"}]}`:                   "state",
		`{"script":[{"status":500}]}`:                                 "no path",
		`{"script":[{"path":"/x","times":1,"headers":{"A":1}}]}`:      "headers",
		`{"token":"t","apps":[{"guid":"g","routes":[{"hots":"x"}]}]}`: "hots",
		`{"apps":[{"guid":"g","runtime":"Running"}]}`:                 "runtime",
		`{"apps":[{"guid":"g","restartMillis":-1}]}`:                  "restartMillis",
		`{"apps":[{"guid":"g","agent":false,"agentTls":true}]}`:       "agentTls",
		`{"apps":[{"guid":"g","utilities":{"u":{"status":"x"}}}]}`:    "utilities",
		`{"apps":[{"guid":"g","files":{"a/../x":"1"}}]}`:              `files: remote path "a/../x" leaves the app's tree`,
		`{"apps":[{"guid":"g","files":{"/x":"1"}}]}`:                  "is absolute",
		`{"apps":[{"guid":"g","files":{"d/":"text"}}]}`:               `the directory "d/" has content`,
		`{"apps":[{"guid":"g","files":{"./":""}}]}`:                   "names the root",
		`{"apps":[{"guid":"g","files":{"a":1}}]}`:                     "files",
		`{"script":[{"path":"/x","fault":"stall"}]}`:                  `fault "stall" is none of`,
		`{"script":[{"path":"/x","fault":"body:-1"}]}`:                `fault "body:-1"`,
		`{"script":[{"path":"/x","fault":"reset"}]}`:                  `fault "reset"`,
		`{"script":[{"path":"/x","fault":"garbage","cutAfter":0}]}`:   "exclude each other",
		`{"tlsFault":"self-signed"}`:                                  `tlsFault "self-signed"`,
	}
	for content, want := range cases {
		t.Run(want, func(t *testing.T) {
			path := filepath.Join(t.TempDir(), "state.json")
			os.WriteFile(path, []byte(content), 0o644)
			if _, err := LoadState(path); err == nil || !strings.Contains(err.Error(), want) {
				t.Errorf("%s: got %v, want an error naming %q", content, err, want)
			}
		})
	}
	path := filepath.Join(t.TempDir(), "state.json")
	os.WriteFile(path, []byte(`{"token":"t","apps":[{"name":"a","guid":"g"}],"script":[{"path":"/x"}]}`), 0o644)
	s, err := LoadState(path)
	if err != nil || s.Apps[0].State != "STARTED" || s.Apps[0].Mode != "normal" ||
		s.Apps[0].Instances != 1 || s.Script[0].Status != 200 || s.Apps[0].Runtime != "running" ||
		!s.Apps[0].HasAgent() || *s.Apps[0].RestartMillis != DefaultRestartMillis {
		t.Errorf("defaults: %+v %v", s, err)
	}
}
