package platform

import (
	"encoding/base64"
	"encoding/json"
	"fmt"
	"net/http"
	"net/url"
	"reflect"
	"strings"
	"testing"
	"time"
)

type granted struct {
	status int
	tokens uaaTokens
	err    uaaError
}

func grant(t *testing.T, p *Platform, form url.Values) granted {
	t.Helper()
	res, err := http.PostForm(p.PlainURL()+"/_sandbox/uaa/oauth/token", form)
	if err != nil {
		t.Fatal(err)
	}
	defer res.Body.Close()
	g := granted{status: res.StatusCode}
	if res.StatusCode == http.StatusOK {
		err = json.NewDecoder(res.Body).Decode(&g.tokens)
	} else {
		err = json.NewDecoder(res.Body).Decode(&g.err)
	}
	if err != nil {
		t.Fatal(err)
	}
	return g
}

func password(user, pw string) url.Values {
	return url.Values{"grant_type": {"password"}, "username": {user}, "password": {pw}}
}

func refreshWith(token string) url.Values {
	return url.Values{"grant_type": {"refresh_token"}, "refresh_token": {token}, "scope": {""}}
}

// The issued tokens are JWTs whose exp tells their end; the Cloud Controller and the agent
// take them until then and answer them afterwards as a wrong token; the static token stays.
func TestIssuedTokensExpire(t *testing.T) {
	state := agentState()
	state.Users = map[string]string{"demo-user": "pw"}
	state.TokenLifetimeMillis = 500
	p, _, _ := start(t, state)
	before := time.Now()
	g := grant(t, p, password("demo-user", "pw"))
	if g.status != 200 || g.tokens.TokenType != "bearer" || g.tokens.RefreshToken == "" {
		t.Fatalf("password grant: %+v", g)
	}
	parts := strings.Split(g.tokens.AccessToken, ".")
	if len(parts) != 3 {
		t.Fatalf("not a JWT: %q", g.tokens.AccessToken)
	}
	payload, err := base64.RawURLEncoding.DecodeString(parts[1])
	var claims map[string]any
	if err != nil || json.Unmarshal(payload, &claims) != nil {
		t.Fatalf("payload %q: %v", parts[1], err)
	}
	exp, expMillis := int64(claims["exp"].(float64)), int64(claims["expMillis"].(float64))
	end := before.Add(500 * time.Millisecond).UnixMilli()
	if claims["user_name"] != "demo-user" || exp != expMillis/1000 || expMillis < end || expMillis > end+200 {
		t.Errorf("claims %v, want the end near %d", claims, end)
	}

	access := "bearer " + g.tokens.AccessToken
	summary := p.PlainURL() + "/v2/apps/g-1/summary"
	health := "http://" + view(t, p, "dev").AgentRoute + "/VKOAGENT/v1/management/runtime/health"
	for _, u := range []string{summary, health} {
		if got := do(t, http.DefaultClient, "GET", u, access, ""); got.status != 200 {
			t.Errorf("%s with a fresh token: %v", u, got)
		}
	}
	time.Sleep(time.Until(time.UnixMilli(expMillis)) + 10*time.Millisecond)
	cases := []struct {
		url, auth string
		want      reply
	}{
		{summary, access, reply{401, `{"code":1000,"description":"Invalid Auth Token","error_code":"CF-InvalidAuthToken"}` + "\n"}},
		{health, access, reply{401, `{"error":"Invalid Auth Token"}` + "\n"}},
		{summary, token, reply{200, ""}},
		{summary, "bearer " + parts[0] + "." + parts[1] + ".c2lnbmVk", reply{401, ""}}, // not signed by the platform
		{summary, g.tokens.AccessToken, reply{401, ""}},                                // without "bearer"
	}
	for _, c := range cases {
		t.Run(fmt.Sprintf("%s with %.20q", c.url, c.auth), func(t *testing.T) {
			got := do(t, http.DefaultClient, "GET", c.url, c.auth, "")
			if got.status != c.want.status || (c.want.body != "" && got.body != c.want.body) {
				t.Errorf("%s with %.20q: %v, want %v", c.url, c.auth, got, c.want)
			}
		})
	}
}

