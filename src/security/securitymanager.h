// The access check that every command passes before it does any work: the host has an API
// endpoint, a login and a targeted space; the host refreshes the login's token; and the
// named application exists in the targeted space.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"

namespace security {

// Returns the GUID of the application appName in the targeted space. What is missing on
// the user's side (application name, endpoint, login, target, a token after the refresh,
// the application) is told on `out` and comes back as Error::Told(). A failure of the
// host's "oauth-token" or of the transport comes back unchanged, with nothing printed.
base::Result<std::string> CanAccessApp(std::string_view appName, std::ostream& out);

// The token as the host holds it now: the host's "oauth-token" (which renews the token when
// little of its lifetime is left), then the configuration file read again. The host's
// failure comes back unchanged; a file without a token gives "" (the caller decides what
// that means). Every core command may have taken long enough for the token read before it
// to expire, so the requests after one take the token anew through here.
base::Result<std::string> RefreshToken();

// Makes the request functions answer a 401 to a token that was in use for a while by one
// RefreshToken and, when that gives another token, one retry with it (util/http.h).
void RenewTokensOnRefusal();

}  // namespace security
