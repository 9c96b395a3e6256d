/*
 * Checks how the resource functions locate, parse, cache and report the cf configuration file.
 * Each test writes content through the fixture and then reads single values with accessors such as
 * AccessToken and SpaceGuid. The accessors share one parsed copy of the file, which the first of
 * them loads if nothing is cached, so a later write shows only after LoadCfConfigObj. A string
 * that cannot be read comes back as an error with an exact message, while SSLDisabled and
 * ColorEnabled have no error and fall back to false and nullopt.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "cf_home.h"
#include "resource/config.h"

namespace fs = std::filesystem;

namespace {

// Each test starts from its own file, with nothing cached: CfHome reloads on creation.
class ConfigTest : public testing::Test {
 protected:
  // Changes the file only: a copy that is already cached stays in use until LoadCfConfigObj, so
  // tests that write more than once load after each write.
  void write(const std::string& content) { home_.Write(content); }
  std::string path() const { return home_.ConfigPath(); }

  unit_test::CfHome home_;
};

// A non-empty CF_HOME wins over HOME, and an empty one counts as unset. Trailing slashes go before
// the rest is appended, so "/home/u//" gives "/home/u/.cf/config.json"; with no home at all the
// path is relative to the working directory.
TEST_F(ConfigTest, PathFromCfHomeOrHome) {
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
  // A copy, since the setenv calls in the loop may overwrite or invalidate the text that getenv
  // points to.
  std::string restore = savedHome ? savedHome : "";
  for (const Case& c : cases) {
    if (c.cfHome)
      ::setenv("CF_HOME", c.cfHome, 1);
    else
      ::unsetenv("CF_HOME");
    ::setenv("HOME", c.home, 1);
    // cfHome may be null here: googletest's message stream prints a null C string as "(null)".
    EXPECT_EQ(resource::ConstructCfConfigPath(), c.want) << c.cfHome << " " << c.home;
  }
  ::setenv("HOME", restore.c_str(), 1);
}

// A file as cf 6.53 and 7 write it after `cf api`, `cf auth` and `cf target`.
constexpr const char* kWrittenByCf = R"({
  "ConfigVersion": 3,
  "Target": "https://api.example.com",
  "APIVersion": "2.150.0",
  "AuthorizationEndpoint": "https://login.example.com",
  "AccessToken": "bearer t",
  "RefreshToken": "r",
  "OrganizationFields": {"GUID": "org-guid", "Name": "org"},
  "SpaceFields": {"GUID": "space-guid", "Name": "dev", "AllowSSH": false},
  "UaaEndpoint": "https://uaa.example.com",
  "SSLDisabled": false,
  "ColorEnabled": "",
  "Trace": ""
})";

// The token comes back with its "bearer " prefix, and an empty ColorEnabled means that the user
// chose nothing, which differs from false.
TEST_F(ConfigTest, ReadsTheFiveValuesAsCfWritesThem) {
  write(kWrittenByCf);
  ASSERT_TRUE(resource::LoadCfConfigObj().ok());
  EXPECT_EQ(*resource::ApiEndpoint(), "https://api.example.com");
  EXPECT_EQ(*resource::AccessToken(), "bearer t");
  EXPECT_EQ(*resource::OrgName(), "org");
  EXPECT_EQ(*resource::SpaceGuid(), "space-guid");
  EXPECT_EQ(*resource::SpaceName(), "dev");
  EXPECT_FALSE(resource::SSLDisabled());
  EXPECT_EQ(resource::ColorEnabled(), std::nullopt);
}

// cf spells the key GUID; files from before cf 6.17.1 spell it Guid. Empty values are no
// error: the access check tells the user to target a space.
TEST_F(ConfigTest, SpaceGuidInEitherSpelling) {
  struct Case {
    const char* spaceFields;
    const char* want;  // nullptr: the lookup error naming SpaceFields
  } cases[] = {
      {R"({"GUID":"g","Name":"dev"})", "g"},
      {R"({"Guid":"g","Name":"dev"})", "g"},
      {R"({"GUID":"new","Guid":"old"})", "new"},
      {R"({"GUID":"","Name":""})", ""},
      {R"({"Guid":""})", ""},
      {R"({"guid":"g"})", nullptr},
      {R"({"GUID":7})", nullptr},
      {R"({"Name":"dev"})", nullptr},
  };
  // GUID wins where both spellings are present, so "new" beats "old". The spelling must match
  // exactly, so "guid" is not found, and a number such as 7 counts as no string. An empty string
  // is a value that was found.
  for (const Case& c : cases) {
    write(std::string(R"({"SpaceFields":)") + c.spaceFields + "}");
    ASSERT_TRUE(resource::LoadCfConfigObj().ok());
    auto guid = resource::SpaceGuid();
    if (c.want == nullptr) {
      ASSERT_FALSE(guid.ok()) << c.spaceFields;
      // The message names the outer key even when SpaceFields itself is there and only its GUID is
      // missing or of the wrong type.
      EXPECT_EQ(guid.error().message(),
                "The string value that matches key = SpaceFields cannot be found.");
    } else {
      ASSERT_TRUE(guid.ok()) << c.spaceFields << ": " << guid.error().message();
      EXPECT_EQ(*guid, c.want) << c.spaceFields;
    }
  }
}

// `cf api --skip-ssl-validation` writes "SSLDisabled": true; `cf config --color` writes
// "ColorEnabled" as the text "true" or "false".
TEST_F(ConfigTest, WhatTheUserToldCf) {
  struct Case {
    const char* members;
    bool sslDisabled;
    std::optional<bool> color;
  } cases[] = {
      {R"("SSLDisabled":true,"ColorEnabled":"false")", true, false},
      {R"("SSLDisabled":false,"ColorEnabled":"true")", false, true},
      {R"("SSLDisabled":"true","ColorEnabled":true)", false, std::nullopt},
      {R"("ColorEnabled":"")", false, std::nullopt},
      {R"("ColorEnabled":"TRUE")", false, std::nullopt},
      {R"("Target":"x")", false, std::nullopt},
  };
  // Each setting accepts only the JSON type that cf writes: the text "true" does not turn
  // SSLDisabled on, and a bare true does not set ColorEnabled. "TRUE" is no match either, as
  // letter case counts.
  for (const Case& c : cases) {
    write(std::string("{") + c.members + "}");
    ASSERT_TRUE(resource::LoadCfConfigObj().ok());
    EXPECT_EQ(resource::SSLDisabled(), c.sslDisabled) << c.members;
    EXPECT_EQ(resource::ColorEnabled(), c.color) << c.members;
  }
  // Without a file the load fails, but neither accessor can report that, so both must answer with
  // their defaults.
  std::filesystem::remove(path());
  (void)resource::LoadCfConfigObj();
  EXPECT_FALSE(resource::SSLDisabled());
  EXPECT_EQ(resource::ColorEnabled(), std::nullopt);
}

// No explicit load here: the first accessor reads the file. A missing member fails only its own
// lookup, so the token is still served.
TEST_F(ConfigTest, MissingMemberNamesTheFirstKey) {
  write(R"({"AccessToken":"bearer t"})");
  EXPECT_EQ(*resource::AccessToken(), "bearer t");
  EXPECT_EQ(resource::ApiEndpoint().error().message(),
            "The string value that matches key = Target cannot be found.");
  EXPECT_EQ(resource::SpaceGuid().error().message(),
            "The string value that matches key = SpaceFields cannot be found.");
}

// A failed load must not pass for a cached one: the second accessor reports the same missing file
// instead of a missing key.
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

// "[1,2]" and "\"text\"" are valid JSON but no objects, so parsing alone is not enough to accept a
// file. The 100000 open brackets must end in an error too, not in a stack exhausted by nesting.
TEST_F(ConfigTest, BrokenFilesAreErrorsNamingThePath) {
  const std::string contents[] = {"",         "not json",          "[1,2]",
                                  "\"text\"", "{\"AccessToken\":", std::string(100000, '[')};
  for (const std::string& content : contents) {
    write(content);
    base::Status loaded = resource::LoadCfConfigObj();
    // Cut to 20 characters so that a failure does not print all the brackets.
    ASSERT_FALSE(loaded.ok()) << content.substr(0, 20);
    EXPECT_NE(loaded.error().message().find(path()), std::string::npos) << loaded.error().message();
    EXPECT_FALSE(resource::AccessToken().ok());
  }
}

// What is at the path but no regular file ends in an error naming the path, at once: a FIFO
// that no one writes to once blocked the run for ever in open().
TEST_F(ConfigTest, NoRegularFileIsAnErrorAtOnce) {
  // mkfifo fails if anything already exists at the path. Mode 0600 lets the owner read the FIFO,
  // so the error comes from the file's type, not its permissions.
  fs::remove(path());
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  base::Status fifo = resource::LoadCfConfigObj();
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), "The cf configuration file at path: " + path() +
                                        " cannot be read: it is not a "
                                        "regular file");
  fs::remove(path());
  fs::create_directory(path());
  base::Status folder = resource::LoadCfConfigObj();
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().message().find("it is not a regular file"), std::string::npos);
  fs::remove(path());
}

}  // namespace
