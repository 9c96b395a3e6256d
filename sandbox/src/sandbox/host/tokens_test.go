package host

import (
	"net/http"
	"reflect"
	"strings"
	"testing"
	"time"

	"sandbox/platform"
)

func grants(t *testing.T, p *platform.Platform) []string {
	t.Helper()
	var list []platform.TokenGrant
	getJSON(t, p.PlainURL()+"/_sandbox/tokens", &list)
	var got []string
	for _, g := range list {
		got = append(got, g.GrantType+" "+http.StatusText(g.Status))
	}
	return got
}

// accepted tells whether the Cloud Controller takes token.
func accepted(t *testing.T, p *platform.Platform, token string) bool {
	t.Helper()
	req, _ := http.NewRequest(http.MethodGet, p.PlainURL()+"/v2/apps/g-1/summary", nil)
	req.Header.Set("Authorization", token)
	res, err := http.DefaultClient.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	res.Body.Close()
	return res.StatusCode == http.StatusOK
}

// oauth-token hands the token out as long as it has the margin left, and refreshes it
// then, writing both new tokens into the file; auth starts from a fresh pair.
func TestOAuthTokenRefreshesOnlyWithinTheMargin(t *testing.T) {
	p := startPlatform(t, &platform.State{TokenLifetimeMillis: 5000,
		Apps: []platform.App{{Name: "myapp", GUID: "g-1", Space: "s-1"}}})
	core := loggedIn(t, p)
	core.TokenMargin = time.Hour

	// The static token is no JWT: handed out as it is, whatever the margin.
	if o := run(core, "oauth-token"); !reflect.DeepEqual(o.output, []string{staticToken}) || !o.ok {
		t.Fatalf("static token: %+v", o)
	}
	o := run(core, "auth", "demo-user", "pw")
	if want := []string{"API endpoint: " + p.PlainURL(), "", "Authenticating...", "OK", "",
		"Use 'cf target' to view or set your target org and space."}; !reflect.DeepEqual(o.output, want) || !o.ok {
		t.Fatalf("auth: %+v", o)
	}
	first, err := LoadConfig()
	if err != nil || first.Space.GUID != "s-1" {
		t.Fatalf("after auth: %+v %v", first, err)
	}
	claims, isJWT := parseToken(first.AccessToken)
	if !isJWT || claims.UserName != "demo-user" || *claims.Exp != float64(claims.ExpMillis/1000) {
		t.Fatalf("the issued token %q: %+v", first.AccessToken, claims)
	}

	// About 5 s left: more than a margin of 2 s, the same token; less than 10 s, a new one.
	core.TokenMargin = 2 * time.Second
	if o := run(core, "oauth-token"); !reflect.DeepEqual(o.output, []string{first.AccessToken}) {
		t.Errorf("fresh token: %+v", o)
	}
	core.TokenMargin = 10 * time.Second
	o = run(core, "oauth-token")
	second := mustConfig(t)
	if !reflect.DeepEqual(o.output, []string{second.AccessToken}) || second.AccessToken == first.AccessToken ||
		second.RefreshToken == first.RefreshToken || second.Space.GUID != "s-1" {
		t.Errorf("refresh within the margin: %+v\nfile %+v", o, second)
	}
	if !accepted(t, p, second.AccessToken) {
		t.Error("the refreshed token is refused")
	}
	want := []string{"password OK", "refresh_token OK"}
	if got := grants(t, p); !reflect.DeepEqual(got, want) {
		t.Errorf("grants %q, want %q", got, want)
	}

	// An empty access token is refreshed too.
	if err := storeTokens("", second.RefreshToken); err != nil {
		t.Fatal(err)
	}
	if o := run(core, "oauth-token"); !o.ok || len(o.output) != 1 || !strings.HasPrefix(o.output[0], "bearer ey") {
		t.Errorf("empty access token: %+v", o)
	}
}

// A refresh that fails keeps both tokens; the UAA's refusal and its other errors have
// cf's texts.
func TestOAuthTokenRefreshFailures(t *testing.T) {
	cases := []struct {
		name, fault string
		stale       bool // the file's refresh token is not the platform's
		err         string
	}{
		{"refused", "refused", false, authExpired},
		{"server error", "server-error", false, "Server error, status code: 500, error code: server_error, message: Internal Server Error"},
		{"unknown refresh token", "", true, authExpired},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			p := startPlatform(t, &platform.State{TokenLifetimeMillis: 1000, RefreshFault: c.fault})
			core := loggedIn(t, p)
			core.TokenMargin = time.Hour // every token needs a refresh
			if o := run(core, "auth", "demo-user", "pw"); !o.ok {
				t.Fatalf("%s: auth %+v", c.name, o)
			}
			if c.stale {
				if err := storeTokens(mustConfig(t).AccessToken, "refresh-from-elsewhere"); err != nil {
					t.Fatal(err)
				}
			}
			before := mustConfig(t)
			o := run(core, "oauth-token")
			if o.err != c.err || o.ok || len(o.output) != 0 {
				t.Errorf("%s: %+v", c.name, o)
			}
			if after := mustConfig(t); after != before {
				t.Errorf("%s: the file changed: %+v", c.name, after)
			}
		})
	}
}

