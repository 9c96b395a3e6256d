package cc

import (
	"net/http"
)

// controlPrefix is the path prefix of the control interface on the plain port. Its
// requests are neither recorded nor checked for the token. The sandbox host's core
// commands that change the platform (set-env, restart, unset-env) drive the State here.
const controlPrefix = "/_sandbox/"

// serveControl answers the control interface:
//
//	GET /_sandbox/stats   the Stats as JSON (this request's own connection counts too)
func (p *Platform) serveControl(w http.ResponseWriter, r *http.Request) {
	switch {
	case r.Method == http.MethodGet && r.URL.Path == controlPrefix+"stats":
		writeJSON(w, http.StatusOK, p.Stats())
	default:
		writeNotFound(w)
	}
}
