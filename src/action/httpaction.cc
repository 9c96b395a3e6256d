#include "action/httpaction.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <iostream>
#include <typeinfo>

#include "action/agenturl.h"
#include "action/heading.h"
#include "action/lifecycleaction.h"
#include "action/probes.h"
#include "action/progress.h"
#include "base/text.h"
#include "resource/config.h"
#include "terminal/color.h"
#include "trace/trace.h"
#include "util/http.h"
#include "util/json.h"
#include "util/path.h"
#include "util/upload.h"
#include "util/zip.h"

namespace action {
namespace {

using terminal::CommandColor;
using terminal::EntityNameColor;

// The options as JSON, for their generic text in the trace.
util::Json OptionsJson(const OptionMap& options) {
  util::Json json = util::Json::object();
  for (const auto& option : options)
    std::visit([&json, &option](const auto& v) { json[option.first] = v; }, option.second);
  return json;
}

// Expects a path already cleaned, where a climb can only stand at the front: ".." and "../x"
// count, while a name such as "..x" does not.
bool climbs(std::string_view path) {
  return path == ".." || path.starts_with("../");
}

}  // namespace

base::Result<std::string> RemotePath(std::string_view typed) {
  std::string path = util::NormalizePath(typed);
  if (path.starts_with('/')) path.erase(0, 1);
  // The test looks only at the front of the path, so it comes after the leading slash is gone. An
  // accepted "/app/x.txt" is returned as "app/x.txt".
  if (climbs(path)) {
    return base::Error(
        fmt::format("The remote path '{}' is outside the application's files", typed));
  }
  return path;
}

// Cuts off one piece per turn and returns at the piece that no comma follows: "a,/b" gives "a" and
// "b". A leading, doubled or trailing comma makes an empty piece, and so does an empty list, hence
// a successful result holds at least one path. The first bad piece refuses the whole list.
base::Result<std::vector<std::string>> RemotePaths(const std::string_view list) {
  std::vector<std::string> paths;
  for (std::string_view typed = list;;) {
    std::size_t comma = typed.find(',');
    std::string_view piece = typed.substr(0, comma);
    if (piece.empty()) {
      return base::Error(fmt::format("The remote path list '{}' holds an empty path", list));
    }
    // JSON carries text, not bytes: such a name would reach the agent as another one.
    if (!base::ValidUtf8(piece)) {
      return base::Error(fmt::format(
          "The remote path '{}' is not valid UTF-8, which the list cannot carry; delete it "
          "with delete-file",
          piece));
    }
    TRY_ASSIGN(std::string path, RemotePath(piece));
    // Like an empty piece: "/", "." or "a/.." would ask the agent for the whole tree.
    if (path.empty() || path == ".") {
      return base::Error(fmt::format(
          "The remote path '{}' in the list '{}' names the application's root", piece, list));
    }
    paths.push_back(std::move(path));
    if (comma == std::string_view::npos) return paths;
    typed.remove_prefix(comma + 1);
  }
}

std::string DeleteListBody(const std::vector<std::string>& paths) {
  std::string body = "{\"delete\": [";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) body += ',';
    base::AppendJsonString(body, paths[i]);
  }
  return body + "]}";
}