func mustConfig(t *testing.T) Config {
	t.Helper()
	c, err := LoadConfig()
	if err != nil {
		t.Fatal(err)
	}
	return c
}

func TestAuthFailures(t *testing.T) {
	p := startPlatform(t, &platform.State{})
	core := loggedIn(t, p)
	o := run(core, "auth", "demo-user", "wrong")
	if want := []string{"API endpoint: " + p.PlainURL(), "", "Authenticating..."}; !reflect.DeepEqual(o.output, want) ||
		o.err != "Credentials were rejected, please try again." {
		t.Errorf("wrong password: %+v", o)
	}
	if c := mustConfig(t); c.AccessToken != "" || c.RefreshToken != "" || c.Space.GUID != "s-1" {
		t.Errorf("after the rejection: %+v", c)
	}
	if o := run(core, "oauth-token"); o.err != "Not logged in. Use 'cf login' or 'cf login --sso' to log in." {
		t.Errorf("oauth-token without tokens: %+v", o)
	}
	core = loggedIn(t, p, func(c *Config) { c.Target = "" })
	t.Setenv("CF_COLOR", "false")
	if o := run(core, "auth", "demo-user", "pw"); o.err != "No API endpoint set. Use 'cf login' or 'cf api' to target an endpoint." || o.output != nil {
		t.Errorf("without an endpoint: %+v", o)
	}
	if o := run(core, "auth", "demo-user"); o.err != "Incorrect Usage. Usage: cf auth USERNAME PASSWORD" {
		t.Errorf("one argument: %+v", o)
	}
	if got := grants(t, p); !reflect.DeepEqual(got, []string{"password Unauthorized"}) {
		t.Errorf("grants %q", got)
	}
}

func TestAPIAndConfigWriteTheFile(t *testing.T) {
	p := startPlatform(t, &platform.State{})
	core := loggedIn(t, p)
	same := p.PlainURL()
	o := run(core, "api", same+"/", "--skip-ssl-validation")
	want := []string{"Setting API endpoint to " + same + "...",
		"Warning: Insecure http API endpoint detected: secure https API endpoints are recommended",
		"OK", "", "API endpoint:   " + same, "API version:    2.150.0",
		"user:           ", "org:            org", "space:          dev"}
	if !reflect.DeepEqual(o.output, want) || !o.ok {
		t.Errorf("api, same endpoint:\n%q\nwant\n%q", o.output, want)
	}
	if c := mustConfig(t); !c.SSLDisabled || c.AccessToken != staticToken || c.Space.GUID != "s-1" {
		t.Errorf("the same endpoint keeps the session: %+v", c)
	}
	o = run(core, "api", "api.example.com")
	want = []string{"Setting API endpoint to https://api.example.com...", "OK", "",
		"API endpoint:   https://api.example.com", "API version:    2.150.0", "",
		"Not logged in. Use 'cf login' or 'cf login --sso' to log in."}
	if !reflect.DeepEqual(o.output, want) {
		t.Errorf("api, another endpoint:\n%q\nwant\n%q", o.output, want)
	}
	members := readConfig(t)
	if members["Target"] != "https://api.example.com" || members["SSLDisabled"] != false ||
		members["AccessToken"] != "" || members["RefreshToken"] != "" ||
		!reflect.DeepEqual(members["SpaceFields"], map[string]any{"GUID": "", "Name": "", "AllowSSH": false}) {
		t.Errorf("another endpoint ends the session: %v", members)
	}
	if o := run(core, "api"); !reflect.DeepEqual(o.output, []string{"API endpoint:   https://api.example.com", "API version:    2.150.0"}) {
		t.Errorf("api without a URL: %+v", o)
	}

	for _, value := range []string{"false", "true"} {
		if o := run(core, "config", "--color", value); !o.ok || o.err != "" {
			t.Errorf("config --color %s: %+v", value, o)
		}
		if c := mustConfig(t); c.ColorEnabled != value {
			t.Errorf("config --color %s: ColorEnabled %q", value, c.ColorEnabled)
		}
	}
	for _, args := range [][]string{{"config"}, {"config", "--color", "yes"}, {"config", "--trace", "x"}, {"api", "a", "b"}} {
		if o := run(core, args...); o.ok || o.err == "" {
			t.Errorf("%q: %+v", args, o)
		}
	}
}