// Each refresh token serves once; the grants are listed with their outcome.
func TestRefreshGrants(t *testing.T) {
	p, _, _ := start(t, &State{Token: token, Users: map[string]string{"demo-user": "pw"}})
	first := grant(t, p, password("demo-user", "pw"))
	second := grant(t, p, refreshWith(first.tokens.RefreshToken))
	if second.status != 200 || second.tokens.AccessToken == first.tokens.AccessToken ||
		second.tokens.RefreshToken == first.tokens.RefreshToken || second.tokens.ExpiresIn != DefaultTokenLifetimeMillis/1000 {
		t.Errorf("refresh: %+v", second)
	}
	cases := []struct {
		name string
		form url.Values
		want granted
	}{
		{"the used refresh token", refreshWith(first.tokens.RefreshToken),
			granted{status: 401, err: uaaError{"invalid_token", "Invalid refresh token: " + first.tokens.RefreshToken}}},
		{"a wrong password", password("demo-user", "x"), granted{status: 401, err: uaaError{"unauthorized", "Bad credentials"}}},
		{"an unknown user", password("nobody", "pw"), granted{status: 401, err: uaaError{"unauthorized", "Bad credentials"}}},
		{"another grant", url.Values{"grant_type": {"client_credentials"}},
			granted{status: 400, err: uaaError{"unsupported_grant_type", "Unsupported grant type: client_credentials"}}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			if got := grant(t, p, c.form); !reflect.DeepEqual(got, c.want) {
				t.Errorf("%s: %+v, want %+v", c.name, got, c.want)
			}
		})
	}
	var grants []TokenGrant
	json.Unmarshal([]byte(do(t, http.DefaultClient, "GET", p.PlainURL()+"/_sandbox/tokens", "", "").body), &grants)
	var got []string
	for _, g := range grants {
		got = append(got, g.GrantType+" "+g.User+" "+http.StatusText(g.Status))
		if (g.Status == 200) != (g.Generation > 0 && g.ExpiresAtMillis > 0) {
			t.Errorf("grant %+v", g)
		}
	}
	want := []string{"password demo-user OK", "refresh_token demo-user OK", "refresh_token  Unauthorized",
		"password demo-user Unauthorized", "password nobody Unauthorized", "client_credentials  Bad Request"}
	if !reflect.DeepEqual(got, want) {
		t.Errorf("grants:\n%s\nwant:\n%s", strings.Join(got, "\n"), strings.Join(want, "\n"))
	}
}

func TestRefreshFaults(t *testing.T) {
	cases := []struct {
		fault string
		want  granted
	}{
		{"refused", granted{status: 401, err: uaaError{"invalid_token", "The refresh token has been revoked"}}},
		{"server-error", granted{status: 500, err: uaaError{"server_error", "Internal Server Error"}}},
	}
	for _, c := range cases {
		t.Run(c.fault, func(t *testing.T) {
			p, _, _ := start(t, &State{Token: token, Users: map[string]string{"u": "pw"}, RefreshFault: c.fault})
			first := grant(t, p, password("u", "pw"))
			if first.status != 200 {
				t.Errorf("%s: the password grant fails too: %+v", c.fault, first)
			}
			if got := grant(t, p, refreshWith(first.tokens.RefreshToken)); !reflect.DeepEqual(got, c.want) {
				t.Errorf("%s: %+v, want %+v", c.fault, got, c.want)
			}
		})
	}
	for _, bad := range []*State{{RefreshFault: "sometimes"}, {TokenLifetimeMillis: -1}} {
		if err := bad.normalize(); err == nil {
			t.Errorf("%+v was taken", bad)
		}
	}
}
