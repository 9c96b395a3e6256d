#include "resource/runscope.h"

#include "resource/config.h"

namespace resource {
namespace {

// What the living scopes installed last as the transport and the roots: net can tell which
// transport and roots stand only by making the defaults.
net::HttpTransport* scopesTransport = nullptr;
std::shared_ptr<const net::TrustedRoots> scopesRoots;

}  // namespace

RunScope::RunScope(const RunSeams& seams) : seams_(seams) {
  if (seams_.connection) before_.connection = SetCliConnection(seams_.connection);
  if (seams_.transport) {
    before_.transport = scopesTransport;
    scopesTransport = seams_.transport;
    net::SetHttpTransport(seams_.transport);
  }
  if (seams_.roots) {
    before_.roots = scopesRoots;
    scopesRoots = seams_.roots;
    net::SetProcessRoots(seams_.roots);
  }
  if (seams_.logger) before_.logger = trace::SetLogger(seams_.logger);
  if (seams_.clock) before_.clock = base::SetClock(seams_.clock);
}

RunScope::~RunScope() {
  if (seams_.clock) base::SetClock(before_.clock);
  if (seams_.logger) trace::SetLogger(before_.logger);
  if (seams_.roots) {
    scopesRoots = before_.roots;
    net::SetProcessRoots(before_.roots);
  }
  if (seams_.transport) {
    scopesTransport = before_.transport;
    net::SetHttpTransport(before_.transport);
  }
  if (seams_.connection) SetCliConnection(before_.connection);
}

}  // namespace resource
