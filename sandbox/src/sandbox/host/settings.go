package host

import (
	"fmt"
	"strings"
)

// The commands that change only the configuration file:
//
//	api URL [--skip-ssl-validation]  writes Target (https:// added when the URL names no
//	                                 scheme, a trailing "/" removed) and SSLDisabled true
//	                                 or false. A new endpoint ends the session: the tokens
//	                                 and the targeted org and space are cleared.
//	api                              shows the endpoint
//	config --color true|false        writes ColorEnabled "true" or "false"
//
// The host does not ask the endpoint for its version and its UAA, as cf does: the file's
// APIVersion stays as it is.

func (p *Platform) api(args []string) ([]string, error) {
	const usage = "api [URL] [--skip-ssl-validation]"
	var target string
	skip := false
	for _, a := range args {
		switch {
		case a == "--skip-ssl-validation":
			skip = true
		case strings.HasPrefix(a, "-") || target != "":
			return nil, usageError(usage)
		default:
			target = a
		}
	}
	c, err := LoadConfig()
	if err != nil {
		return nil, err
	}
	if target == "" {
		if skip {
			return nil, usageError(usage)
		}
		if c.Target == "" {
			return []string{fmt.Sprintf("No API endpoint set. Use '%s' to set an endpoint",
				commandText("cf api", colourOn(c)))}, nil
		}
		return []string{"API endpoint:   " + c.Target, "API version:    " + c.APIVersion}, nil
	}
	if !strings.Contains(target, "://") {
		target = "https://" + target
	}
	target = strings.TrimSuffix(target, "/")
	output := []string{"Setting API endpoint to " + target + "..."}
	if strings.HasPrefix(target, "http://") {
		output = append(output, "Warning: Insecure http API endpoint detected: secure https API endpoints are recommended")
	}
	err = UpdateConfig(true, func(doc *ConfigDoc) error {
		if c.Target != target {
			doc.Set("AccessToken", "")
			doc.Set("RefreshToken", "")
			doc.Set("OrganizationFields", orgMember(OrgFields{}))
			doc.Set("SpaceFields", spaceMember(SpaceFields{}))
			c.AccessToken, c.RefreshToken, c.Org, c.Space = "", "", OrgFields{}, SpaceFields{}
		}
		doc.Set("Target", target)
		doc.Set("SSLDisabled", skip)
		return nil
	})
	if err != nil {
		return output, err
	}
	output = append(output, "OK", "", "API endpoint:   "+target, "API version:    "+c.APIVersion)
	if c.AccessToken == "" {
		return append(output, "", "Not logged in. Use 'cf login' or 'cf login --sso' to log in."), nil
	}
	output = append(output, "user:           "+tokenUser(c.AccessToken))
	if c.Org.Name == "" {
		return append(output, "No org or space targeted, use 'cf target -o ORG -s SPACE'"), nil
	}
	output = append(output, "org:            "+c.Org.Name)
	if c.Space.Name == "" {
		return append(output, "No space targeted, use 'cf target -s SPACE'"), nil
	}
	return append(output, "space:          "+c.Space.Name), nil
}

func (p *Platform) config(args []string) ([]string, error) {
	const usage = "config [--color (true | false)]"
	var value string
	switch {
	case len(args) == 2 && args[0] == "--color":
		value = args[1]
	case len(args) == 1 && strings.HasPrefix(args[0], "--color="):
		value = strings.TrimPrefix(args[0], "--color=")
	default:
		return nil, usageError(usage)
	}
	if value != "true" && value != "false" {
		return nil, usageError(usage)
	}
	return nil, UpdateConfig(true, func(doc *ConfigDoc) error {
		doc.Set("ColorEnabled", value)
		return nil
	})
}
