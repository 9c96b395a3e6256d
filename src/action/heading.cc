/*
 * Builds the line that announces an action by filling a text of named placeholders with the
 * coloured application, organisation and space names. The overload taking ActionParams reads the
 * target first and passes it to the one that prints.
 */
#include "action/heading.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include "resource/config.h"
#include "terminal/color.h"

namespace action {

base::Result<Target> ReadTarget(const ActionParams& params) {
  TRY_ASSIGN(std::string org, resource::OrgName());
  TRY_ASSIGN(std::string space, resource::SpaceName());
  return Target{params.AppName(), std::move(org), std::move(space)};
}

void PrintHeading(std::ostream& out, std::string_view heading, const Target& target,
                  std::initializer_list<HeadingValue> extra) {
  fmt::dynamic_format_arg_store<fmt::format_context> values;
  values.push_back(fmt::arg("app", terminal::EntityNameColor(target.app)));
  values.push_back(fmt::arg("org", terminal::EntityNameColor(target.org)));
  values.push_back(fmt::arg("space", terminal::EntityNameColor(target.space)));
  for (const HeadingValue& value : extra)
    values.push_back(fmt::arg(value.name, value.value));
  // Names are matched at run time, so a placeholder without a value makes fmt throw: a heading
  // with {handler} needs that name in extra.
  out << fmt::vformat(heading, values);
}

base::Result<Target> PrintHeading(std::ostream& out, std::string_view heading,
                                  const ActionParams& params,
                                  std::initializer_list<HeadingValue> extra) {
  auto target = ReadTarget(params);
  if (target.ok()) PrintHeading(out, heading, *target, extra);
  return target;
}

}  // namespace action
