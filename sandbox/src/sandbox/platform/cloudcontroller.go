package platform

import (
	"fmt"
	"net/http"
	"net/url"
	"strconv"
	"strings"
	"time"
)

// DevModeMarker is the file of an instance's container whose presence means that the
// application runs in dev mode.
const DevModeMarker = "app/.app-management/bin/proxy.pid"

// serveCloudController answers the Cloud Controller's v2 requests that the plug-in makes:
//
//	GET /v2/spaces/{space}/apps?q=name:{name}       the applications of a space by name
//	GET /v2/apps/{guid}/summary                     an application's summary
//	GET /v2/apps/{guid}/instances/{i}/files/{path}  a file of an instance's container
func (p *Platform) serveCloudController(w http.ResponseWriter, r *http.Request) {
	parts := strings.Split(strings.TrimPrefix(r.URL.Path, "/v2/"), "/")
	if r.Method != http.MethodGet {
		writeNotFound(w)
		return
	}
	p.mu.Lock()
	defer p.mu.Unlock()
	switch {
	case len(parts) == 3 && parts[0] == "spaces" && parts[2] == "apps":
		p.appsOfSpace(w, parts[1], r.URL.Query())
	case len(parts) == 3 && parts[0] == "apps" && parts[2] == "summary":
		p.summary(w, parts[1])
	case len(parts) >= 6 && parts[0] == "apps" && parts[2] == "instances" && parts[4] == "files":
		p.instanceFile(w, parts[1], parts[3], strings.Join(parts[5:], "/"))
	default:
		writeNotFound(w)
	}
}

type metadata struct {
	GUID string `json:"guid"`
	URL  string `json:"url"`
}

type appEntity struct {
	Name      string `json:"name"`
	SpaceGUID string `json:"space_guid"`
	State     string `json:"state"`
	Instances int    `json:"instances"`
}

type appResource struct {
	Metadata metadata  `json:"metadata"`
	Entity   appEntity `json:"entity"`
}

type appList struct {
	TotalResults int           `json:"total_results"`
	TotalPages   int           `json:"total_pages"`
	PrevURL      *string       `json:"prev_url"`
	NextURL      *string       `json:"next_url"`
	Resources    []appResource `json:"resources"`
}

// appsOfSpace lists the applications of a space, filtered by "q=name:<name>" when given.
// Callers hold p.mu.
func (p *Platform) appsOfSpace(w http.ResponseWriter, space string, query url.Values) {
	filter, byName := "", false
	if q := query.Get("q"); q != "" {
		if !strings.HasPrefix(q, "name:") {
			writeError(w, http.StatusBadRequest, 1005, "The query parameter is invalid: q",
				"CF-BadQueryParameter")
			return
		}
		filter, byName = strings.TrimPrefix(q, "name:"), true
	}
	list := appList{TotalPages: 1, Resources: []appResource{}}
	for _, a := range p.state.Apps {
		if a.Space != space || (byName && a.Name != filter) {
			continue
		}
		list.Resources = append(list.Resources, appResource{
			Metadata: metadata{GUID: a.GUID, URL: "/v2/apps/" + a.GUID},
			Entity:   appEntity{Name: a.Name, SpaceGUID: a.Space, State: a.State, Instances: a.Instances},
		})
	}
	list.TotalResults = len(list.Resources)
	writeJSON(w, http.StatusOK, list)
}

type summaryDomain struct {
	GUID string `json:"guid"`
	Name string `json:"name"`
}

type summaryRoute struct {
	GUID   string        `json:"guid"`
	Host   string        `json:"host"`
	Domain summaryDomain `json:"domain"`
}

type appSummary struct {
	GUID             string         `json:"guid"`
	Name             string         `json:"name"`
	SpaceGUID        string         `json:"space_guid"`
	Routes           []summaryRoute `json:"routes"`
	RunningInstances int            `json:"running_instances"`
	Instances        int            `json:"instances"`
	State            string         `json:"state"`
	Services         []string       `json:"services"`
}

// summary answers an application's summary. Callers hold p.mu.
func (p *Platform) summary(w http.ResponseWriter, guid string) {
	a := p.state.app(guid)
	if a == nil {
		writeAppNotFound(w, guid)
		return
	}
	s := appSummary{GUID: a.GUID, Name: a.Name, SpaceGUID: a.Space, Routes: []summaryRoute{},
		Instances: a.Instances, State: a.State, Services: []string{}}
	if a.running(time.Now()) {
		s.RunningInstances = a.Instances
	}
	for i, r := range a.routes() {
		s.Routes = append(s.Routes, summaryRoute{
			GUID:   fmt.Sprintf("%s-route-%d", a.GUID, i),
			Host:   r.Host,
			Domain: summaryDomain{GUID: fmt.Sprintf("%s-domain-%d", a.GUID, i), Name: r.Domain},
		})
	}
	writeJSON(w, http.StatusOK, s)
}

// instanceFile answers a file of one instance's container. The containers hold only the
// dev-mode marker, and only while the application runs in dev mode. For a while after a
// start (App.RestartMillis), and until the instances run (App.StartMillis), they are
// starting and every file answers 400. Callers hold p.mu.
func (p *Platform) instanceFile(w http.ResponseWriter, guid, index, path string) {
	a := p.state.app(guid)
	if a == nil {
		writeAppNotFound(w, guid)
		return
	}
	i, err := strconv.Atoi(index)
	if err != nil || i < 0 || i >= a.Instances || a.State != "STARTED" {
		writeError(w, http.StatusBadRequest, 220001,
			fmt.Sprintf("Instances error: instance %s of app %s is not running", index, guid),
			"CF-InstancesError")
		return
	}
	if now := time.Now(); now.Before(a.startingUntil) || !a.running(now) {
		writeError(w, http.StatusBadRequest, 220001,
			fmt.Sprintf("Instances error: instance %s of app %s is starting", index, guid),
			"CF-InstancesError")
		return
	}
	if path != DevModeMarker || a.Mode != "dev" {
		writeError(w, http.StatusNotFound, 10010, "File not found: "+path, "CF-ResourceNotFound")
		return
	}
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.WriteHeader(http.StatusOK)
	fmt.Fprintf(w, "%d\n", 4242+i)
}

// routes are the application's routes or, when it has none and an agent, the agent's own
// route with an empty domain: the plug-in then uses the host alone.
func (a *App) routes() []Route {
	if len(a.Routes) == 0 && a.HasAgent() {
		return []Route{{Host: a.agentRoute}}
	}
	return a.Routes
}

func writeAppNotFound(w http.ResponseWriter, guid string) {
	writeError(w, http.StatusNotFound, 100004, "The app could not be found: "+guid, "CF-AppNotFound")
}
