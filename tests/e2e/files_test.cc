// update-file, delete-file and delete-files of the real plug-in, run through the sandbox host
// against the platform stand-in, whose container agent reads the upload with Go's own
// multipart and zip readers and keeps a file tree per application: what the user sees, the
// exit status, what arrived, and what the tree holds afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions_fixture.h"

namespace fs = std::filesystem;

namespace {

using e2e::Lines;
using e2e::Platform;
using e2e::PlatformState;
using e2e::ScriptedReply;

const std::string kHeading = "Updating file for app myapp in org org / space dev...\n";
const std::string kHintRestart = "Use 'cf restart-inplace' to apply the changes if needed\n";
const std::string kFiles = "/VKOAGENT/v1/files/";
const std::string kFilesList = "/VKOAGENT/v2/files/";

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class Files : public e2e::ActionsTest {
 protected:
  // myapp, started, in dev mode, with a few files in its container.
  static PlatformState State() {
    auto app = App("STARTED", "dev");
    app.files = {{"srv/old.txt", "old"}, {"srv/keep/", ""}, {"tmp/a", "a"}, {"etc", "e"}};
    return ActionsTest::State(app);
  }

  // Runs with TMPDIR at a folder of this test, so that leftovers can be seen.
  Run RunFiles(const Platform& platform, const Lines& args, e2e::Env env = {}) {
    fs::create_directories(tmp());
    env["TMPDIR"] = tmp().string();
    return Plugin(platform, args, env);
  }
  fs::path tmp() const { return dir.path() / "tmp"; }
  Lines leftovers() const {
    Lines names;
    for (const auto& entry : fs::directory_iterator(tmp()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // The stored tree as "path type" lines, with the content of files.
  static Lines Tree(const Platform& platform) {
    Lines lines;
    for (const auto& item : platform.Files("myapp")) {
      std::string line = item["path"].get<std::string>() + " " + item["type"].get<std::string>();
      if (item["type"] == "symlink") line += " -> " + item["target"].get<std::string>();
      lines.push_back(line);
    }
    return lines;
  }

  static Lines RawPaths(const Platform& platform) {
    Lines paths;
    for (const auto& request : platform.AgentRequests())
      paths.push_back(request.method + " " + request.rawPath);
    return paths;
  }
};

TEST_F(Files, UpdateFileSendsADirectoryAsAZipOfItsContent) {
  const fs::path local = dir.path() / "site";
  writeFile(local / "a.txt", "alpha");
  // Large enough that its data goes from the file itself, checked against its CRC.
  std::string large(5 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>((i * 2654435761u) >> 24);
  writeFile(local / "sub" / "b.txt", large);
  writeFile(local / "sub" / "x \"q\" \\ y.txt", "odd name");
  fs::create_directories(local / "empty");
  fs::create_symlink("a.txt", local / "link");
  ::chmod((local / "a.txt").c_str(), 0640);
  Platform platform(State());

  // In UTC the zip's MS-DOS times and its exact times agree on the zone Go reports.
  Run run = RunFiles(platform, {"update-file", "myapp", "/srv/x", local.string()}, {{"TZ", "UTC"}});
  EXPECT_EQ(run.outcome.status, 0) << run.outcome.out << run.trace;
  EXPECT_EQ(run.outcome.out, kHeading + "\nUploading the local file " + local.string() +
                                 " to the remote path srv/x...\n" + kHintRestart);
  EXPECT_EQ(leftovers(), Lines{});

  auto uploads = platform.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& upload = uploads[0];
  EXPECT_EQ(upload["status"], 200) << upload.dump(2);
  EXPECT_EQ(upload["remotePath"], "srv/x");
  EXPECT_EQ(upload["contentType"],
            "multipart/form-data; boundary=" + upload["boundary"].get<std::string>());
  ASSERT_EQ(upload["parts"].size(), 2u);
  EXPECT_EQ(upload["parts"][0]["name"], "file");
  EXPECT_EQ(upload["parts"][0]["filename"], "files.zip");
  EXPECT_EQ(upload["parts"][0]["contentType"], "application/octet-stream");
  EXPECT_EQ(upload["parts"][1]["name"], "expand");
  EXPECT_EQ(upload["parts"][1]["value"], "true");
  // The length was announced, not chunked.
  EXPECT_GT(upload["contentLength"].get<long long>(), 5 << 20);

  // The archive as Go's reader sees it: depth-first, names in order, directories without
  // "/", everything stored, a link as a link, modes and times as on disk.
  const auto& zip = upload["zip"];
  ASSERT_TRUE(zip.is_object()) << upload.dump(2);
  Lines names;
  for (const auto& entry : zip["entries"]) {
    names.push_back(entry["name"]);
    EXPECT_EQ(entry["method"], 0) << entry.dump();
    EXPECT_TRUE(entry["readOk"].get<bool>()) << entry.dump();
  }
  EXPECT_EQ(names, (Lines{"a.txt", "empty", "link", "sub", "sub/b.txt", "sub/x \"q\" \\ y.txt"}));
  const auto& entries = zip["entries"];
  EXPECT_EQ(entries[0]["mode"], "-rw-r-----");
  EXPECT_EQ(entries[1]["mode"].get<std::string>().front(), 'd');
  EXPECT_EQ(entries[2]["mode"].get<std::string>().front(), 'L');
  EXPECT_EQ(entries[4]["uncompressedSize"], 5 << 20);
  struct stat info {};
  ASSERT_EQ(::stat((local / "sub" / "b.txt").c_str(), &info), 0);
  EXPECT_EQ(entries[4]["modified"].get<std::string>().substr(0, 19), [&] {
    char text[32];
    std::tm utc{};
    ::gmtime_r(&info.st_mtime, &utc);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text);
  }());

  EXPECT_EQ(
      Tree(platform),
      (Lines{"etc file", "srv dir", "srv/keep dir", "srv/old.txt file", "srv/x dir",
             "srv/x/a.txt file", "srv/x/empty dir", "srv/x/link symlink -> a.txt", "srv/x/sub dir",
             "srv/x/sub/b.txt file", "srv/x/sub/x \"q\" \\ y.txt file", "tmp dir", "tmp/a file"}));
  EXPECT_TRUE(run.Traced("Successfully upload the local file '" + local.string() +
                         "' to the remote path 'srv/x'"))
      << run.trace;
}

TEST_F(Files, UpdateFileSendsASingleFileAsItIs) {
  const fs::path local = dir.path() / "app.js";
  const std::string content = std::string("console.log(1);\n\0\xff", 19);
  writeFile(local, content);
  Platform platform(State());
  Run run = RunFiles(
      platform, {"update-file", "myapp", "srv/app.js", (dir.path() / "." / "app.js").string()});
  EXPECT_EQ(run.outcome.status, 0) << run.outcome.out << run.trace;
  auto uploads = platform.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["parts"][0]["filename"], "app.js");
  EXPECT_EQ(uploads[0]["parts"][0]["length"], content.size());
  EXPECT_EQ(uploads[0]["parts"][1]["value"], "false");
  EXPECT_TRUE(uploads[0].contains("zipError"));
  bool found = false;
  for (const auto& item : platform.Files("myapp")) {
    if (item["path"] == "srv/app.js") {
      found = true;
      EXPECT_EQ(item["size"], content.size());
    }
  }
  EXPECT_TRUE(found) << platform.Files("myapp").dump(2);
}

// A file whose size reads 0 whatever it holds (/proc's) goes with what reading it gives,
// never as an empty part that would empty the remote file.
TEST_F(Files, AFileThatSaysItIsEmptyGoesAsRead) {
  const std::string content = e2e::ReadFile("/proc/version");
  ASSERT_FALSE(content.empty());
  struct stat info {};
  ASSERT_EQ(::stat("/proc/version", &info), 0);
  ASSERT_EQ(info.st_size, 0);
  Platform platform(State());
  Run run = RunFiles(platform, {"update-file", "myapp", "srv/version", "/proc/version"});
  EXPECT_EQ(run.outcome.status, 0) << run.outcome.out << run.trace;
  auto uploads = platform.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["parts"][0]["filename"], "version");
  EXPECT_EQ(uploads[0]["parts"][0]["length"], content.size());
  EXPECT_EQ(leftovers(), Lines{});
}

TEST_F(Files, ExpandTakesOnlyZipArchives) {
  const fs::path text = dir.path() / "notes.txt";
  writeFile(text, "not a zip");
  Platform platform(State());
  Run run = RunFiles(platform, {"update-file", "myapp", "/srv", text.string(), "--expand"});
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out, kHeading + "Failed\n");
  EXPECT_TRUE(run.Traced("The following error occured: The local file " + text.string() +
                         " must be in a zip format when expand is true"))
      << run.trace;
  EXPECT_EQ(RawPaths(platform), Lines{});

  // A zip made by the plug-in's own directory upload goes with --expand as it is.
  const fs::path site = dir.path() / "site";
  writeFile(site / "index.html", "<h1>hi</h1>");
  run = RunFiles(platform, {"update-file", "myapp", "/www", site.string()});
  ASSERT_EQ(run.outcome.status, 0) << run.outcome.out;
  ASSERT_EQ(platform.Uploads().size(), 1u);
}

TEST_F(Files, MissingLocalPathIsToldAndNothingIsSent) {
  Platform platform(State());
  const std::string missing = (dir.path() / "nowhere" / ".." / "gone").string();
  Run run = RunFiles(platform, {"update-file", "myapp", "/srv", missing});
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out, kHeading + "Failed\nCannot find the local file or directory '" +
                                 (dir.path() / "gone").string() + "' \n");
  EXPECT_EQ(RawPaths(platform), Lines{});
}

