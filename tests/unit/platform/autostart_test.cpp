// Start at sign-in: the user's autostart entry.
#include "platform/autostart.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

class AutostartTest : public ::testing::Test {
protected:
  // Points XDG_CONFIG_HOME at a scratch folder for each test, so the entry is written there rather
  // than into the user's configuration.
  void SetUp() override { setenv("XDG_CONFIG_HOME", folder_.c_str(), 1); }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  test_support::ScratchDir scratch_{"corvane-autostart"};
  const std::filesystem::path folder_ = scratch_.path();
};

TEST_F(AutostartTest, EnableWritesTheUsersEntryAndDisableRemovesIt) {
  // The path has a space and the arguments a percent sign, a quote and a backslash. In the Exec
  // line every token is quoted and % is doubled, and the backslash escapes for quote and backslash
  // are doubled again. A second disable on a missing entry still succeeds.
  const platform::Autostart autostart("corvane", "/opt/My Apps/corvane",
                                      {"--a%b", "say \"hi\"", "C:\\x"});
  EXPECT_EQ(autostart.entry_path(), folder_ / "autostart" / "corvane.desktop");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_OK(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  std::ifstream in(autostart.entry_path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.str().find("\nExec=\"/opt/My Apps/corvane\" \"--a%%b\" \"say \\\\\"hi\\\\\"\" "
                            "\"C:\\\\\\\\x\"\n"),
            std::string::npos)
      << text.str();
  ASSERT_OK(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_OK(autostart.disable());
}

} // namespace
