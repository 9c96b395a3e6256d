// The host's configuration file, read from <CF_HOME>/.cf/config.json: whatever it holds,
// the reader gives values or errors, and a value is always the string the file holds.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz.h"
#include "resource/config.h"

namespace {
std::string configPath;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = (std::filesystem::temp_directory_path() / "tarnwick-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  std::filesystem::create_directories(dir + "/.cf");
  ::setenv("CF_HOME", dir.c_str(), 1);
  configPath = dir + "/.cf/config.json";
  std::atexit([] {
    std::filesystem::remove_all(std::filesystem::path(configPath).parent_path().parent_path());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(configPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  base::Status loaded = resource::LoadCfConfigObj();
  auto config = resource::GetCfConfigObj();
  FUZZ_CHECK(loaded.ok() == config.ok(), "the cache disagrees with the load");
  if (config.ok()) FUZZ_CHECK((*config)->is_object(), "a cached configuration is no object");

  for (auto read : {resource::ApiEndpoint, resource::OrgName, resource::SpaceName,
                    resource::SpaceGuid, resource::AccessToken}) {
    auto value = read();
    if (value.ok()) FUZZ_CHECK(loaded.ok(), "a value from a file that did not load");
  }
  // What the user told cf holds only for what the file says in cf's own form.
  if (resource::SSLDisabled()) {
    FUZZ_CHECK(loaded.ok() && (**config)["SSLDisabled"] == true, "SSLDisabled without true");
  }
  if (auto color = resource::ColorEnabled()) {
    FUZZ_CHECK(loaded.ok() && (**config)["ColorEnabled"] == (*color ? "true" : "false"),
               "ColorEnabled without its text");
  }
  return 0;
}