// A FIFO or a Unix socket given as the file to send has no length to announce and no
// writer: the run ends in a clear error instead of waiting for one (a socket was once
// called missing).
TEST_F(Files, FifoOrSocketAsTheLocalFileIsRefusedWithoutWaiting) {
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socketPath = dir.path() / "sock";
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const fs::path& local : {fifo, socketPath}) {
    SCOPED_TRACE(local.string());
    Platform platform(State());
    Run run = RunFiles(platform, {"update-file", "myapp", "/srv/p", local.string()});
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, kHeading + "\nUploading the local file " + local.string() +
                                   " to the remote path srv/p...\nFailed\n");
    EXPECT_TRUE(run.Traced(local.string() + " is not a regular file")) << run.trace;
    EXPECT_EQ(platform.Uploads().size(), 0u);
  }
  ::close(listening);
}

// The descriptor of the upload archive in the process pid: a file of the temporary folder
// dir that has no name ("dir/#123 (deleted)", or "dir/_agentFileUploadXXXXXX (deleted)"
// where the file system cannot make unnamed files); -1 when it has none.
int ArchiveDescriptor(pid_t pid, const fs::path& dir) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with(dir.string() + "/") && target.ends_with(" (deleted)")) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// Whether a loopback connection to port has bytes queued for sending: a sender that the
// other side does not keep up with.
bool SendingTo(int port) {
  std::istringstream table(e2e::ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = remote.find(':');
    if (colon == std::string::npos || std::stoi(remote.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    if (std::stoul(queues.substr(0, queues.find(':')), nullptr, 16) > 0) return true;
  }
  return false;
}

// Whatever ends an upload, while it packs or while it sends (a closed terminal, QUIT, a
// broken pipe, SIGKILL), no archive is left: it has no name from its creation on.
TEST_F(Files, NoSignalLeavesAnArchiveBehind) {
  // Packing: a folder large enough to take a while; the plug-in is stopped as soon as its
  // archive exists, so the signal finds it packing. Sending: a smaller folder, packed at
  // once, larger than the sockets' buffers, and an agent that reads the upload slowly.
  const fs::path large = dir.path() / "large";
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 64; ++i)
    writeFile(large / ("f" + std::to_string(i)), block);
  const fs::path small = dir.path() / "small";
  for (int i = 0; i < 8; ++i)
    writeFile(small / ("f" + std::to_string(i)), block);
  for (bool sending : {false, true}) {
    for (int signal : {SIGHUP, SIGQUIT, SIGPIPE, SIGKILL}) {
      SCOPED_TRACE(std::string(strsignal(signal)) +
                   (sending ? " while sending" : " while packing"));
      PlatformState state = State();
      if (sending) {
        state.script.push_back(
            ScriptedReply{.method = "PUT", .path = kFiles + "srv", .fault = "slow-reset:30000"});
      }
      Platform platform(state);
      fs::create_directories(tmp());
      const std::string n = NextRun();
      Prepared prepared =
          Prepare(platform, dir.path() / ("trace" + n), {{"TMPDIR", tmp().string()}});
      prepared.options.script = dir.Write("script" + n + ".json", prepared.script.dump());
      e2e::Spawned host =
          e2e::StartHost(prepared.options, "run",
                         {"update-file", "myapp", "/srv", (sending ? small : large).string()});

      pid_t plugin = -1;
      int archive = -1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (archive < 0 && std::chrono::steady_clock::now() < deadline) {
        for (pid_t child : e2e::ChildPids(host.pid())) {
          if ((archive = ArchiveDescriptor(child, tmp())) >= 0) {
            plugin = child;
            break;
          }
        }
        if (archive < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ASSERT_GE(archive, 0) << "the upload never made its archive";
      if (!sending) ::kill(plugin, SIGSTOP);
      // The archive is nameless already, while the plug-in still holds it.
      EXPECT_EQ(leftovers(), Lines{});
      // Sending: bytes wait in the socket to an agent that reads slowly.
      if (sending) {
        const std::string route = platform.AgentRoute("myapp");
        const int port = std::stoi(route.substr(route.rfind(':') + 1));
        while (!SendingTo(port) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(plugin, signal);
      if (!sending) ::kill(plugin, SIGCONT);
      e2e::Outcome outcome = host.Wait();
      EXPECT_NE(outcome.status, 0);
      EXPECT_EQ(leftovers(), Lines{});
      // The upload was where the row says: not yet on its way, or received in part (the
      // agent records it once it sees the plug-in gone).
      auto puts = [&platform] {
        std::size_t count = 0;
        for (const auto& request : platform.AgentRequests())
          count += request.method == "PUT";
        return count;
      };
      for (int i = 0; sending && puts() == 0 && i < 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(puts(), sending ? 1u : 0u);
    }
  }
}

TEST_F(Files, RemotePathsAreCleanedAndEncodedSegmentBySegment) {
  const fs::path local = dir.path() / "f.txt";
  writeFile(local, "x");
  struct Case {
    std::string typed;
    std::string rawPath;
  } cases[] = {
      {"/a/b/", kFiles + "a/b"},
      {"//a/b", kFiles + "a/b"},
      {"a/b", kFiles + "a/b"},
      {"/", kFiles},
      {"/my dir/a#1?x=%41", kFiles + "my%20dir/a%231%3Fx%3D%2541"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Platform platform(State());
    Run run = RunFiles(platform, {"delete-file", "myapp", c.typed});
    const Lines paths = RawPaths(platform);
    ASSERT_FALSE(paths.empty()) << run.outcome.out;
    EXPECT_EQ(paths.back(), "DELETE " + c.rawPath);
  }
}

// Paths above the files, and pieces of a delete list that name the root itself or that
// JSON cannot carry as typed.
TEST_F(Files, RemotePathsThatCannotBeMeantAreRefusedBeforeAnythingIsSent) {
  const fs::path local = dir.path() / "f.txt";
  writeFile(local, "x");
  const std::vector<Lines> commands = {
      {"delete-file", "myapp", "../etc"},
      {"delete-file", "myapp", "a/../../x"},
      {"update-file", "myapp", "..", local.string()},
      {"delete-files", "myapp", "/tmp/a,../x"},
      {"delete-files", "myapp", "/tmp/a,,b"},
      {"delete-files", "myapp", "/tmp/a,/"},
      {"delete-files", "myapp", "."},
      {"delete-files", "myapp", "tmp/a,tmp/.."},
      {"delete-files", "myapp", "/tmp/a,/tmp/\xff"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[2]);
    Platform platform(State());
    Run run = RunFiles(platform, args);
    EXPECT_EQ(run.outcome.status, 1);
    EXPECT_EQ(run.outcome.out, kHeading + "Failed\n");
    EXPECT_TRUE(run.Traced("The following error occured: The remote path")) << run.trace;
    EXPECT_EQ(RawPaths(platform), Lines{});
  }
}

TEST_F(Files, DeleteFileDeletesAndHintsOrRestarts) {
  Platform platform(State());
  Run run = RunFiles(platform, {"delete-file", "myapp", "/srv/old.txt"});
  EXPECT_EQ(run.outcome.status, 0);
  EXPECT_EQ(run.outcome.out,
            kHeading + "\nDeleting remote file srv/old.txt...\nOK\n" + kHintRestart);
  EXPECT_TRUE(run.Traced("The remote file: srv/old.txt is deleted successfully")) << run.trace;
  EXPECT_EQ(Tree(platform),
            (Lines{"etc file", "srv dir", "srv/keep dir", "tmp dir", "tmp/a file"}));

  run = RunFiles(platform, {"delete-file", "myapp", "srv/keep", "--restart"});
  EXPECT_EQ(run.outcome.status, 0) << run.outcome.out;
  EXPECT_EQ(run.outcome.out.substr(0, run.outcome.out.find("Inplace restarting")),
            kHeading + "\nDeleting remote file srv/keep...\nOK\n\n");
  EXPECT_NE(run.outcome.out.find(StatusHeading()), std::string::npos) << run.outcome.out;
  EXPECT_EQ(platform.AppState("myapp")["runtimeActions"], nlohmann::json::array({"restart"}));
}

TEST_F(Files, DeleteFilesSendsEveryCleanedPieceInOneRequest) {
  Platform platform(State());
  // "/../etc" is "/etc" once cleaned: the list names tmp/a and etc, never a path between.
  Run run = RunFiles(platform, {"delete-files", "myapp", "/tmp/a,/../etc"});
  EXPECT_EQ(run.outcome.status, 0) << run.outcome.out << run.trace;
  EXPECT_EQ(run.outcome.out, kHeading + "\nDeleting remote file tmp/a,etc...\nOK\n" + kHintRestart);
  auto requests = platform.AgentRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method + " " + requests.back().rawPath, "PUT " + kFilesList);
  EXPECT_EQ(requests.back().body, R"({"delete": ["tmp/a","etc"]})");
  EXPECT_EQ(requests.back().Header("Content-Type"), Lines{"application/json"});
  EXPECT_EQ(Tree(platform), (Lines{"srv dir", "srv/keep dir", "srv/old.txt file", "tmp dir"}));
}

TEST_F(Files, FailedRepliesEndInTheirBodysText) {
  Platform platform(State());
  Run run = RunFiles(platform, {"delete-file", "myapp", "/srv/none"});
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_EQ(run.outcome.out, kHeading + "\nDeleting remote file srv/none...\nFailed\n");
  EXPECT_TRUE(run.Traced("The file is not deleted and the status is 404")) << run.trace;
  EXPECT_TRUE(run.Traced("The following error occured: map[error:srv/none not found]"))
      << run.trace;

  ScriptedReply refused{"PUT", kFiles + "srv", 507, {}, R"({"error":"disk full"})"};
  Platform full(ActionsTest::State(App("STARTED", "dev"), {refused}));
  const fs::path local = dir.path() / "site";
  writeFile(local / "a", "a");
  run = RunFiles(full, {"update-file", "myapp", "/srv", local.string()});
  EXPECT_EQ(run.outcome.status, 1);
  EXPECT_TRUE(run.Traced("The file cannot be updated and the status code is 507")) << run.trace;
  EXPECT_TRUE(run.Traced("The following error occured: map[error:disk full]")) << run.trace;
  EXPECT_EQ(leftovers(), Lines{});
}

TEST_F(Files, GateRefusesStoppedAndNormalAppsWithoutSendingAnything) {
  const fs::path local = dir.path() / "f.txt";
  writeFile(local, "x");
  const std::vector<Lines> commands = {{"update-file", "myapp", "/srv", local.string()},
                                       {"delete-file", "myapp", "/srv/old.txt"},
                                       {"delete-files", "myapp", "/srv/old.txt,/tmp/a"}};
  for (const auto& [state, mode, told] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"STOPPED", "dev",
            "The app is stopped, please start the application and switch to dev mode first\n"},
           {"STARTED", "normal", "Please switch the application to dev mode first.\n"}}) {
    for (const auto& args : commands) {
      SCOPED_TRACE(state + " " + args[0]);
      Platform platform(ActionsTest::State(App(state, mode)));
      Run run = RunFiles(platform, args);
      EXPECT_EQ(run.outcome.status, 0);
      EXPECT_EQ(run.outcome.out, kHeading + told);
      EXPECT_EQ(RawPaths(platform), Lines{});
    }
  }
}

}  // namespace
