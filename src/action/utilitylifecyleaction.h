// The utility commands (start-, stop-, restart-, query-, install- and uninstall-utility):
// one request each to the utilities endpoint of the container agent, without the dev-mode
// gate; whether the application runs is left to the agent's answer.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"
#include "action/agenturl.h"
#include "action/heading.h"
#include "base/result.h"
#include "util/json.h"

namespace action {

// The names of a list query: names split at every ",", in order, empty parts kept.
std::vector<std::string> SplitUtilityNames(std::string_view names);

// The query string of a list query: "names=<a>&names=<b>..." with every name form-encoded
// on its own (base::QueryEscape), so that a name never adds a parameter.
std::string UtilityNamesQuery(const std::vector<std::string>& names);

// One line of a utility listing: name in the entity colour, six blanks, the member
// "status" of report in the generic text form ("<nil>" when missing or null), a line
// break. A report that is not a JSON object is an error naming the utility.
base::Result<std::string> UtilityLine(std::string_view name, const util::Json& report);

// The lines of a report of several utilities: one UtilityLine per member, in the report's
// order, each member's name as the name. Errors: report is not a JSON object, or one of
// its members is not.
base::Result<std::string> UtilityLines(const util::Json& report);

// The texts and endpoint of one of the changing commands (start, stop, ...).
struct UtilityChange;

class UtilityLifecycleAction final : public Action, public Validator {
 public:
  // params as the factory fills them: Id is the command name; Args holds the route first
  // and the application name last, the utility name (or for query-utility a
  // comma-separated list) before it. out is the console and must outlive the action.
  UtilityLifecycleAction(ActionParams params, std::ostream& out);

  // Always succeeds.
  base::Status Validate() override;

  // Runs the command that Id names: a GET of one, several or all utilities with their
  // listing, or a PUT of ".../utilities/<name>/<operation>". A name in a path is
  // percent-encoded, and "." and ".." are refused after the heading with nothing sent.
  // Errors: the organisation or space name cannot be read; "The command '<Id>' is not
  // recognized"; a transport failure (after "Could not get response from the remote
  // application."); the error made of the body of a reply other than 200; for a query, a
  // 200 body that is not JSON (after "Get a wrong json response." and the decoding error)
  // or that is not a report.
  base::Status Do() override;

 private:
  base::Status Query(const Target& target, const std::string& utilityName,
                     const AgentUrl& actionUrl);
  base::Status QueryAll(const Target& target, const AgentUrl& actionUrl);
  base::Status QuerySingle(const Target& target, const std::string& utilityName,
                           const AgentUrl& actionUrl);
  base::Status QueryMulti(const Target& target, const AgentUrl& actionUrl,
                          const std::vector<std::string>& utilityArry);
  // GETs url; on a 200 JSON report prints OK, listingHeading ({utility} stands for
  // singleName) and the report's lines.
  base::Status runQuery(const std::string& url, const Target& target,
                        std::string_view listingHeading,
                        std::optional<std::string_view> singleName);
  base::Status runChange(const UtilityChange& change, const Target& target,
                         const std::string& utilityName, const AgentUrl& actionUrl);

  ActionParams params_;
  std::ostream& out_;
};

}  // namespace action
