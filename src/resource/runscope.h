// The seams of one run, set up in one place: the host connection, the transport under the
// request functions, the trusted roots of TLS, the trace's logger and the clock of the
// waits. The entry makes one scope per command run, and so do the tunnel's test driver and
// the unit tests, each with what it puts in the peers' place; when the scope ends, what was
// there before it is back.
//
// Why here: the scope must know the module of every seam it sets: host (the connection's
// type), net (the transport and the roots), trace (the logger) and base (the clock), and
// the module that holds the run's host connection itself. That module is resource, and it
// may link net and trace, which stand below it; the modules above (security, action,
// agent, cli, main) would do as well, but every one of them stands on resource, so this is
// the lowest floor from which all five can be reached, and the unit tests of the modules
// above it find the scope where they find the connection. The configuration reader itself
// (config.h) still uses none of net.
#pragma once

#include <memory>

#include "base/clock.h"
#include "host/plugin.h"
#include "net/http_transport.h"
#include "net/tls_roots.h"
#include "trace/trace.h"

namespace resource {

// What a run puts in each seam's place; none of them owned, each must outlive the scope.
// A field left empty leaves its seam as it is: the default (after each field) unless an
// enclosing scope set it.
struct RunSeams {
  host::CliConnection* connection = nullptr;  // none: core commands fail (RunHostCommand)
  net::HttpTransport* transport = nullptr;    // the libcurl client
  // those of SSL_CERT_FILE and SSL_CERT_DIR with the system's, as net::ProcessRoots() finds
  // them at the first TLS connection
  std::shared_ptr<const net::TrustedRoots> roots = nullptr;
  trace::Printer* logger = nullptr;  // the null logger
  base::Clock* clock = nullptr;      // the system's: steady_clock and a real sleep
};

// Installs the seams it is given while it lives, and puts back, when it ends, what each
// of them was before it: the connection, the logger and the clock as they stood; the
// transport and the roots as the enclosing scope set them, or their defaults (a client
// that net::ConfigureHttpClient made keeps its roots, but the tunnel's are the default
// again). A logger that the run installs itself (trace::NewLogger, as the entry does for
// CF_TRACE) in a scope that was given one is replaced at the end as well (and must not
// replace one that NewLogger made before the scope, which that call ends). Scopes nest and
// end in the reverse order of their making, on the run's thread, while no request, wait or
// trace of another thread runs.
class RunScope {
 public:
  explicit RunScope(const RunSeams& seams);
  ~RunScope();
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  RunSeams seams_;   // what this scope installed
  RunSeams before_;  // what it puts back, for the seams it installed
};

}  // namespace resource
