// The HTTP-style actions: update-file, delete-file and delete-files change files in the
// application's container through the agent's files endpoints. One FileAction, registered
// under the three ids, serves them; NewHttpAction configures it for a run and wraps it.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "action/action.h"
#include "base/result.h"
#include "util/http.h"

namespace action {

// update-file, delete-file and delete-files.
class FileAction final : public Action, public Validator, public ActionInfoSetter {
 public:
  // out is the console (standard output unless a caller sets another with SetOutput).
  FileAction() = default;

  void SetMetaData(const ActionMetadata& metaData) override { metaData_ = metaData; }
  void SetParam(const ActionParams& params) override { params_ = params; }
  void SetOutput(std::ostream& out) { out_ = &out; }

  // Always succeeds.
  base::Status Validate() override;

  // Prints "Updating file for app ... in org ... / space ...", runs the dev-mode gate with
  // the file texts, then the command that Id names:
  //  - update-file <remote> <local>: uploads the local file (a directory, or any file with
  //    --expand, which must then be a ZIP archive, goes with "expand" "true"; a directory as
  //    a ZIP archive of its content) to the remote path;
  //  - delete-file <remote>: deletes the remote path;
  //  - delete-files <a>,<b>,...: deletes every path of the list in one request.
  // A remote path is cleaned (NormalizePath) and loses one leading "/"; one that would
  // still climb above the files root (".." first) is refused before anything is sent, as is
  // an empty piece of a delete-files list. After a success the "restart" option runs the
  // in-place restart; without it a hint names cf restart-inplace. While an upload packs or
  // sends on a terminal, a progress line on standard error tells how far it got.
  // Errors: the configuration's, the gate's, an empty message after a usage text (too few
  // arguments, an unknown id, a missing local path), the refusals above, the upload's, the
  // transport's, and the error made of a reply other than 200.
  base::Status Do() override;

  const ActionMetadata& metaData() const { return metaData_; }
  const ActionParams& params() const { return params_; }

 private:
  std::ostream& console() const;

  ActionMetadata metaData_;
  ActionParams params_;
  std::ostream* out_ = nullptr;
};

// Wraps the action that NewHttpAction picked; the runner drives the wrapper.
class HttpActionWrapper final : public Action, public Validator {
 public:
  explicit HttpActionWrapper(std::shared_ptr<Action> httpAction)
      : httpAction_(std::move(httpAction)) {}

  // The wrapped action's Validate where it has one. Without an action: "Cannot find the
  // http action in the wrapper for validation".
  base::Status Validate() override;
  // The wrapped action's Do. Without an action: "Cannot find the http action in the
  // wrapper to call the Do method".
  base::Status Do() override;

 private:
  std::shared_ptr<Action> httpAction_;
};

// The registered HTTP-style actions by id: the one FileAction under "update-file",
// "delete-file" and "delete-files".
const std::vector<std::pair<std::string, std::shared_ptr<Action>>>& httpActionsMap();

// Takes the action registered under param.Id, gives it md and param (and out as its
// console), and wraps it. Errors: an empty id ("Cannot decide the type of http action
// because the Http Action Id from action parameter is empty"), an id without an action
// ("Cannot find the http action by action params's id = <id>"), an action that cannot be
// configured ("Cannot set the action meta data and params to the target http action: ...").
base::Result<std::unique_ptr<HttpActionWrapper>> NewHttpAction(const ActionMetadata& md,
                                                               const ActionParams& param,
                                                               std::ostream& out);

// The remote path of a file command: path cleaned (util::NormalizePath) with one leading
// "/" removed. A path that climbs above the files root (".." or "../..." after cleaning)
// is the error "The remote path '<typed>' is outside the application's files".
base::Result<std::string> RemotePath(std::string_view typed);

// The paths of a delete-files list: split at every ",", each piece a RemotePath of its own.
// An empty piece is the error "The remote path list '<list>' holds an empty path".
base::Result<std::vector<std::string>> RemotePaths(std::string_view list);

// The body of delete-files: {"delete": ["a","b"]}, each path a JSON string (bytes that are
// no UTF-8 become U+FFFD, as the agent's JSON reader would read them).
std::string DeleteListBody(const std::vector<std::string>& paths);

}  // namespace action
