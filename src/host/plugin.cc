#include "host/plugin.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/text.h"
#include "host/gob.h"
#include "host/rpc.h"

namespace host {
namespace {

constexpr std::string_view kNotExecuted = "Error executing cli core command";
constexpr std::string_view kNoOutput = "something completely unexpected happened";
constexpr int kPingAttempts = 5;
constexpr std::chrono::milliseconds kPingPause{200};

// The host's types, as far as the plug-in sends or receives them. Field names and kinds
// must match the host's declarations; gob matches fields by name.
struct HostTypes {
  GobTypeSet set;
  const GobType* strings = nullptr;
  const GobType* metadata = nullptr;

  HostTypes() {
    const GobType& str = GobType::String();
    const GobType& num = GobType::Int();
    strings = &set.Slice(str);
    const GobType& version =
        set.Struct("VersionType", {{"Major", &num}, {"Minor", &num}, {"Build", &num}});
    const GobType& usage = set.Struct("Usage", {{"Usage", &str}, {"Options", &set.Map(str, str)}});
    const GobType& command = set.Struct(
        "Command", {{"Name", &str}, {"Alias", &str}, {"HelpText", &str}, {"UsageDetails", &usage}});
    metadata =
        &set.Struct("PluginMetadata",
                    {{"Name", &str}, {"Version", &version}, {"Commands", &set.Slice(command)}});
  }
};

const HostTypes& Types() {
  static const HostTypes types;
  return types;
}

GobValue Strings(const std::vector<std::string>& lines) {
  std::vector<GobValue> items;
  items.reserve(lines.size());
  for (const std::string& line : lines)
    items.push_back(GobValue::String(line));
  return GobValue::Slice(std::move(items));
}

// The metadata as the value that the host's type describes. Its text is moved, not copied:
// the metadata is built for this one call.
GobValue MetadataValue(PluginMetadata m) {
  std::vector<GobValue> commands;
  commands.reserve(m.Commands.size());
  for (Command& c : m.Commands) {
    std::vector<GobEntry> options;
    options.reserve(c.UsageDetails.Options.size());
    for (auto& [name, help] : c.UsageDetails.Options) {
      options.push_back({GobValue::String(name), GobValue::String(std::move(help))});
    }
    commands.push_back(GobValue::Struct(GobFields(
        {{"Name", GobValue::String(std::move(c.Name))},
         {"Alias", GobValue::String(std::move(c.Alias))},
         {"HelpText", GobValue::String(std::move(c.HelpText))},
         {"UsageDetails",
          GobValue::Struct(GobFields({{"Usage", GobValue::String(std::move(c.UsageDetails.Usage))},
                                      {"Options", GobValue::Map(std::move(options))}}))}})));
  }
  return GobValue::Struct(GobFields(
      {{"Name", GobValue::String(std::move(m.Name))},
       {"Version", GobValue::Struct(GobFields({{"Major", GobValue::Int(m.Version.Major)},
                                               {"Minor", GobValue::Int(m.Version.Minor)},
                                               {"Build", GobValue::Int(m.Version.Build)}}))},
       {"Commands", GobValue::Slice(std::move(commands))}}));
}

base::Result<bool> CallBool(RpcClient& client, std::string_view method, const GobType& type,
                            const GobValue& arg) {
  TRY_ASSIGN(auto reply, client.Call(method, type, arg, GobType::Bool()));
  return reply.AsBool();
}

class HostConnection final : public CliConnection {
 public:
  explicit HostConnection(std::string port) : port_(std::move(port)) {}

  base::Result<std::vector<std::string>> CliCommandWithoutTerminalOutput(
      const std::vector<std::string>& args) override {
    TRY_ASSIGN(auto client, RpcClient::Dial(port_));
    RpcClient& rpc = *client;
    TRY(CallBool(rpc, "CliRpcCmd.DisableTerminalOutput", GobType::Bool(), GobValue::Bool(true)));
    auto success = CallBool(rpc, "CliRpcCmd.CallCoreCommand", *Types().strings, Strings(args));
    if (!success && rpc.broken()) return std::move(success).error();
    // The host buffers the command's output until it is fetched, also after a failure, so
    // it is always fetched while the connection holds.
    bool ok = success && *success;
    auto output = rpc.Call("CliRpcCmd.GetOutputAndReset", GobType::Bool(), GobValue::Bool(ok),
                           *Types().strings);
    if (!success) return std::move(success).error();
    if (!*success) return base::Error(std::string(kNotExecuted));
    if (!output) return base::Error(std::string(kNoOutput));
    std::vector<std::string> lines;
    for (const GobValue& line : output->items())
      lines.push_back(line.AsString());
    return lines;
  }

