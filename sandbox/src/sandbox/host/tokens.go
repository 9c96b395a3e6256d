package host

import (
	"encoding/base64"
	"encoding/json"
	"fmt"
	"net/http"
	"net/url"
	"strings"
	"time"
)

// The token commands. The platform's UAA stand-in is on its control interface
// (POST /_sandbox/uaa/oauth/token, see sandbox/platform); the host goes there and not to
// the file's UaaEndpoint, which the tests' files name as cf would write it.
//
//	oauth-token  hands out the AccessToken of the file ("bearer <jwt>") as its one output
//	             line. Like cf, it first refreshes a JWT that has less than TokenMargin
//	             left (or no exp), or an empty one, with the file's RefreshToken, and
//	             writes the new AccessToken and RefreshToken into the file; a refusal (401)
//	             or another error of the UAA leaves both as they were. A token that is not
//	             a JWT, such as the platform's static token, is handed out as it is.
//	auth U P     gets a fresh pair for the user's password and writes both into the file.

// tokenClaims is what the host reads of a JWT's payload. expMillis, the platform's own
// finer claim, goes before exp when present.
type tokenClaims struct {
	UserName  string   `json:"user_name"`
	Exp       *float64 `json:"exp"`
	ExpMillis int64    `json:"expMillis"`
}

// parseToken reads the payload of an access token "bearer <jwt>"; ok is false for a token
// that is not a JWT.
func parseToken(accessToken string) (claims tokenClaims, ok bool) {
	parts := strings.Split(strings.TrimPrefix(accessToken, "bearer "), ".")
	if len(parts) != 3 {
		return claims, false
	}
	payload, err := base64.RawURLEncoding.DecodeString(strings.TrimRight(parts[1], "="))
	if err != nil || json.Unmarshal(payload, &claims) != nil {
		return claims, false
	}
	return claims, true
}

// expiry is when the token expires; zero when it does not say.
func (c tokenClaims) expiry() time.Time {
	switch {
	case c.ExpMillis > 0:
		return time.UnixMilli(c.ExpMillis)
	case c.Exp != nil:
		return time.UnixMilli(int64(*c.Exp * 1000))
	}
	return time.Time{}
}

// tokenUser is the user_name of an access token; "" for one that is not a JWT.
func tokenUser(accessToken string) string {
	claims, _ := parseToken(accessToken)
	return claims.UserName
}

// authExpired is cf's text when the UAA refuses the refresh token.
const authExpired = "Authentication has expired.  Please log back in to re-authenticate.\n\n" +
	"TIP: Use `cf login -a <endpoint> -u <user> -o <org> -s <space>` to log back in and re-authenticate."

func (p *Platform) oauthToken(args []string) ([]string, error) {
	if len(args) != 0 {
		return nil, usageError("oauth-token")
	}
	p.tokenMu.Lock()
	defer p.tokenMu.Unlock()
	c, err := LoadConfig()
	if err != nil {
		return nil, err
	}
	if c.AccessToken == "" && c.RefreshToken == "" {
		colour := colourOn(c)
		return nil, cfError(fmt.Sprintf(notLoggedIn, commandText("cf login", colour),
			commandText("cf login --sso", colour)))
	}
	margin := p.TokenMargin
	if margin <= 0 {
		margin = DefaultTokenMargin
	}
	claims, isJWT := parseToken(c.AccessToken)
	if c.AccessToken != "" && (!isJWT || time.Until(claims.expiry()) >= margin) {
		return []string{c.AccessToken}, nil
	}
	tokens, err := p.grant(url.Values{"grant_type": {"refresh_token"},
		"refresh_token": {c.RefreshToken}, "scope": {""}})
	if err != nil {
		if err == errRefused {
			return nil, cfError(authExpired)
		}
		return nil, err
	}
	return []string{tokens.access()}, storeTokens(tokens.access(), tokens.RefreshToken)
}

func (p *Platform) auth(args []string) ([]string, error) {
	if len(args) != 2 {
		return nil, usageError("auth USERNAME PASSWORD")
	}
	p.tokenMu.Lock()
	defer p.tokenMu.Unlock()
	c, err := LoadConfig()
	if err != nil {
		return nil, err
	}
	if c.Target == "" {
		colour := colourOn(c)
		return nil, cfError(fmt.Sprintf(noEndpointText, commandText("cf login", colour), commandText("cf api", colour)))
	}
	output := []string{"API endpoint: " + c.Target, "", "Authenticating..."}
	tokens, err := p.grant(url.Values{"grant_type": {"password"}, "username": {args[0]},
		"password": {args[1]}, "scope": {""}})
	switch {
	case err == errRefused:
		// cf forgets the tokens it held when the credentials are rejected.
		if err := storeTokens("", ""); err != nil {
			return output, err
		}
		return output, cfError("Credentials were rejected, please try again.")
	case err != nil:
		return output, err
	}
	if err := storeTokens(tokens.access(), tokens.RefreshToken); err != nil {
		return output, err
	}
	return append(output, "OK", "", "Use 'cf target' to view or set your target org and space."), nil
}

func storeTokens(access, refresh string) error {
	return UpdateConfig(true, func(doc *ConfigDoc) error {
		doc.Set("AccessToken", access)
		doc.Set("RefreshToken", refresh)
		return nil
	})
}

// grantedTokens is the UAA's answer to a grant.
type grantedTokens struct {
	AccessToken  string `json:"access_token"`
	TokenType    string `json:"token_type"`
	RefreshToken string `json:"refresh_token"`
}

// access is the access token as cf keeps it: "bearer <jwt>".
func (t grantedTokens) access() string { return t.TokenType + " " + t.AccessToken }

// errRefused is the UAA's 401.
var errRefused = cfError("the UAA refused the grant")

// grant asks the UAA stand-in for tokens; a 401 is errRefused, any other error answer is
// cf's "Server error" text with the UAA's error and description.
func (p *Platform) grant(form url.Values) (grantedTokens, error) {
	const path = "/_sandbox/uaa/oauth/token"
	reply, err := p.send(http.MethodPost, path, "application/x-www-form-urlencoded", form.Encode())
	if err != nil {
		return grantedTokens{}, err
	}
	var tokens grantedTokens
	if reply.status == http.StatusOK && json.Unmarshal(reply.body, &tokens) == nil && tokens.AccessToken != "" {
		return tokens, nil
	}
	if reply.status == http.StatusUnauthorized {
		return grantedTokens{}, errRefused
	}
	var uaa struct {
		Error       string `json:"error"`
		Description string `json:"error_description"`
	}
	if json.Unmarshal(reply.body, &uaa) == nil && uaa.Error != "" {
		return grantedTokens{}, serverError(reply.status, uaa.Error, uaa.Description)
	}
	return grantedTokens{}, fmt.Errorf("cfhost: the platform answered POST %s with %d: %s", path, reply.status, reply.body)
}
