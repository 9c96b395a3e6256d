#include "action/utilitylifecyleaction.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "action/agenturl.h"
#include "action/heading.h"
#include "base/text.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/http.h"

namespace action {

// A changing operation: the command that selects it, the last segment of its endpoint,
// the verb of its heading and the word of its done line.
struct UtilityChange {
  std::string_view command;
  std::string_view suffix;
  std::string_view verb;
  std::string_view done;
};

namespace {

// The texts are the ones users and their scripts already know, misspellings included.
constexpr std::string_view kQueryCommand = "query-utility";
// Do looks for an exact match of params_.Id here and hands the row to runChange. A further row
// also needs a larger array size.
constexpr std::array<UtilityChange, 5> kChanges = {{
    {"start-utility", "/start", "Starting", "started"},
    {"stop-utility", "/stop", "Stoping", "stop"},
    {"restart-utility", "/restart", "Starting", "restarted"},
    {"install-utility", "/install", "Install", "installed"},
    {"uninstall-utility", "/uninstall", "Uninstall", "uninstalled"},
}};

constexpr std::string_view kNoResponse = "Could not get response from the remote application.";
constexpr std::string_view kQueryAllHeading =
    "Query the utilities of app {app} in org {org} / space {space}...\n";
// Second heading of a listing, printed after OK. It has no {utility} place, so the value runQuery
// passes does not show.
constexpr std::string_view kListingHeading =
    "Getting utilities for app {app} in org {org} / space {space}...\n";

std::string entity(std::string_view text) {
  return terminal::EntityNameColor(text);
}

}  // namespace

// The result has at least one part: "" gives one empty name, and "a,,b" gives "a", "" and "b".
// Query relies on this when it tells one name from several by the size.
std::vector<std::string> SplitUtilityNames(std::string_view names) {
  std::vector<std::string> parts;
  for (;;) {
    auto comma = names.find(',');
    // Without a comma the count is npos, which substr cuts to the rest of the text, so the last
    // name needs no case of its own.
    parts.emplace_back(names.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    names.remove_prefix(comma + 1);
  }
}

std::string UtilityNamesQuery(const std::vector<std::string>& names) {
  std::string query;
  for (const auto& name : names) {
    // Testing query rather than the name finds the first round even when that name is empty: {"",
    // "b"} gives "names=&names=b". An empty list gives an empty string.
    query += query.empty() ? "names=" : "&names=";
    query += base::QueryEscape(name);
  }
  return query;
}

base::Result<std::string> UtilityLine(std::string_view name, const util::Json& report) {
  if (!report.is_object()) {
    return base::Error(fmt::format("The report of the utility {} is not a JSON object.", name));
  }
  auto status = report.find("status");
  // A named null value lets both arms of the conditional below be references, so the status is not
  // copied, and a missing status takes the same route as a null one.
  const util::Json nothing;
  return fmt::format("{}      {}\n", entity(name),
                     util::GenericText(status == report.end() ? nothing : *status));
}

// All or nothing: one bad member drops the lines built before it. An empty object succeeds with no
// lines.
base::Result<std::string> UtilityLines(const util::Json& report) {
  if (!report.is_object()) return base::Error("The utility report is not a JSON object.");
  std::string lines;
  for (const auto& [name, member] : report.items()) {
    TRY_ASSIGN(std::string line, UtilityLine(name, member));
    lines += line;
  }
  return lines;
}

UtilityLifecycleAction::UtilityLifecycleAction(ActionParams params, std::ostream& out)
    : params_(std::move(params)), out_(out) {}

base::Status UtilityLifecycleAction::Validate() {
  return {};
}

base::Status UtilityLifecycleAction::Do() {
  const AgentUrl actionUrl = AgentUrl(params_.Route(), "v2").Path("/management/runtime/utilities");
  const std::string utilityName = params_.LastArgument();
  // Read before the command is looked at, so an unreadable target is reported even for an unknown
  // command.
  TRY_ASSIGN(Target target, ReadTarget(params_));

  if (params_.Id == kQueryCommand) return Query(target, utilityName, actionUrl);
  for (const UtilityChange& change : kChanges) {
    if (params_.Id == change.command) return runChange(change, target, utilityName, actionUrl);
  }
  return base::Error(fmt::format("The command '{}' is not recognized", params_.Id));
}

// The comma decides the form of the request: "a" becomes a path segment, while "a,b" becomes a
// query string. "a," also counts as a list, of "a" and an empty name.
base::Status UtilityLifecycleAction::Query(const Target& target, const std::string& utilityName,
                                           const AgentUrl& actionUrl) {
  if (utilityName.empty()) return QueryAll(target, actionUrl);
  auto names = SplitUtilityNames(utilityName);
  if (names.size() == 1) return QuerySingle(target, utilityName, actionUrl);
  return QueryMulti(target, actionUrl, names);
}

base::Status UtilityLifecycleAction::QueryAll(const Target& target, const AgentUrl& actionUrl) {
  PrintHeading(out_, kQueryAllHeading, target);
  return runQuery(actionUrl.str(), target, kListingHeading, std::nullopt);
}

base::Status UtilityLifecycleAction::QuerySingle(const Target& target,
                                                 const std::string& utilityName,
                                                 const AgentUrl& actionUrl) {
  PrintHeading(out_, "Query the utility {utility} of app {app} in org {org} / space {space}...\n",
               target, {{"utility", entity(utilityName)}});
  // The name is about to become part of the path, hence the check. QueryMulti does without it
  // because its names travel escaped in the query string.
  TRY(CheckSegmentName("utility", utilityName));
  return runQuery(AgentUrl(actionUrl).Segment(utilityName).str(), target,
                  "Getting the utility {utility} for app {app} in org {org} / space {space}...\n",
                  utilityName);
}

base::Status UtilityLifecycleAction::QueryMulti(const Target& target, const AgentUrl& actionUrl,
                                                const std::vector<std::string>& utilityArry) {
  PrintHeading(out_, kQueryAllHeading, target);
  return runQuery(AgentUrl(actionUrl).Query(UtilityNamesQuery(utilityArry)).str(), target,
                  kListingHeading, std::nullopt);
}

// singleName also selects the shape expected of the report. With a name, the whole object is that
// utility, as in {"status": "x"}; without one, each member is a utility, as in {"a": {"status":
// "x"}}.
base::Status UtilityLifecycleAction::runQuery(const std::string& url, const Target& target,
                                              std::string_view listingHeading,
                                              std::optional<std::string_view> singleName) {
  trace::Logger().Printf("The lifecycle url is :{}", url);
  auto reply = util::SendGetRequest(url, params_.Token, {}, true);
  if (!reply.ok()) {
    out_ << kNoResponse << '\n';
    return std::move(reply).error();
  }
  if (reply->statusCode != 200) return util::GetErrorObjFromReader(reply->body);

  // OK answers for the status code alone; the body is decoded afterwards, so a decoding error can
  // still follow it.
  out_ << terminal::SuccessColor("OK") << "\n\n";
  auto report = util::GetJsonObjFromReader(reply->body);
  if (!report.ok()) {
    out_ << "Get a wrong json response. " << report.error().message() << '\n';
    return std::move(report).error();
  }
  // Checked ahead of the heading, so that a report of the wrong kind prints no listing heading.
  if (!report->is_object()) return base::Error("The utility report is not a JSON object.");

  PrintHeading(out_, listingHeading, target, {{"utility", entity(singleName.value_or(""))}});
  // The text is complete before any of it is printed, so a bad member leaves the heading without a
  // partial listing.
  TRY_ASSIGN(std::string lines,
             singleName ? UtilityLine(*singleName, *report) : UtilityLines(*report));
  out_ << lines;
  return {};
}

base::Status UtilityLifecycleAction::runChange(const UtilityChange& change, const Target& target,
                                               const std::string& utilityName,
                                               const AgentUrl& actionUrl) {
  PrintHeading(out_, "{verb} the utility {utility} of app {app} in org {org} / space {space}...\n",
               target, {{"verb", std::string(change.verb)}, {"utility", entity(utilityName)}});
  TRY(CheckSegmentName("utility", utilityName));

  // For the name "a" and the start row the path ends in "/utilities/a/start". The name goes
  // through Segment, the suffix through Path because it brings its own slash.
  const std::string url = AgentUrl(actionUrl).Segment(utilityName).Path(change.suffix).str();
  auto reply = util::SendPutRequest(url, params_.Token, {}, nullptr, true);
  if (!reply.ok()) {
    out_ << kNoResponse << '\n';
    return std::move(reply).error();
  }
  if (reply->statusCode != 200) return util::GetErrorObjFromReader(reply->body);

  // Status 200 is enough for success here; the reply's body is not read.
  out_ << fmt::format("The utitly {} of app {} {}.\n\n", entity(utilityName), entity(target.app),
                      change.done);
  return {};
}

}  // namespace action
