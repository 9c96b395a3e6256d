package platform

import (
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"net/http"
	"strings"
	"time"
)

// The tokens that the platform issues, besides State.Token, which never expires. A UAA
// stand-in on the control interface hands them out:
//
//	POST /_sandbox/uaa/oauth/token   (application/x-www-form-urlencoded, as cf sends it)
//	    grant_type=password&username=<user>&password=<password>
//	    grant_type=refresh_token&refresh_token=<refresh token>
//
// and answers as a UAA does:
//
//	200 {"access_token": "<jwt>", "token_type": "bearer", "refresh_token": "<opaque>",
//	     "expires_in": <seconds>, "scope": "cloud_controller.read cloud_controller.write openid",
//	     "jti": "<id>"}
//	401 {"error": "unauthorized", "error_description": "Bad credentials"}       (password)
//	401 {"error": "invalid_token", "error_description": "..."}                 (refresh)
//	500 {"error": "server_error", "error_description": "Internal Server Error"} (refreshFault)
//	400 {"error": "unsupported_grant_type", ...} or {"error": "invalid_request", ...}
//
// The access token is a JWT: header, payload and signature in base64url without padding,
// signed with HS256 by a key made at start-up. The payload holds
//
//	{"jti", "sub", "user_id", "user_name", "client_id": "cf", "cid": "cf", "grant_type",
//	 "scope": [...], "iss", "iat": <unix seconds>, "exp": <unix seconds>,
//	 "expMillis": <unix milliseconds>, "generation": <n>}
//
// exp is the second in which the token expires, rounded down, so that a client that goes
// by it never holds a token for valid that the platform refuses; expMillis is the moment
// itself, which the platform goes by, so that a test can use lifetimes under a second.
// generation counts the tokens issued, from 1. The Cloud Controller and the agents accept
// an issued token until expMillis and afterwards answer it as they answer a wrong token
// (401, "Invalid Auth Token").
//
// Each refresh token serves one refresh: the refresh hands out a new one, and the old one
// is refused from then on. GET /_sandbox/tokens lists the grants served (TokenGrant).

// DefaultTokenLifetimeMillis is the lifetime of an issued access token when the state
// gives none.
const DefaultTokenLifetimeMillis = 600000

// The refresh faults of the state (State.RefreshFault).
const (
	refreshRefused     = "refused"
	refreshServerError = "server-error"
)

// tokenScope is what every issued token may do.
var tokenScope = []string{"cloud_controller.read", "cloud_controller.write", "openid"}

// TokenGrant is one request to the UAA stand-in, as GET /_sandbox/tokens lists them in
// the order served.
type TokenGrant struct {
	GrantType string `json:"grantType"` // "password", "refresh_token" or what was sent
	User      string `json:"user"`      // the user the tokens are for; "" when unknown
	Status    int    `json:"status"`    // the status answered
	// Generation and ExpiresAtMillis describe the access token issued; 0 when none was.
	Generation      int   `json:"generation,omitempty"`
	ExpiresAtMillis int64 `json:"expiresAtMillis,omitempty"`
}

// tokenIssuer signs and checks the access tokens and keeps the refresh tokens.
type tokenIssuer struct {
	key        []byte
	generation int
	refresh    map[string]string // refresh token → user
	grants     []TokenGrant
}

func newTokenIssuer() (*tokenIssuer, error) {
	key := make([]byte, 32)
	if _, err := rand.Read(key); err != nil {
		return nil, err
	}
	return &tokenIssuer{key: key, refresh: map[string]string{}, grants: []TokenGrant{}}, nil
}

// tokenClaims is the payload of an issued access token.
type tokenClaims struct {
	JTI        string   `json:"jti"`
	Sub        string   `json:"sub"`
	UserID     string   `json:"user_id"`
	UserName   string   `json:"user_name"`
	ClientID   string   `json:"client_id"`
	CID        string   `json:"cid"`
	GrantType  string   `json:"grant_type"`
	Scope      []string `json:"scope"`
	Issuer     string   `json:"iss"`
	IssuedAt   int64    `json:"iat"`
	Expires    int64    `json:"exp"`
	ExpMillis  int64    `json:"expMillis"`
	Generation int      `json:"generation"`
}

var jwtHeader = base64.RawURLEncoding.EncodeToString([]byte(`{"alg":"HS256","typ":"JWT"}`))