namespace {

// What a file command runs with: the action's parameters and its console.
struct FileRun {
  const ActionParams& params;
  std::ostream& out;
};

// After a success: the in-place restart with the "restart" option, else a hint at it.
base::Status closing(const FileRun& run) {
  if (!run.params.BoolOption("restart")) {
    run.out << fmt::format("Use '{}' to apply the changes if needed\n",
                           CommandColor("cf restart-inplace"));
    return {};
  }
  run.out << '\n';
  // Built afresh instead of copied: LifecycleAction takes its command from Id and finds the route
  // and the application name through Route() and AppName(), so the file command's other arguments
  // are left out.
  ActionParams restart;
  restart.Id = "restart-inplace";
  restart.Type = "lifecycle";
  restart.Token = run.params.Token;
  restart.Args = {run.params.Route(), run.params.AppName()};
  // The restart brings its own heading, gate and status report, and its error becomes the
  // command's result although the files are already changed.
  return LifecycleAction(std::move(restart), run.out).Do();
}

// The reply of a delete: OK and the closing step after a 200, else the error of its body.
base::Status deleted(const FileRun& run, base::Result<util::Response> sent,
                     const std::string& what) {
  TRY_ASSIGN(util::Response reply, std::move(sent));
  if (reply.statusCode != 200) {
    trace::Logger().Printf("The file is not deleted and the status is {}", reply.statusCode);
    return util::GetErrorObjFromReader(reply.body);
  }
  run.out << terminal::SuccessColor("OK") << '\n';
  trace::Logger().Printf("The remote file: {} is deleted successfully", what);
  return closing(run);
}

base::Status updateFile(const FileRun& run, const std::vector<std::string>& remotes) {
  std::ostream& out = run.out;
  const auto& args = run.params.Args;
  const std::string& remote = remotes.front();
  const bool expand = run.params.BoolOption("expand");
  const std::string& typedLocal = args[2];
  const std::string local = util::NormalizePath(typedLocal);
  // A socket cannot be opened at all, yet it is there: it goes on to be refused as no
  // regular file, as a FIFO is, instead of being called missing.
  struct stat info {};
  const bool present = ::stat(local.c_str(), &info) == 0;
  if (!present || (!S_ISSOCK(info.st_mode) && !util::CheckFileExist(local))) {
    return base::Error::Told(out,
                             fmt::format("{}\nCannot find the local file or directory '{}' \n",
                                         terminal::FailureColor("Failed"), EntityNameColor(local)));
  }
  const bool directory = S_ISDIR(info.st_mode);
  if (!directory && expand && !util::IsZipFormat(local)) {
    return base::Error(fmt::format("The local file {} must be in a zip format when expand is true",
                                   EntityNameColor(local)));
  }

  out << fmt::format("\nUploading the local file {} to the remote path {}...\n",
                     EntityNameColor(typedLocal), EntityNameColor(remote));
  out.flush();
  const std::string url = AgentUrl(run.params.Route(), "v1").Path("/files").Segments(remote).str();
  std::vector<std::string> skipped;
  base::Result<util::Response> uploaded = [&] {
    // The line, and what a signal says of the upload, last exactly as long as the upload.
    ProgressLine progress;
    util::UploadObserver observer;
    observer.packing = [&progress](const util::PackProgress& done) {
      progress.Packing(done.files, done.bytes);
    };
    bool sending = false;
    observer.sending = [&progress, &sending](std::uint64_t sent, std::uint64_t total) {
      if (!sending) progress.Done();  // packing is over: the rate starts anew
      sending = true;
      progress.Sending(sent, total);
    };
    return util::FileUploadRequest(url, run.params.Token, typedLocal, nullptr,
                                   {{"expand", directory || expand ? "true" : "false"}}, directory,
                                   true, observer, &skipped);
  }();
  for (const auto& name : skipped)
    trace::Logger().Printf("The special file {} is not uploaded", name);
  TRY_ASSIGN(util::Response reply, std::move(uploaded));
  if (reply.statusCode != 200) {
    trace::Logger().Printf("The file cannot be updated and the status code is {}",
                           reply.statusCode);
    return util::GetErrorObjFromReader(reply.body);
  }
  trace::Logger().Printf("Successfully upload the local file '{}' to the remote path '{}'",
                         typedLocal, remote);
  return closing(run);
}

base::Status deleteFile(const FileRun& run, const std::vector<std::string>& remotes) {
  const std::string& remote = remotes.front();
  run.out << fmt::format("\nDeleting remote file {}...\n", EntityNameColor(remote));
  const std::string url = AgentUrl(run.params.Route(), "v1").Path("/files").Segments(remote).str();
  return deleted(run, util::SendDeleteRequest(url, run.params.Token, {}, true), remote);
}

base::Status deleteFiles(const FileRun& run, const std::vector<std::string>& paths) {
  // Joined for the console and the trace only; the request carries the paths as a JSON array,
  // where a quote in a name is escaped.
  std::string list;
  for (const auto& path : paths)
    list += (list.empty() ? "" : ",") + path;
  run.out << fmt::format("\nDeleting remote file {}...\n", EntityNameColor(list));
  // Kept in a variable because the request is given its address and needs it during the call.
  util::MemoryBody body(DeleteListBody(paths));
  const std::string url = AgentUrl(run.params.Route(), "v2").Path("/files/").str();
  return deleted(run, util::SendPutRequestWithJson(url, run.params.Token, {}, &body, true), list);
}

// A file command: its id, the least number of params.Args it needs (the route and the
// application name counted), what it says with fewer ("{}" stands for the coloured id),
// whether its remote argument is a list, and what it does with the remote paths.
struct FileCommand {
  std::string_view id;
  std::size_t leastArgs;
  std::string_view fewerArgs;
  bool list;
  base::Status (*run)(const FileRun& run, const std::vector<std::string>& remote);
};

// The texts are the ones users already know, doubled blanks included.
constexpr FileCommand kFileCommands[] = {
    {"update-file", 3, "The '{}' command  must contain the appname, remote path, and local path\n",
     false, updateFile},
    {"delete-file", 2, "The '{}' command  must contain the appname  remote path\n", false,
     deleteFile},
    {"delete-files", 2, "The '{}' command  must contain the appname  remote paths\n", true,
     deleteFiles},
};

// The remote path, or for a list every path of it, as the command sends them.
base::Result<std::vector<std::string>> remotePaths(const FileCommand& command,
                                                   std::string_view typed) {
  // A single path is not split, so update-file and delete-file accept a comma in a name.
  if (command.list) return RemotePaths(typed);
  TRY_ASSIGN(std::string path, RemotePath(typed));
  return std::vector<std::string>{std::move(path)};
}

}  // namespace

