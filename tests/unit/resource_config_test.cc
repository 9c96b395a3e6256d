/*
 * Checks how the cf configuration file is found, loaded and cached. The getters load the file
 * themselves when nothing is cached and then keep answering from that copy, so a test that
 * rewrites the file must call LoadCfConfigObj before it can see the new content. A failed load
 * leaves no values behind, and the getters return errors instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cf_home.h"
#include "resource/config.h"

namespace fs = std::filesystem;

namespace {

// Each test starts from its own file, with nothing cached: CfHome reloads on creation.
class ConfigTest : public testing::Test {
 protected:
  void write(const std::string& content) { home_.Write(content); }
  std::string path() const { return home_.ConfigPath(); }

  unit_test::CfHome home_;
};

TEST_F(ConfigTest, PathFromCfHomeOrHome) {
  // CF_HOME wins over HOME, but an empty CF_HOME counts as unset. Trailing slashes are dropped
  // before the suffix is added, so "/home/u//" gives "/home/u/.cf/config.json"; with neither
  // directory the path is relative to the working directory.
  struct Case {
    const char* cfHome;
    const char* home;
    std::string want;
  } cases[] = {
      {"/tmp/h", "/home/u", "/tmp/h/.cf/config.json"},
      {"/tmp/h/", "/home/u", "/tmp/h/.cf/config.json"},
      {"", "/home/u", "/home/u/.cf/config.json"},
      {nullptr, "/home/u//", "/home/u/.cf/config.json"},
      {nullptr, "", ".cf/config.json"},
  };
  const char* savedHome = std::getenv("HOME");
  std::string restore = savedHome ? savedHome : "";
  for (const Case& c : cases) {
    if (c.cfHome)
      ::setenv("CF_HOME", c.cfHome, 1);
    else
      ::unsetenv("CF_HOME");
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(resource::ConstructCfConfigPath(), c.want) << c.cfHome << " " << c.home;
  }
  ::setenv("HOME", restore.c_str(), 1);
}

TEST_F(ConfigTest, ReadsTheFiveValues) {
  write(R"({"Target":"https://api.example.com","AccessToken":"bearer t",
            "OrganizationFields":{"Name":"org"},"SpaceFields":{"Guid":"","Name":""}})");
  ASSERT_TRUE(resource::LoadCfConfigObj().ok());
  EXPECT_EQ(*resource::ApiEndpoint(), "https://api.example.com");
  EXPECT_EQ(*resource::AccessToken(), "bearer t");
  EXPECT_EQ(*resource::OrgName(), "org");
  // An empty string that is present is a value, not an error; only a missing key fails.
  EXPECT_EQ(*resource::SpaceGuid(), "");
  EXPECT_EQ(*resource::SpaceName(), "");
}

TEST_F(ConfigTest, MissingMemberNamesTheFirstKey) {
  write(R"({"AccessToken":"bearer t"})");
  EXPECT_EQ(*resource::AccessToken(), "bearer t");
  EXPECT_EQ(resource::ApiEndpoint().error().message(),
            "The string value that matches key = Target cannot be found.");
  // SpaceFields itself is absent, so the error names that outer key and not the Guid looked for
  // inside it.
  EXPECT_EQ(resource::SpaceGuid().error().message(),
            "The string value that matches key = SpaceFields cannot be found.");
}

TEST_F(ConfigTest, MissingFileIsReportedOnEveryCall) {
  std::string want = "The cf configuration file cannot be found at path: " + path() + " .";
  EXPECT_EQ(resource::ApiEndpoint().error().message(), want);
  EXPECT_EQ(resource::AccessToken().error().message(), want);
}

TEST_F(ConfigTest, CacheServesUntilAnExplicitReload) {
  write(R"({"AccessToken":"old"})");
  EXPECT_EQ(*resource::AccessToken(), "old");
  write(R"({"AccessToken":"new"})");
  EXPECT_EQ(*resource::AccessToken(), "old");
  ASSERT_TRUE(resource::LoadCfConfigObj().ok());
  EXPECT_EQ(*resource::AccessToken(), "new");
  fs::remove(path());
  EXPECT_FALSE(resource::LoadCfConfigObj().ok());
  EXPECT_FALSE(resource::AccessToken().ok());  // a failed reload drops the cached token
}

TEST_F(ConfigTest, BrokenFilesAreErrorsNamingThePath) {
  // The array and the quoted text are valid JSON but not objects; the last entry opens 100000
  // nested arrays, so a parser that recurses without a depth limit could exhaust the stack.
  const std::string contents[] = {"",         "not json",          "[1,2]",
                                  "\"text\"", "{\"AccessToken\":", std::string(100000, '[')};
  for (const std::string& content : contents) {
    write(content);
    base::Status loaded = resource::LoadCfConfigObj();
    ASSERT_FALSE(loaded.ok()) << content.substr(0, 20);
    EXPECT_NE(loaded.error().message().find(path()), std::string::npos) << loaded.error().message();
    EXPECT_FALSE(resource::AccessToken().ok());
  }
}

}  // namespace