 private:
  std::string port_;
};

// Tells the host that the plug-in is up: the first of up to kPingAttempts connections,
// kPingPause apart, that succeeds.
base::Result<std::unique_ptr<RpcClient>> Ping(const std::string& port) {
  base::Result<std::unique_ptr<RpcClient>> client = RpcClient::Dial(port);
  for (int attempt = 1; attempt < kPingAttempts && !client; ++attempt) {
    std::this_thread::sleep_for(kPingPause);
    client = RpcClient::Dial(port);
  }
  return client;
}

// The metadata goes over the ping's connection: the host serves calls on every connection
// it accepts, and a second connection would only cost the start-up its time.
int SendMetadata(RpcClient& client, Plugin& plugin, std::ostream& out) {
  // A statement of its own: the metadata that the value was made of is freed before the
  // call, not kept until its end as an argument's temporary would be.
  const GobValue metadata = MetadataValue(plugin.GetMetadata());
  auto accepted = CallBool(client, "CliRpcCmd.SetPluginMetadata", *Types().metadata, metadata);
  if (!accepted) {
    out << accepted.error().message() << '\n';
    return 1;
  }
  return *accepted ? 0 : 1;
}

}  // namespace

namespace {

// This binary's own path, for the install command: as the kernel knows it, else as typed.
std::string ownPath(const char* typed) {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) return std::string(path, static_cast<std::size_t>(n));
  return typed != nullptr ? typed : "tarnwick";
}

// Whether the ELF file at `path` has a .debug_info section, as the build's binary has and
// the stripped one does not. A file that cannot be read as ELF has none.
bool hasDebugInfo(const std::string& path) {
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  const auto readAt = [&](void* to, std::size_t size, std::uint64_t offset) {
    return ::pread(fd.get(), to, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
  };
  Elf64_Ehdr header{};
  if (!readAt(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum) {
    return false;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!readAt(sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) return false;
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  constexpr std::uint64_t kMostNames = 1 << 20;
  if (names.sh_size == 0 || names.sh_size > kMostNames) return false;
  std::string table(names.sh_size, '\0');
  if (!readAt(table.data(), table.size(), names.sh_offset)) return false;
  table.back() = '\0';
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name < table.size() &&
        std::string_view(table.c_str() + section.sh_name) == ".debug_info") {
      return true;
    }
  }
  return false;
}

// The build folder that `path` lies in: the nearest folder above it with a CMakeCache.txt.
std::optional<std::string> buildFolder(const std::string& path) {
  namespace fs = std::filesystem;
  for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code error;
    if (fs::exists(dir / "CMakeCache.txt", error)) return dir.string();
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

// What to install, and how to make it when it is not this binary: the build's own binary
// (in a build folder, or carrying its debugging information) is tens of MB that cf would
// copy into every user's plug-in folder, so the stripped copy is named instead.
std::string installHint(const std::string& self) {
  if (const auto build = buildFolder(self)) {
    return "install it with `cf install-plugin ~/.local/libexec/tarnwick/tarnwick`, the "
           "stripped copy that `cmake --install " +
           *build +
           " --strip --component plugin --prefix ~/.local` makes of this build's binary (" + self +
           ").";
  }
  if (hasDebugInfo(self)) {
    const std::string stripped = self + ".stripped";
    return "install it with `cf install-plugin " + stripped +
           "`, the copy without debugging information that `strip -o " + stripped + ' ' + self +
           "` makes.";
  }
  return "install it with `cf install-plugin " + self + "`.";
}

// Run by hand: "--version" and "-v" name the plug-in; anything else also says how it is
// meant to run, and fails.
int byHand(int argc, const char* const* argv, Plugin& plugin, std::ostream& out) {
  const PluginMetadata metadata = plugin.GetMetadata();
  const std::string named = metadata.Name + ' ' + std::to_string(metadata.Version.Major) + '.' +
                            std::to_string(metadata.Version.Minor) + '.' +
                            std::to_string(metadata.Version.Build);
  const std::string_view word = argc == 2 ? argv[1] : "";
  if (word == "--version" || word == "-v") {
    out << named << '\n';
    return 0;
  }
  out << named << " is a cf plug-in and does not run on its own: "
      << installHint(ownPath(argc > 0 ? argv[0] : nullptr)) << '\n';
  return 1;
}

}  // namespace

int Start(int argc, const char* const* argv, Plugin& plugin, std::ostream& out) {
  // Run by hand (no port of a host, "--help", "--version"): say what this program is at
  // once instead of dialling a port that is none.
  if (argc < 2 || !base::ParsePort(argv[1])) return byHand(argc, argv, plugin, out);
  std::string port = argv[1];
  auto ping = Ping(port);
  if (!ping) {
    out << ping.error().message() << '\n';
    return 1;
  }
  std::unique_ptr<RpcClient> client = std::move(ping).value();
  if (argc == 3 && std::string_view(argv[2]) == "SendMetadata") {
    return SendMetadata(*client, plugin, out);
  }
  client.reset();  // a run's core commands open connections of their own
  std::vector<std::string> args(argv + 2, argv + argc);
  HostConnection connection(port);
  return plugin.Run(connection, args);
}

}  // namespace host