std::ostream& FileAction::console() const {
  // The pointer is null until SetOutput is called, which NewHttpAction does for each run.
  return out_ != nullptr ? *out_ : std::cout;
}

base::Status FileAction::Validate() {
  return {};
}

// The order decides which error the user sees: the configuration and the heading come first, a bad
// remote path is refused next, then the gate runs, and only after it are an unknown id or missing
// arguments reported. The path check needs a known command with enough arguments and is skipped
// otherwise.
base::Status FileAction::Do() {
  std::ostream& out = console();
  trace::Logger().Printf("The options of httpAction are {}",
                         util::GenericText(OptionsJson(params_.Options)));
  // Only its error matters here: without a readable endpoint the command ends before the heading.
  TRY(resource::ApiEndpoint());
  TRY(PrintHeading(out, "Updating file for app {app} in org {org} / space {space}...\n", params_));

  const FileCommand* command = nullptr;
  for (const FileCommand& known : kFileCommands) {
    if (params_.Id == known.id) command = &known;
  }
  // A remote path that would leave the files root is refused before any request.
  const bool complete = command != nullptr && params_.Args.size() >= command->leastArgs;
  std::vector<std::string> remote;
  if (complete) {
    TRY_ASSIGN(remote, remotePaths(*command, params_.Args[1]));
  }

  TRY_ASSIGN(bool passed, DevModeGate(params_, kFileGate, out));
  if (!passed) return {};

  if (command == nullptr) {
    return base::Error::Told(
        out, fmt::format("{} is not a recognized command, use '{}' for help message\n",
                         CommandColor(params_.Id), CommandColor("cf pellion help")));
  }
  if (!complete) {
    // The format text comes from the table at run time, which fmt::runtime permits; each entry has
    // one placeholder, for the id.
    return base::Error::Told(
        out, fmt::format(fmt::runtime(command->fewerArgs), CommandColor(params_.Id)));
  }
  return command->run(FileRun{params_, out}, remote);
}

base::Status HttpActionWrapper::Validate() {
  if (!httpAction_) return base::Error("Cannot find the http action in the wrapper for validation");
  // Validation is optional for an action: the cast yields null for one that is no Validator, and
  // that counts as valid.
  if (auto* validator = dynamic_cast<Validator*>(httpAction_.get())) return validator->Validate();
  return {};
}

base::Status HttpActionWrapper::Do() {
  if (!httpAction_) {
    return base::Error("Cannot find the http action in the wrapper to call the Do method");
  }
  return httpAction_->Do();
}

const std::vector<std::pair<std::string, std::shared_ptr<Action>>>& httpActionsMap() {
  // One instance serves the three ids; made on first use, which is before any file command.
  static const auto* map = [] {
    auto file = std::make_shared<FileAction>();
    auto* registered = new std::vector<std::pair<std::string, std::shared_ptr<Action>>>;
    for (const FileCommand& command : kFileCommands)
      registered->emplace_back(std::string(command.id), file);
    return registered;
  }();
  return *map;
}

base::Result<std::unique_ptr<HttpActionWrapper>> NewHttpAction(const ActionMetadata& md,
                                                               const ActionParams& param,
                                                               std::ostream& out) {
  if (param.Id.empty()) {
    return base::Error(
        "Cannot decide the type of http action because the Http Action Id from action "
        "parameter is empty");
  }
  std::shared_ptr<Action> found;
  for (const auto& [id, registered] : httpActionsMap()) {
    if (id == param.Id) found = registered;
  }
  if (!found) {
    return base::Error(
        fmt::format("Cannot find the http action by action params's id = {}", param.Id));
  }
  auto* setter = dynamic_cast<ActionInfoSetter*>(found.get());
  if (setter == nullptr) {
    const Action& action = *found;
    return base::Error(
        fmt::format("Cannot set the action meta data and params to the target http action: &{}{{}}",
                    typeid(action).name()));
  }
  setter->SetMetaData(md);
  setter->SetParam(param);
  if (auto* file = dynamic_cast<FileAction*>(found.get())) file->SetOutput(out);
  return std::make_unique<HttpActionWrapper>(std::move(found));
}

}  // namespace action
