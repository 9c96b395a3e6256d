// What the actions learn about the remote application before they act: is it started (the
// Cloud Controller's summary), does it run in dev mode (a marker file in its container), is
// its runtime running (the container agent's health); and the dev-mode gate built on them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "action/action.h"
#include "base/result.h"

namespace action {

// "running" when the agent's health reply (200) holds the JSON string "true" under
// "running"; "stopped" for anything else in a 200 reply. Another status is the error
// "error when retrieving runtime status: <body>".
base::Result<std::string> GetRuntimeStatus(std::string_view appUrl, std::string_view token);

// The Cloud Controller's summary of the application appGuid:
// "<apiEndpoint>/v2/apps/<appGuid>/summary". The status probe reads its state, the route
// lookup (agent::GetAppUrlByGuid) its routes.
std::string AppSummaryUrl(std::string_view apiEndpoint, std::string_view appGuid);

// "started" when the summary's "state" is exactly "STARTED", else "stopped". Another status
// is the error "error when retrieving app status: <body>".
base::Result<std::string> GetAppStatus(std::string_view apiEndpoint, std::string_view appGuid,
                                       std::string_view token);

// The instance whose container the mode probe asks about, and the retry budgets of the
// probe: none where the action only looks, enough for the application to start again
// after a mode switch.
inline constexpr int kFirstInstance = 0;
inline constexpr int kNoRetries = 0;
inline constexpr int kRetriesAfterSwitch = 15;

// "dev" when the marker file exists in the container of instance instanceIndex (200),
// "normal" when it does not (404). Retries up to retryTimes times, 2 seconds apart: a retry
// that fails in transport, or (once a reply came) one with another status, spends one.
base::Result<std::string> GetAppMode(int instanceIndex, std::string_view apiEndpoint,
                                     std::string_view appGuid, std::string_view token,
                                     int retryTimes);

// The texts with which an action's gate explains a refusal.
struct GateTexts {
  std::string_view stoppedExplanation;  // to the trace log
  std::string_view normalText;          // printed; "{}" stands for the coloured word dev
};

// The gate texts of the action families.
inline constexpr GateTexts kRuntimeGate{
    "The app is stopped, please start the application in dev mode first",
    "Please switch the application to {} mode first.\n"};
inline constexpr GateTexts kFileGate{
    "The app is stopped, need to start the application in dev mode first",
    "Please switch the application to {} mode first.\n"};
inline constexpr GateTexts kTunnelGate{
    "The app is stopped, need to start the application in dev mode first",
    "Please switch the application to {} mode first\n"};

// Runs the dev-mode gate for the application params.AppName(): looks its GUID up again,
// probes its status and its mode, and prints the refusal when it is stopped or in normal
// mode. Returns true when the action may go on, false when it was refused (no error).
base::Result<bool> DevModeGate(const ActionParams& params, const GateTexts& texts,
                               std::ostream& out);

}  // namespace action
