// A host configuration of the test's own: a fresh CF_HOME folder with .cf/config.json, for
// the unit tests that read the user's login and target through the resource module.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "resource/config.h"

namespace unit_test {

// Points CF_HOME at a folder of its own, unique per instance (test binaries run in
// parallel), and drops whatever the resource module had cached, so the test starts from
// the file. On destruction it removes the folder, unsets CF_HOME and reloads, so no later
// test sees this configuration from the cache.
class CfHome {
 public:
  CfHome() {
    std::string dir = (std::filesystem::temp_directory_path() / "tarnwick-cf-home-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + dir);
    home_ = dir;
    std::filesystem::create_directories(home_ / ".cf");
    ::setenv("CF_HOME", home_.c_str(), 1);
    (void)resource::LoadCfConfigObj();
  }
  ~CfHome() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
    ::unsetenv("CF_HOME");
    (void)resource::LoadCfConfigObj();
  }
  CfHome(const CfHome&) = delete;
  CfHome& operator=(const CfHome&) = delete;

  // Replaces the file; what the resource module has cached stays until a reload.
  void Write(const std::string& content) const { std::ofstream(ConfigPath()) << content; }

  // Replaces the file and reloads it.
  void Load(const std::string& content) const {
    Write(content);
    (void)resource::LoadCfConfigObj();
  }

  std::string ConfigPath() const { return (home_ / ".cf" / "config.json").string(); }

 private:
  std::filesystem::path home_;
};

}  // namespace unit_test