// issue makes an access token for user, valid for lifetime from now, and a refresh token.
func (t *tokenIssuer) issue(user, grantType, issuer string, now time.Time, lifetime time.Duration) (access, refresh string, claims tokenClaims) {
	t.generation++
	expires := now.Add(lifetime)
	claims = tokenClaims{JTI: fmt.Sprintf("jti-%d", t.generation), Sub: "user-guid-" + user,
		UserID: "user-guid-" + user, UserName: user, ClientID: "cf", CID: "cf", GrantType: grantType,
		Scope: tokenScope, Issuer: issuer, IssuedAt: now.Unix(), Expires: expires.Unix(),
		ExpMillis: expires.UnixMilli(), Generation: t.generation}
	payload, _ := json.Marshal(claims)
	signed := jwtHeader + "." + base64.RawURLEncoding.EncodeToString(payload)
	access = signed + "." + base64.RawURLEncoding.EncodeToString(t.sign(signed))
	refresh = fmt.Sprintf("refresh-%d-%s", t.generation, randomHex(8))
	t.refresh[refresh] = user
	return access, refresh, claims
}

func (t *tokenIssuer) sign(signed string) []byte {
	mac := hmac.New(sha256.New, t.key)
	mac.Write([]byte(signed))
	return mac.Sum(nil)
}

// accepts tells whether authorization ("bearer <jwt>") carries a token that t issued and
// that has not expired at now.
func (t *tokenIssuer) accepts(authorization string, now time.Time) bool {
	if !strings.HasPrefix(authorization, "bearer ") {
		return false
	}
	parts := strings.Split(strings.TrimPrefix(authorization, "bearer "), ".")
	if len(parts) != 3 {
		return false
	}
	signature, err := base64.RawURLEncoding.DecodeString(parts[2])
	if err != nil || !hmac.Equal(signature, t.sign(parts[0]+"."+parts[1])) {
		return false
	}
	payload, err := base64.RawURLEncoding.DecodeString(parts[1])
	var claims tokenClaims
	if err != nil || json.Unmarshal(payload, &claims) != nil {
		return false
	}
	return now.UnixMilli() < claims.ExpMillis
}

func randomHex(n int) string {
	b := make([]byte, n)
	rand.Read(b)
	return hex.EncodeToString(b)
}

// uaaError is the UAA's error body.
type uaaError struct {
	Error       string `json:"error"`
	Description string `json:"error_description"`
}

type uaaTokens struct {
	AccessToken  string `json:"access_token"`
	TokenType    string `json:"token_type"`
	RefreshToken string `json:"refresh_token"`
	ExpiresIn    int64  `json:"expires_in"`
	Scope        string `json:"scope"`
	JTI          string `json:"jti"`
}

// serveToken answers POST /_sandbox/uaa/oauth/token.
func (p *Platform) serveToken(w http.ResponseWriter, r *http.Request) {
	if err := r.ParseForm(); err != nil {
		writeJSON(w, http.StatusBadRequest, uaaError{"invalid_request", err.Error()})
		return
	}
	grant := TokenGrant{GrantType: r.PostForm.Get("grant_type")}
	p.mu.Lock()
	defer p.mu.Unlock()
	answer := func(status int, body any) {
		grant.Status = status
		p.tokens.grants = append(p.tokens.grants, grant)
		writeJSON(w, status, body)
	}
	switch grant.GrantType {
	case "password":
		grant.User = r.PostForm.Get("username")
		password, known := p.state.Users[grant.User]
		if !known || password != r.PostForm.Get("password") {
			answer(http.StatusUnauthorized, uaaError{"unauthorized", "Bad credentials"})
			return
		}
	case "refresh_token":
		refresh := r.PostForm.Get("refresh_token")
		user, known := p.tokens.refresh[refresh]
		grant.User = user
		switch {
		case p.state.RefreshFault == refreshServerError:
			answer(http.StatusInternalServerError, uaaError{"server_error", "Internal Server Error"})
			return
		case p.state.RefreshFault == refreshRefused:
			answer(http.StatusUnauthorized, uaaError{"invalid_token", "The refresh token has been revoked"})
			return
		case !known:
			answer(http.StatusUnauthorized, uaaError{"invalid_token", "Invalid refresh token: " + refresh})
			return
		}
		delete(p.tokens.refresh, refresh)
	case "":
		answer(http.StatusBadRequest, uaaError{"invalid_request", "Missing grant type"})
		return
	default:
		answer(http.StatusBadRequest, uaaError{"unsupported_grant_type", "Unsupported grant type: " + grant.GrantType})
		return
	}
	lifetime := time.Duration(p.state.TokenLifetimeMillis) * time.Millisecond
	access, refresh, claims := p.tokens.issue(grant.User, grant.GrantType,
		p.PlainURL()+controlPrefix+"uaa/oauth/token", time.Now(), lifetime)
	grant.Generation, grant.ExpiresAtMillis = claims.Generation, claims.ExpMillis
	answer(http.StatusOK, uaaTokens{AccessToken: access, TokenType: "bearer", RefreshToken: refresh,
		ExpiresIn: int64(lifetime / time.Second), Scope: strings.Join(tokenScope, " "), JTI: claims.JTI})
}
