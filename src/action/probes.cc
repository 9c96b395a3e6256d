/*
 * Questions the Cloud Controller and the container agent over HTTP and reduces their replies to
 * single words. The runtime and application status probes share probeValueIs, which asks once,
 * while GetAppMode looks for a marker file and may ask repeatedly. DevModeGate looks up the GUID
 * and endpoint first, because both later probes need them, then the status and the mode. It keeps
 * a refusal (false) apart from a lookup that failed (an error).
 */
#include "action/probes.h"

#include <fmt/format.h>

#include <string>

#include "action/agenturl.h"
#include "action/wait.h"
#include "resource/config.h"
#include "security/securitymanager.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/http.h"
#include "util/json.h"

namespace action {
namespace {

constexpr std::string_view kMarkerFile = "app/.app-management/bin/proxy.pid";

// One attempt of the mode probe: the mode for 200 or 404, otherwise the reply or the
// transport error that the retry rules look at.
struct ModeAttempt {
  base::Result<util::Response> reply;
  std::string mode;  // "dev" or "normal" when decided
};

// Leaves mode empty both for a transport error and for a status other than 200 or 404, so callers
// test reply to tell the two apart.
ModeAttempt askForMarker(const std::string& url, std::string_view token) {
  ModeAttempt attempt{util::SendGetRequest(url, token, {}, true), ""};
  if (attempt.reply.ok()) {
    if (attempt.reply->statusCode == 200) {
      attempt.mode = "dev";
    } else if (attempt.reply->statusCode == 404) {
      trace::Logger().Printf("The remote application is now in {}", "normal");
      attempt.mode = "normal";
    }
  }
  return attempt;
}

void beforeRetry(const std::string& url) {
  trace::Logger().Printf("Retry to get the dev mode with url: {}", url);
  Wait(std::chrono::seconds(2), "Waiting for the application to report its mode");
}

// The shared step of the status probes: GETs url and tells whether the reply's value at key
// is expected. A reply other than 200 fails with what, followed by its body's error.
base::Result<bool> probeValueIs(const std::string& url, std::string_view token,
                                std::string_view what, std::string_view key,
                                std::string_view expected) {
  TRY_ASSIGN(util::Response reply, util::SendGetRequest(url, token, {}, true));
  if (reply.statusCode != 200) {
    return util::GetErrorObjFromReaderWithDescription(what, reply.body);
  }
  trace::Logger().Printf("Successfully get the response from {}", url);
  // A value that cannot be read gives false, not an error, so the callers report "stopped" for it.
  // For example, a "state" of "STOPPED" and a 200 body that is not JSON end the same way.
  auto value = util::GetStringValueFromJsonReader(key, reply.body);
  return value.ok() && *value == expected;
}

}  // namespace

base::Result<std::string> GetRuntimeStatus(std::string_view appUrl, std::string_view token) {
  const std::string url = AgentUrl(appUrl, "v1").Path("/management/runtime/health").str();
  TRY_ASSIGN(const bool running,
             probeValueIs(url, token, "error when retrieving runtime status", "running", "true"));
  return std::string(running ? "running" : "stopped");
}

std::string AppSummaryUrl(std::string_view apiEndpoint, std::string_view appGuid) {
  return fmt::format("{}/v2/apps/{}/summary", apiEndpoint, appGuid);
}

base::Result<std::string> GetAppStatus(std::string_view apiEndpoint, std::string_view appGuid,
                                       std::string_view token) {
  const std::string url = AppSummaryUrl(apiEndpoint, appGuid);
  TRY_ASSIGN(const bool started,
             probeValueIs(url, token, "error when retrieving app status", "state", "STARTED"));
  return std::string(started ? "started" : "stopped");
}

// Works in two phases that share one budget: first until some reply arrives, then until a reply
// decides the mode. With retryTimes 15 and a transport that keeps failing, 16 requests go out, the
// first one being free, before the last transport error is returned.
base::Result<std::string> GetAppMode(int instanceIndex, std::string_view apiEndpoint,
                                     std::string_view appGuid, std::string_view token,
                                     int retryTimes) {
  const std::string url = fmt::format("{}/v2/apps/{}/instances/{}/files/{}", apiEndpoint, appGuid,
                                      instanceIndex, kMarkerFile);
  trace::Logger().Printf("The get dev mode url is {}", url);
  int budget = retryTimes;

  // First reach the Cloud Controller: failed retries spend the budget, a reply ends this.
  ModeAttempt attempt = askForMarker(url, token);
  while (!attempt.reply.ok()) {
    if (budget <= 0) return std::move(attempt.reply).error();
    beforeRetry(url);
    attempt = askForMarker(url, token);
    // Only a failed retry is charged here. After three failed retries out of 15, a fourth that
    // brings a 503 leaves 12 for the loop below.
    if (!attempt.reply.ok()) --budget;
  }
  if (!attempt.mode.empty()) return attempt.mode;

  // A reply that decides nothing: without retries its body explains why.
  if (budget <= 0) return util::GetErrorObjFromReader(attempt.reply->body);
  // The loop above ends on a reply with at least 1 left if retries were allowed at all, so a call
  // with retries always gets here with some to spend. In this phase a transport failure also
  // leaves mode empty and costs one, like an undecided status.
  while (budget > 0) {
    beforeRetry(url);
    attempt = askForMarker(url, token);
    if (!attempt.mode.empty()) return attempt.mode;
    --budget;
  }
  // The last attempt alone picks the error: its transport failure if it had one, otherwise the
  // general message.
  if (!attempt.reply.ok()) return std::move(attempt.reply).error();
  return base::Error(
      "Cannot determine the application's mode. Please check the application's log for more "
      "details");
}

base::Result<bool> DevModeGate(const ActionParams& params, const GateTexts& texts,
                               std::ostream& out) {
  TRY_ASSIGN(std::string appGuid, security::CanAccessApp(params.AppName(), out));
  TRY_ASSIGN(std::string apiEndpoint, resource::ApiEndpoint());

  TRY_ASSIGN(std::string status, GetAppStatus(apiEndpoint, appGuid, params.Token));
  // Tested ahead of the mode so that a stopped application gets its own explanation and its
  // container files are not asked for.
  if (status == "stopped") {
    out << fmt::format("The app is {}, please start the application and switch to {} mode first\n",
                       terminal::EntityNameColor("stopped"), terminal::EntityNameColor("dev"));
    trace::Logger().Println(texts.stoppedExplanation);
    return false;
  }

  TRY_ASSIGN(std::string mode,
             GetAppMode(kFirstInstance, apiEndpoint, appGuid, params.Token, kNoRetries));
  // An undecided mode does not slip through as dev: without retries GetAppMode turns it into an
  // error, which has already returned above.
  if (mode == "normal") {
    // fmt::runtime turns off the compile-time check of the format, so a normalText with more than
    // one "{}" would throw here.
    out << fmt::format(fmt::runtime(texts.normalText), terminal::EntityNameColor("dev"));
    trace::Logger().Println(
        "The app is in normal mode, need to switch the application to dev mode first");
    return false;
  }
  return true;
}

}  // namespace action
